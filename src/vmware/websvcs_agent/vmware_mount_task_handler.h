#ifndef VMWARE_WEBSVCS_AGENT_VMWARE_MOUNT_TASK_HANDLER_H
#define VMWARE_WEBSVCS_AGENT_VMWARE_MOUNT_TASK_HANDLER_H

#include "json_spirit/json_spirit_value.h"
#include "task_manager/task_handler.h"

#include <ace/Null_Mutex.h>
#include <ace/Singleton.h>

#include <string>

// The "vmware mount task": starts a machine straight from a CDM copy that
// holds its files. It mounts the copy's filesystem on the storage server,
// exports it over NFS to the ESXi host alone, opens a CDM exportation, adds
// the export to the host as a NAS datastore, registers the machine from its
// .vmx, mends its disk paths, optionally redirects its snapshots and powers
// it on. The instant-recovery record is written before the first step and
// updated after each, so a stopped mount is described; a failed mount undoes
// its completed steps in reverse order.
class VMware_Mount_Task_Handler : public Task_Handler
{
public:
  static VMware_Mount_Task_Handler *instance();
  static void close_instance();

  bool open() override;
  bool close() override;
  bool execute(const json_spirit::Object &task, json_spirit::Object &result) override;
  bool remove(const std::string &task_id) override;

  // Submits a mount of the params of the management request.
  bool mount(const json_spirit::Object &info, std::string &task_id);

  // Seconds between two searches of the datastore (tests shorten it).
  static unsigned int search_interval_seconds;
};

typedef ACE_Unmanaged_Singleton<VMware_Mount_Task_Handler, ACE_Null_Mutex> VMware_Mount_Task_Handler_Singleton;

#endif
