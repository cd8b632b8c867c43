#ifndef VMWARE_JOB_RESTORE_OWNER_MARK_H
#define VMWARE_JOB_RESTORE_OWNER_MARK_H

#include <string>

// The mark a VM restore gives each machine it makes, from the machine's
// creation until its restore succeeded: an extra configuration option that
// names the agent host and the process of the run. A run that ends deletes
// the machines it made and did not restore; one that is killed cannot, and
// its machines keep the mark. A later restore that finds a machine whose
// mark names this host and a process that is no longer running deletes it:
// no machine that existed before a restore, and none a live run is still
// making, bears such a mark.
class Restore_Owner_Mark
{
public:
  // The extra configuration key of the mark.
  static const char KEY[];

  // The mark of this process on the agent host host_uuid: the host, the
  // boot, the process id and its start time, so that a later process that
  // got the same id is not taken for it.
  static std::string of_this_process(const std::string &host_uuid);

  // True when the mark names host_uuid and a process that no longer runs
  // (or ran before the host last booted); false for a live one, another
  // host's or a mark that cannot be read.
  static bool owner_gone(const std::string &mark, const std::string &host_uuid);

private:
  static std::string boot_id();
  // Start time of the process in clock ticks since boot; "" when it does
  // not run.
  static std::string start_time_of(long pid);
};

#endif
