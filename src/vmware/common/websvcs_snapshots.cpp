// WebService_Util: a machine's snapshots: the tree walk and look-ups, taking,
// deleting and reverting to snapshots, disk consolidation and two diagnostic
// dumps.

#include "vmware/common/websvcs_utils.h"

#include "zolm/check_macros.h"
#include "zolm/time_helper.h"

#include <ace/Log_Msg.h>

#include <iomanip>
#include <map>
#include <sstream>

namespace
{
  // Reads a virtual machine's snapshot tree over the vSphere web service, changes it through
  // server tasks, and logs it for diagnosis. Look-ups by id, name or managed object id share one
  // depth-first walk that hands nodes to a callback, and the callback ends the walk by returning
  // false. The walk reports its own outcome apart from whether anything matched, so deletion can
  // tell an absent snapshot from an unreadable tree. Changing operations send a request, then
  // block in wait_for_task; some also pass a check that re-reads the machine, for when the task
  // itself has vanished. The session must be initialised before the walk or the dumps run.
  ns1__VirtualMachineSnapshotInfo *as_snapshot_info(const ns1__DynamicProperty &property)
  {
    return dynamic_cast<ns1__VirtualMachineSnapshotInfo *>(property.val);
  }

  // Builds the reference locally from a managed object id, without asking the server whether such
  // a machine exists. Callers put its address into requests and outcome checks, so their copy has
  // to live until the wait has ended.
  ns1__ManagedObjectReference machine_reference(const std::string &vm_moid)
  {
    ns1__ManagedObjectReference moref;
    moref.type = VM_STR;
    moref.__item = vm_moid;
    return moref;
  }

  // Compared with the file type in the machine's layout, to pick out the descriptor files from the
  // others in a disk's chain.
  const char DISK_DESCRIPTOR[] = "diskDescriptor";
}

// Visits a parent before its children and siblings in list order. False means the visitor asked to
// stop, and it is passed up through the recursion so that no further node is visited at any level.
// Skipping an unfilled node also leaves out its children. Visitors may therefore dereference node,
// id and snapshot without checking them.
bool WebService_Util::traverse_snapshots(std::vector<ns1__VirtualMachineSnapshotTree *> &roots,
                                         const snapshot_visitor &visitor, uint32_t level)
{
  for (ns1__VirtualMachineSnapshotTree *node : roots)
  {
    // A node the server did not fill is no snapshot the module can name.
    if (node == nullptr || node->id == nullptr || node->snapshot == nullptr)
      continue;
    // An empty visitor is allowed: the tree is then walked without calling anything.
    if (visitor && !visitor(node, level))
      return false;
    if (!node->childSnapshotList.empty() && !traverse_snapshots(node->childSnapshotList, visitor, level + 1))
      return false;
  }
  return true;
}

// WALK_FAILED means the tree could not be read, WALK_NO_MACHINE that the look-up worked but found
// no such machine, and WALK_DONE that the tree was read, even if it is empty. Callers that treat
// absence as success depend on this distinction.
WebService_Util::Snapshot_Walk WebService_Util::walk_snapshots(const char *vm_uuid, const snapshot_visitor &visitor)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, WALK_FAILED);
  ZOLM_RETURN_VAL_IF_FALSE(inited_, WALK_FAILED);

  ns1__ManagedObjectReference *vm_moref = nullptr;
  bool call_failed = false;
  // call_failed tells a failed request from a machine that is not there; the return value alone is
  // false for both.
  if (!find_vm_moref(vm_uuid, vm_moref, nullptr, true, call_failed))
    return call_failed ? WALK_FAILED : WALK_NO_MACHINE;
  // A machine without snapshots has no "snapshot" property at all; a read
  // that failed says nothing about them.
  ns1__DynamicProperty property;
  bool present = false;
  if (!read_property(vm_moref, "snapshot", property, present))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read the snapshots of virtual machine %C\n"), vm_uuid));
    return WALK_FAILED;
  }
  if (!present)
    return WALK_DONE;
  ns1__VirtualMachineSnapshotInfo *info = as_snapshot_info(property);
  if (info == nullptr)
    return WALK_DONE;
  // The result is dropped on purpose: a visitor that stops early has found what it wanted, and the
  // walk still counts as done. Levels start at 1 for the roots.
  traverse_snapshots(info->rootSnapshotList, visitor, 1);
  return WALK_DONE;
}

