#ifndef VMWARE_COMMON_MACHINE_CACHE_H
#define VMWARE_COMMON_MACHINE_CACHE_H

// Local working copies of datastore files live in a directory per machine
// under the module's cache, "/var/cache/quorvan/kestrum3/vmware/<id>", made
// with mode 0750 when missing.

#include <string>

extern const char *const VMWARE_CACHE_DIR;

// A fresh name "<base>.<random>" in the machine's cache directory, so that
// two runs for one machine never share a file and nobody can have placed
// one under that name beforehand. Nothing is created but the directory. ""
// after a log line when id or base is not a plain name or the directory
// cannot be made.
std::string machine_cache_file(const std::string &id, const std::string &base);

// A fresh name beside path ("<dir>/.<name>.<random>"), for a file that is
// renamed over path once it is complete.
std::string sibling_temp_file(const std::string &path);

#endif
