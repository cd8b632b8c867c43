#ifndef VMWARE_JOB_SERVANT_PROGRESS_LOOP_H
#define VMWARE_JOB_SERVANT_PROGRESS_LOOP_H

#include <ace/Event.h>

#include <atomic>
#include <functional>
#include <string>

class VMware_Progress_Handler;

// The body of an executor's progress thread: reports the servants' progress
// every interval_seconds until stop is signalled or finished is set. Servants
// stop on their own when they see a cancellation; those of the run tagged
// run_tag that have not within grace_seconds of it (one hangs in a call that
// never returns) are ended, so that the run can end.
void report_servant_progress(VMware_Progress_Handler &progress, ACE_Event &stop, const std::atomic<bool> &finished,
                             const std::function<bool()> &canceled, const std::string &run_tag,
                             int interval_seconds, int grace_seconds);

#endif