// Folds a failed read and an unknown machine into one false. Code that must tell them apart calls
// walk_snapshots itself.
bool WebService_Util::visit_snapshots(const char *vm_uuid, const snapshot_visitor &visitor)
{
  return walk_snapshots(vm_uuid, visitor) == WALK_DONE;
}

// Appends to the list without clearing it, parents before their children, so entries already there
// stay. A machine without snapshots gives true and adds nothing.
bool WebService_Util::get_snapshot_list(const char *vm_uuid, std::vector<VM_Snapshot_Info> &list)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  return visit_snapshots(vm_uuid, [&list](ns1__VirtualMachineSnapshotTree *node, uint32_t) {
    VM_Snapshot_Info info;
    info.name = node->name;
    info.id = *node->id;
    info.moref = node->snapshot;
    list.push_back(info);
    return true;
  });
}

// Gives 0 for a machine without snapshots and -1 when the machine was not found or its tree could
// not be read.
int WebService_Util::get_number_of_snapshot(const char *vm_uuid)
{
  int count = 0;
  bool const walked = visit_snapshots(vm_uuid, [&count](ns1__VirtualMachineSnapshotTree *, uint32_t) {
    ++count;
    return true;
  });
  return walked ? count : -1;
}

// Names need not be unique; the first match in depth-first order wins. With two snapshots of the
// same name on one branch, that is the one nearer the root. The outputs are written only on a
// match.
bool WebService_Util::get_snapshot_id(const char *vm_uuid, const char *sp_name, int &snap_id,
                                      std::string &snap_moid)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(sp_name, false);

  bool found = false;
  bool const walked = visit_snapshots(vm_uuid, [&](ns1__VirtualMachineSnapshotTree *node, uint32_t) {
    if (node->name != sp_name)
      return true;
    snap_id = *node->id;
    snap_moid = node->snapshot->__item;
    found = true;
    return false;
  });
  return walked && found;
}

// False covers an absent snapshot, an absent machine and a failed read alike. On success moref
// points at the object held by the tree node, not at a copy.
bool WebService_Util::get_snapshot_moref(const char *vm_uuid, int snap_id, ns1__ManagedObjectReference *&moref)
{
  bool found = false;
  return find_snapshot_moref(vm_uuid, snap_id, moref, found) == WALK_DONE && found;
}

// The result says whether the tree was read, and found says whether the id was in it. WALK_DONE
// with found false is the one combination that proves the snapshot is not on the machine. moref is
// left as it was unless found is true.
WebService_Util::Snapshot_Walk WebService_Util::find_snapshot_moref(const char *vm_uuid, int snap_id,
                                                                    ns1__ManagedObjectReference *&moref,
                                                                    bool &found)
{
  found = false;
  return walk_snapshots(vm_uuid, [&](ns1__VirtualMachineSnapshotTree *node, uint32_t) {
    if (*node->id != snap_id)
      return true;
    moref = node->snapshot;
    found = true;
    return false;
  });
}

bool WebService_Util::get_snapshot_moref_value(const char *vm_uuid, int snap_id, std::string &snap_moid)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);

  ns1__ManagedObjectReference *moref = nullptr;
  if (!get_snapshot_moref(vm_uuid, snap_id, moref))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Can not find snapshot %d\n"), snap_id));
    return false;
  }
  snap_moid = moref->__item;
  return true;
}

