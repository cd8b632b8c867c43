#ifndef VMWARE_COMMON_RUN_ID_H
#define VMWARE_COMMON_RUN_ID_H

#include <string>

// A short random text (12 lower-case hex digits) that tells one servant run
// from every other, also from a run of the same machine that started in the
// same second. The names of what a run leaves behind, its images in the pool
// and its snapshot on the machine, carry it after their time stamp: with the
// time stamp alone, two such runs would write, replace and remove each
// other's files and snapshots. Hex digits only, so that no name gains a word
// that readers of the names look for ("full").
std::string new_run_id();

#endif
