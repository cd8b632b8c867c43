// WebService_Util: changed block tracking of a machine, and the changed areas
// of its disks between a change id and a snapshot.

#include "vmware/common/websvcs_utils.h"

#include "zolm/check_macros.h"

#include <ace/Log_Msg.h>

// Sends a specification with this one setting and waits for the task to end. The request points at
// the locals and at the parameter action, which stay alive because nothing is left running on them
// after the return.
bool WebService_Util::config_cbt(ns1__ManagedObjectReference *vm_moref, bool action)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_NULL(vm_moref, false);

  ns1__VirtualMachineConfigSpec spec;
  // Optional fields are pointers, and those left null are not sent, so the server leaves all other
  // settings of the machine alone.
  spec.changeTrackingEnabled = &action;
  ns1__ReconfigVMRequestType req;
  req._USCOREthis = vm_moref;
  req.spec = &spec;
  _ns1__ReconfigVM_USCORETaskResponse res;
  return reconfig_vm_task(&req, res) && wait_for_task(res.returnval);
}

// Sets enabled only when it returns true. A configuration without the flag counts as unreadable,
// not as "off".
bool WebService_Util::is_cbt_enabled(ns1__ManagedObjectReference *vm_moref, bool &enabled)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_NULL(vm_moref, false);

  ns1__DynamicProperty property;
  if (!get_dynamic_property(vm_moref, "config", property))
    return false;
  ns1__VirtualMachineConfigInfo *config = dynamic_cast<ns1__VirtualMachineConfigInfo *>(property.val);
  if (config == nullptr || config->changeTrackingEnabled == nullptr)
    return false;
  enabled = *config->changeTrackingEnabled;
  return true;
}

// False means either that tracking is off or that its state could not be read; use the other
// overload to tell these apart.
bool WebService_Util::is_cbt_enabled(const char *vm_uuid)
{
  ns1__ManagedObjectReference *vm_moref = nullptr;
  if (!get_vm_moref(vm_uuid, vm_moref))
    return false;
  bool enabled = false;
  return is_cbt_enabled(vm_moref, enabled) && enabled;
}

// Succeeds at once when the state is already right, refuses while the machine has snapshots, and
// otherwise makes the change and reads it back.
bool WebService_Util::switch_cbt(const char *vm_uuid, bool enable)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);

  ns1__ManagedObjectReference *vm_moref = nullptr;
  if (!get_vm_moref(vm_uuid, vm_moref))
    return false;

  // A state that cannot be read does not end the call: it goes on as if a change were needed.
  bool enabled = !enable;
  if (is_cbt_enabled(vm_moref, enabled) && enabled == enable)
    return true;
  // A count of -1 (the machine was not found again) does not hold the change up.
  if (get_number_of_snapshot(vm_uuid) > 0)
  {
    if (enable)
      ACE_ERROR((LM_ERROR, ACE_TEXT("Unable to enable CBT because the VM has snapshot(s)\n")));
    else
      ACE_ERROR((LM_ERROR, ACE_TEXT("Unable to disable CBT because the VM has snapshot(s)\n")));
    return false;
  }
  if (!config_cbt(vm_moref, enable))
    return false;

  // A finished task is not taken as proof. The state is read again, and failing to read it counts
  // as failure.
  enabled = !enable;
  if (!is_cbt_enabled(vm_moref, enabled) || enabled != enable)
    return false;
  if (enable)
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("CBT is enabled\n")));
  else
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("CBT is disabled\n")));
  return true;
}

bool WebService_Util::enable_cbt(const char *vm_uuid)
{
  return switch_cbt(vm_uuid, true);
}

bool WebService_Util::disable_cbt(const char *vm_uuid)
{
  return switch_cbt(vm_uuid, false);
}

// Resolves the machine and the snapshot, then leaves the work to the overload that takes
// references.
bool WebService_Util::query_disk_change_area(const char *vm_uuid, int snap_id, const char *change_id,
                                             uint64_t disk_size, int disk_key, Blocks &cbt_infos)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(change_id, false);

  ns1__ManagedObjectReference *vm_moref = nullptr;
  if (!get_vm_moref(vm_uuid, vm_moref))
    return false;
  ns1__ManagedObjectReference *sp_moref = nullptr;
  if (!get_snapshot_moref(vm_uuid, snap_id, sp_moref))
    return false;
  return query_disk_change_area(sp_moref, vm_moref, disk_size, disk_key, change_id, cbt_infos);
}