// The result of a task is loosely typed, so the cast yields null both when there is none and when
// it is not an object reference. Call it after the task has succeeded, since the result is not
// there before.
ns1__ManagedObjectReference *WebService_Util::get_task_result_moref(ns1__ManagedObjectReference *task_moref)
{
  ns1__DynamicProperty info;
  if (task_moref == nullptr || !get_dynamic_property(task_moref, "info", info))
    return nullptr;
  ns1__TaskInfo *task_info = dynamic_cast<ns1__TaskInfo *>(info.val);
  if (task_info == nullptr)
    return nullptr;
  return dynamic_cast<ns1__ManagedObjectReference *>(task_info->result);
}

// Succeeds only once the new snapshot has also been located in the tree, because its numeric id
// comes from there and not from the task. A false result can thus follow a snapshot that was
// really made.
bool WebService_Util::create_snapshot(const char *vm_uuid, const char *sp_name, int &snap_id,
                                      std::string &snap_moid, bool quiesced)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(sp_name, false);
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);

  ns1__ManagedObjectReference *vm_moref = nullptr;
  if (!get_vm_moref(vm_uuid, vm_moref))
    return false;

  ns1__CreateSnapshotRequestType req;
  req._USCOREthis = vm_moref;
  req.name = sp_name;
  // Optional fields are pointers in the binding; null leaves the field out of the request.
  req.description = nullptr;
  // A running machine's memory is never part of a backup snapshot.
  req.memory = false;
  req.quiesce = quiesced;
  _ns1__CreateSnapshot_USCORETaskResponse res;
  // No outcome check is passed here, so a task that vanishes before its end is reported as a
  // failure.
  if (!create_snapshot_task(&req, res) || !wait_for_task(res.returnval))
    return false;

  // The task names the snapshot it made. Its name need not: an older snapshot
  // may carry the same one.
  ns1__ManagedObjectReference *made = get_task_result_moref(res.returnval);
  bool found = false;
  if (made != nullptr)
  {
    visit_snapshots(vm_uuid, [&](ns1__VirtualMachineSnapshotTree *node, uint32_t) {
      // The object id is compared, not the pointers: the task's result and the tree come from
      // separate replies.
      if (node->snapshot->__item != made->__item)
        return true;
      snap_id = *node->id;
      snap_moid = node->snapshot->__item;
      found = true;
      return false;
    });
  }
  else
  {
    ACE_ERROR((LM_WARNING, ACE_TEXT("Snapshot task of %C gave no snapshot, looking it up by name\n"), sp_name));
    found = get_snapshot_id(vm_uuid, sp_name, snap_id, snap_moid);
  }
  if (!found)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get snapshot id of %C\n"), sp_name));
    return false;
  }
  return true;
}

// True means the snapshot is not there any more, whether this call removed it or it was missing
// beforehand. Deleting the same id twice therefore succeeds both times.
bool WebService_Util::delete_snapshot(const char *vm_uuid, int snap_id)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);

  ns1__ManagedObjectReference *snap_moref = nullptr;
  bool found = false;
  Snapshot_Walk const walk = find_snapshot_moref(vm_uuid, snap_id, snap_moref, found);
  if (walk == WALK_FAILED)
  {
    // Unread is not gone: the snapshot may still be on the machine.
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to delete snapshot %d: the snapshots of %C could not be read\n"), snap_id,
               vm_uuid));
    return false;
  }
  // A machine that was not found also arrives here, since only WALK_FAILED is turned away above.
  if (!found)
  {
    // Gone already: what the caller wanted.
    ACE_ERROR((LM_ERROR, ACE_TEXT("Can not find snapshot %d\n"), snap_id));
    return true;
  }

  ns1__RemoveSnapshotRequestType req;
  req._USCOREthis = snap_moref;
  // Only this snapshot goes; the ones taken after it stay in the tree.
  req.removeChildren = false;
  req.consolidate = nullptr;
  _ns1__RemoveSnapshot_USCORETaskResponse res;
  // Asked only if the task disappears from the server. It demands a completed walk without the id,
  // so a failed read or a missing machine does not pass for success.
  auto snapshot_gone = [this, vm_uuid, snap_id] {
    ns1__ManagedObjectReference *left = nullptr;
    bool still_there = false;
    return find_snapshot_moref(vm_uuid, snap_id, left, still_there) == WALK_DONE && !still_there;
  };
  return remove_snapshot_task(&req, res) && wait_for_task(res.returnval, snapshot_gone);
}

