#ifndef VMWARE_WEBSVCS_AGENT_VMWARE_DROP_TASK_HANDLER_H
#define VMWARE_WEBSVCS_AGENT_VMWARE_DROP_TASK_HANDLER_H

#include "vmware/common/defs.h"

#include "json_spirit/json_spirit_value.h"
#include "task_manager/task_handler.h"

#include <ace/Null_Mutex.h>
#include <ace/Singleton.h>

#include <string>

class WebService_Util;

// The "vmware unmount task": takes apart what an instant recovery or a mount
// built, as its instant-recovery record describes it, walking the unmount
// steps forward from the record's "mount_state" (0 remove the machine, 1 the
// NAS datastore, 2 the NFS export, 3 the filesystem, 4 the CDM exportation
// and the record). A failed run stores the step it failed at and marks the
// record "error", so the next run resumes there.
class VMware_Drop_Task_Handler : public Task_Handler
{
public:
  static VMware_Drop_Task_Handler *instance();
  static void close_instance();

  bool open() override;
  bool close() override;
  bool execute(const json_spirit::Object &task, json_spirit::Object &result) override;
  bool remove(const std::string &task_id) override;

  // Submits an unmount of the record that info names ({"catalog_id", "uid"}).
  bool unmount(const json_spirit::Object &info, std::string &task_id);

  // True when the machine is unregistered or must be left in place.
  bool remove_vm(const std::string &instance_uuid, const std::string &vm_name, const std::string &esxi_moid,
                 const std::string &datastore_moid, const std::string &datastore_name, WebService_Util &soap);
  // The instance uuid of the one machine of that name on the datastore, ""
  // when there is none or more than one.
  std::string machine_on_datastore(const std::string &vm_name, const std::string &datastore_moid,
                                   WebService_Util &soap);
  bool remove_vm_snapshots(const VM_Info &vm_info, WebService_Util &soap);
  bool poweroff_vm(const VM_Info &vm_info, WebService_Util &soap);

  // Seconds between two power-off attempts (tests shorten it).
  static unsigned int poweroff_interval_seconds;
};

typedef ACE_Unmanaged_Singleton<VMware_Drop_Task_Handler, ACE_Null_Mutex> VMware_Drop_Task_Handler_Singleton;

#endif