// A null snapshot is refused here because page_disk_change_area would take it as a question about
// the current disk and answer for the wrong moment.
bool WebService_Util::query_disk_change_area(ns1__ManagedObjectReference *sp_moref,
                                             ns1__ManagedObjectReference *vm_moref, uint64_t disk_size,
                                             int disk_key, const char *change_id, Blocks &cbt_infos)
{
  ZOLM_RETURN_VAL_IF_NULL(sp_moref, false);
  return page_disk_change_area(sp_moref, vm_moref, disk_size, disk_key, change_id, cbt_infos);
}

// The change id "*" asks for the areas in use instead of those changed since some earlier point.
bool WebService_Util::query_allocated_areas(const char *vm_uuid, uint64_t disk_size, int disk_key, Blocks &areas)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);

  ns1__ManagedObjectReference *vm_moref = nullptr;
  if (!get_vm_moref(vm_uuid, vm_moref))
    return false;
  // Without a snapshot the server answers of the disk as it is now.
  return page_disk_change_area(nullptr, vm_moref, disk_size, disk_key, "*", areas);
}

// Collects the areas page by page. With a disk_size of 100, an answer covering 0 to 60 moves start
// to 60, and one covering 60 to 100 ends the loop. A disk_size of 0 sends no request and succeeds
// with an empty list. After a failure cbt_infos may hold the pages read so far and must not be
// used.
bool WebService_Util::page_disk_change_area(ns1__ManagedObjectReference *sp_moref,
                                            ns1__ManagedObjectReference *vm_moref, uint64_t disk_size, int disk_key,
                                            const char *change_id, Blocks &cbt_infos)
{
  ZOLM_RETURN_VAL_IF_NULL(vm_moref, false);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(change_id, false);

  cbt_infos.clear();
  ns1__QueryChangedDiskAreasRequestType req;
  req._USCOREthis = vm_moref;
  req.snapshot = sp_moref;
  req.deviceKey = disk_key;
  req.changeId = change_id;

  uint64_t start = 0;
  while (start < disk_size)
  {
    req.startOffset = static_cast<LONG64>(start);
    _ns1__QueryChangedDiskAreasResponse res;
    if (!query_disk_change_area(&req, res) || res.returnval == nullptr)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to query disk change area, key: %d, start_pos: %Q, disk_size: %Q\n"),
                 disk_key, start, disk_size));
      return false;
    }
    const ns1__DiskChangeInfo &answer = *res.returnval;
    for (ns1__DiskChangeExtent *extent : answer.changedArea)
    {
      if (extent == nullptr)
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to query disk change area, Extent is NULL\n")));
        return false;
      }
      // Checked before the casts below: a length of -1 would turn into 18446744073709551615 bytes.
      if (extent->start < 0 || extent->length < 0)
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to query disk change area, invalid extent, start: %q, length: %q\n"),
                   extent->start, extent->length));
        return false;
      }
      cbt_infos.push_back(Block(static_cast<uint64_t>(extent->start), static_cast<uint64_t>(extent->length)));
    }
    // The answer says where the next page begins. One that ends where this
    // one began would be asked for again and again: the server is not
    // moving, and the areas cannot be known.
    uint64_t next = 0;
    // next is assigned only when both numbers are non-negative, and the sum of two such 64-bit
    // values always fits into uint64_t. With start at 60, an answer of offset 0 and length 60
    // gives 60 again and is refused.
    if (answer.startOffset < 0 || answer.length < 0 ||
        (next = static_cast<uint64_t>(answer.startOffset) + static_cast<uint64_t>(answer.length)) <= start)
    {
      ACE_ERROR((LM_ERROR,
                 ACE_TEXT("Failed to query disk change area, the answer does not advance, key: %d, start_pos: %Q, ")
                 ACE_TEXT("answer start: %q, answer length: %q, disk_size: %Q\n"),
                 disk_key, start, answer.startOffset, answer.length, disk_size));
      return false;
    }
    start = next;
  }
  return true;
}