bool WebService_Util::revert_snapshot(const char *vm_uuid, int snap_id)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);

  ns1__ManagedObjectReference *snap_moref = nullptr;
  // Unlike in deletion, a missing snapshot is a failure here, as there is no state to go back to.
  if (!get_snapshot_moref(vm_uuid, snap_id, snap_moref))
    return false;

  ns1__RevertToSnapshotRequestType req;
  req._USCOREthis = snap_moref;
  req.host = nullptr;
  req.suppressPowerOn = nullptr;
  _ns1__RevertToSnapshot_USCORETaskResponse res;
  return revert_to_snapshot_task(&req, res) && wait_for_task(res.returnval);
}

bool WebService_Util::consolidate_vm_disks(std::string vm_moid)
{
  ns1__ManagedObjectReference vm_moref = machine_reference(vm_moid);
  ns1__ConsolidateVMDisksRequestType req;
  req._USCOREthis = &vm_moref;
  _ns1__ConsolidateVMDisks_USCORETaskResponse res;
  // Stands in for the lost task by reading the machine's own flag. An unset flag counts as no
  // consolidation needed, while a failed read counts as not done.
  auto consolidated = [this, &vm_moref] {
    ns1__DynamicProperty property;
    if (!get_dynamic_property(&vm_moref, "runtime", property))
      return false;
    auto *runtime = dynamic_cast<ns1__VirtualMachineRuntimeInfo *>(property.val);
    return runtime != nullptr && (runtime->consolidationNeeded == nullptr || !*runtime->consolidationNeeded);
  };
  return consolidate_vm_disks_task(&req, res) && wait_for_task(res.returnval, consolidated);
}

// True only when the server states it. False covers an unset flag and a failed read as well, so it
// does not prove that the disks are consolidated.
bool WebService_Util::get_consolidation_needed(std::string vm_moid)
{
  ns1__ManagedObjectReference vm_moref = machine_reference(vm_moid);
  ns1__DynamicProperty property;
  if (!get_dynamic_property(&vm_moref, "runtime", property))
    return false;
  ns1__VirtualMachineRuntimeInfo *runtime = dynamic_cast<ns1__VirtualMachineRuntimeInfo *>(property.val);
  return runtime != nullptr && runtime->consolidationNeeded != nullptr && *runtime->consolidationNeeded;
}

bool WebService_Util::remove_all_snapshots(std::string vm_moid)
{
  ns1__ManagedObjectReference vm_moref = machine_reference(vm_moid);
  ns1__RemoveAllSnapshotsRequestType req;
  req._USCOREthis = &vm_moref;
  req.consolidate = nullptr;
  _ns1__RemoveAllSnapshots_USCORETaskResponse res;
  // Uses read_property because it keeps a failed read apart from an absent property: the first
  // returns false, the second means that no snapshot is left.
  auto none_left = [this, &vm_moref] {
    ns1__DynamicProperty property;
    bool present = false;
    if (!read_property(&vm_moref, "snapshot", property, present))
      return false;
    ns1__VirtualMachineSnapshotInfo *info = present ? as_snapshot_info(property) : nullptr;
    return info == nullptr || info->rootSnapshotList.empty();
  };
  return remove_all_snapshots_task(&req, res) && wait_for_task(res.returnval, none_left);
}

// Having nothing to print counts as success, and so does failing to get the property. A tree
// without a current snapshot gives false before anything is logged.
bool WebService_Util::dump_snapshot_tree(const std::string &vm_moid)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);

  ns1__ManagedObjectReference vm_moref = machine_reference(vm_moid);
  ns1__DynamicProperty property;
  if (!get_dynamic_property(&vm_moref, "snapshot", property))
    return true;
  ns1__VirtualMachineSnapshotInfo *info = as_snapshot_info(property);
  if (info == nullptr)
    return true;
  if (info->currentSnapshot == nullptr)
    return false;

  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Snapshots info:\n")));
  std::ostringstream line;
  const std::string &current = info->currentSnapshot->__item;
  traverse_snapshots(info->rootSnapshotList, [&](ns1__VirtualMachineSnapshotTree *node, uint32_t level) {
    // One stream serves all nodes, so its text is emptied and its state reset before the next line
    // is built.
    line.str(std::string());
    line.clear();
    // The width applies only to the single blank, which is right-aligned behind dashes. Level 1
    // has width 2 and gives "- name"; level 3 has width 4 and gives "--- name".
    line << std::setw(static_cast<int>(level) + 1) << std::setfill('-') << " " << node->name << ", "
         << POSIX_Time_Format<16, true>(node->createTime, "%Y%m%d_%H%M%S").c_str();
    if (node->snapshot->__item == current)
      line << ", current";
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("%C\n"), line.str().c_str()));
    return true;
  }, 1);
  return true;
}

// Joins two parts of the layout: the snapshot's disks list file keys, and the file list maps a key
// to a name and type. If no snapshot matches snap_moid, only the heading is logged and the result
// is still true.
bool WebService_Util::dump_snapshot_disk_chain(const std::string &vm_moid, const std::string &snap_moid)
{
  if (vm_moid.empty() || snap_moid.empty())
    return false;
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);

  ns1__ManagedObjectReference vm_moref = machine_reference(vm_moid);
  ns1__DynamicProperty property;
  if (!get_dynamic_property(&vm_moref, "layoutEx", property))
    return false;
  ns1__VirtualMachineFileLayoutEx *layout = dynamic_cast<ns1__VirtualMachineFileLayoutEx *>(property.val);
  if (layout == nullptr)
    return false;

  std::map<int, std::vector<int>> chains; // disk key -> file keys, base first
  for (ns1__VirtualMachineFileLayoutExSnapshotLayout *snapshot : layout->snapshot)
  {
    if (snapshot == nullptr || snapshot->key == nullptr || snapshot->key->__item != snap_moid)
      continue;
    for (ns1__VirtualMachineFileLayoutExDiskLayout *disk : snapshot->disk)
    {
      if (disk == nullptr)
        continue;
      std::vector<int> &chain = chains[disk->key];
      // Units are flattened in order: units with keys 4, 5 and 8, 9 become the chain 4, 5, 8, 9.
      for (ns1__VirtualMachineFileLayoutExDiskUnit *unit : disk->chain)
      {
        if (unit != nullptr)
          chain.insert(chain.end(), unit->fileKey.begin(), unit->fileKey.end());
      }
    }
  }
  std::map<int, std::string> descriptors;
  for (ns1__VirtualMachineFileLayoutExFileInfo *file : layout->file)
  {
    if (file != nullptr && file->type == DISK_DESCRIPTOR)
      descriptors[file->key] = file->name;
  }

  std::ostringstream text;
  text << "Snapshot disks chain:" << std::endl;
  for (const auto &chain : chains)
  {
    text << "key: " << chain.first << ", chain: ";
    bool first = true;
    for (int file_key : chain.second)
    {
      auto descriptor = descriptors.find(file_key);
      // Keys without a descriptor are other files of the chain, such as the data files. If only 4
      // and 8 of the chain 4, 5, 8, 9 are descriptors, two names are printed.
      if (descriptor == descriptors.end())
        continue;
      text << (first ? "" : ", ") << descriptor->second;
      // Cleared only after a name was written, so skipped keys at the front leave no stray comma.
      first = false;
    }
    text << std::endl;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("%C"), text.str().c_str()));
  return true;
}
