// Snapshots, changed block tracking, datastore space and the base backup of
// a backup run.

#include "vmware/servant/backup_servant_handler.h"

#include "vmware/common/bounded_regex.h"
#include "vmware/common/vmx_manager.h"
#include "vmware/common/websvcs_records.h"
#include "vmware/job/backup_servant_params.h"

#include "job/job_alert.h"
#include "zolm/exponential_backoff_range.h"

#include <ace/Log_Msg.h>

#include <unistd.h>

#include <boost/regex.hpp>

#include <set>
#include <stdexcept>

namespace
{
  // delete_residual_snapshot finds leftovers by this prefix, while create_snapshot writes its own
  // literal with the same start. Both must change together, or the sweep would miss the snapshots
  // taken here.
  const char PRODUCT_SNAPSHOT_PREFIX[] = "Kestrum3";
  // Group 1 is the path component after the volumes directory, up to the next slash:
  // "/vmfs/volumes/ds1/vm" gives "ds1".
  const boost::regex RE_DATASTORE("/vmfs/volumes/([^/]+)");

  // sizeof counts the terminating null, so 1 is taken off: the array has 9 bytes and 8 characters
  // are compared. A shorter name compares unequal.
  bool is_product_snapshot(const std::string &name)
  {
    return name.compare(0, sizeof PRODUCT_SNAPSHOT_PREFIX - 1, PRODUCT_SNAPSHOT_PREFIX) == 0;
  }

  // Throws when the key is missing or holds another type, so callers read members inside a try
  // block and handle both cases in one catch.
  int64_t member_int64(const json_spirit::Object &object, const char *key)
  {
    const json_spirit::Value &value = object.at(key);
    if (value.type() != json_spirit::int_type)
      throw std::runtime_error(std::string("\"") + key + "\" is not an integer");
    return value.get_int64();
  }

  // Returns a reference into the given object, so the object must outlive the result.
  const std::string &member_str(const json_spirit::Object &object, const char *key)
  {
    const json_spirit::Value &value = object.at(key);
    if (value.type() != json_spirit::str_type)
      throw std::runtime_error(std::string("\"") + key + "\" is not a string");
    return value.get_str();
  }
}

// Goes by the name prefix, so it also catches snapshots of earlier runs that ended without
// deleting them. The first failed deletion ends the sweep with false, and handle_backup_i then
// stops before taking a snapshot.
bool VMware_Backup_Servant_Handler::delete_residual_snapshot()
{
  std::vector<VM_Snapshot_Info> snapshots;
  if (!soap_.get_snapshot_list(instance_uuid_.c_str(), snapshots))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get snapshot list of VM %C\n"), instance_uuid_.c_str()));
    return false;
  }
  for (const VM_Snapshot_Info &snapshot : snapshots)
  {
    if (!is_product_snapshot(snapshot.name))
      continue;
    // A restore or rollback of this machine that is still running works
    // against its snapshot: that one is not left over.
    if (Snapshot_Hold::is_held(instance_uuid_, snapshot.name))
    {
      ACE_DEBUG((LM_INFO, ACE_TEXT("Keeping snapshot %d, name: %C, a running task of this host holds it\n"),
                 snapshot.id, snapshot.name.c_str()));
      continue;
    }
    if (!soap_.delete_snapshot(instance_uuid_.c_str(), snapshot.id))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to delete snapshot %d, name: %C\n"), snapshot.id, snapshot.name.c_str()));
      return false;
    }
    ACE_DEBUG((LM_INFO, ACE_TEXT("Deleted snapshot %d, name: %C\n"), snapshot.id, snapshot.name.c_str()));
  }
  return true;
}

// Either reserve is off when 0, and reaching one of them is enough to refuse. Free space exactly
// at the limit counts as short: with a reserve of 10 percent and a capacity of 1000, free space of
// 100 gives 10000 <= 10000 and is refused, while 101 gives 10100 and passes. Multiplying instead
// of dividing avoids rounding.
bool VMware_Backup_Servant_Handler::not_enough_space(int64_t free_space, int64_t capacity)
{
  int64_t const reserved_bytes = opts_.storage_reserved_bytes_;
  int64_t const reserved_percent = opts_.storage_reserved_percent_;
  if (reserved_bytes == 0 && reserved_percent == 0)
    return false;
  return (reserved_bytes != 0 && free_space <= reserved_bytes) ||
         (reserved_percent != 0 && free_space * 100 <= capacity * reserved_percent);
}

// Checks the datastores on which the snapshot's data will grow. If the machine's configuration
// redirects snapshots to another directory, only that directory's datastore counts; otherwise the
// datastore of each disk that takes part in a snapshot does. A datastore that cannot be looked up
// fails the check, so that the run does not go on with its space unknown.
bool VMware_Backup_Servant_Handler::validate_datastore_space()
{
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Validating datastores free space ...\n")));
  if ((opts_.storage_reserved_bytes_ == 0 && opts_.storage_reserved_percent_ == 0) ||
      vm_info_.power_state == VM_STATE_TEMPLATE)
    return true;

  VMX_Manager vmx;
  std::string working_dir;
  // If the configuration cannot be opened, working_dir stays empty and the check falls through to
  // the disks' own datastores.
  if (vmx.open(login_info_, instance_uuid_))
    working_dir = vmx.get_redirect_snapshot_url();
  if (!working_dir.empty() && working_dir != ".")
  {
    boost::smatch match;
    if (!bounded_regex_search(working_dir, match, RE_DATASTORE))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get datastore name or ID from url %C.\n"), working_dir.c_str()));
      return false;
    }
    std::string const wanted = match[1];
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Searching for the datastore info corresponding to %C ...\n"), wanted.c_str()));
    json_spirit::Array list;
    if (!soap_.get_datastore_list("HostSystem", vm_info_.host_moid, list, nullptr))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get datastore list from host %C, moid %C.\n"),
                 vm_info_.host_name.c_str(), vm_info_.host_moid.c_str()));
      return false;
    }
    for (const json_spirit::Value &entry : list)
    {
      // An entry that cannot be read fails the whole check, even if a later one would match, as it
      // may itself be the wanted datastore.
      try
      {
        const json_spirit::Object &ds = entry.get_obj();
        std::string const &name = member_str(ds, "name");
        std::string const &url = member_str(ds, "url");
        int64_t const free_space = member_int64(ds, "free_space");
        int64_t const capacity = member_int64(ds, "capacity");
        boost::smatch url_match;
        // The directory may name its volume by ID or by datastore name, so the wanted text is
        // compared with both the volume part of the URL and the name. url_match is read only after
        // its search succeeded.
        bool const matches =
            (bounded_regex_search(url, url_match, RE_DATASTORE) && url_match[1] == wanted) || name == wanted;
        if (!matches)
          continue;
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("Found datastore %C.\n"), name.c_str()));
        if (not_enough_space(free_space, capacity))
        {
          add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_DATASTORE_SPACE_NOT_ENOUGH);
          ACE_ERROR((LM_ERROR, ACE_TEXT("Insufficient datastore free space %Q.\n"), free_space));
          return false;
        }
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("Validated datastores free space.\n")));
        return true;
      }
      catch (const std::exception &e)
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get datastore info, %C\n"), e.what()));
        return false;
      }
    }
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to found corresponding datastore.\n")));
    return false;
  }

  std::vector<VM_Disk_Info> disks;
  if (!soap_.get_disk_info(instance_uuid_.c_str(), 0, disks))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get disk info from VM %C\n"), instance_uuid_.c_str()));
    return false;
  }
  std::set<std::string> checked;
  for (const VM_Disk_Info &disk : disks)
  {
    // VMware snapshots leave out physical-mode RDMs and independent disks, so these add no growth
    // to their datastore.
    if (disk.rdm == RDM_PHYSICAL || disk.mode == DISK_MODE_INDEP_PERSIS || disk.mode == DISK_MODE_INDEP_NON_PERSIS)
      continue;
    if (disk.datastore_moid.empty())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Unknown datastore of disk %C.\n"), disk.disk_name.c_str()));
      return false;
    }
    // insert reports false for a datastore already seen: three disks on one datastore cause one
    // query.
    if (!checked.insert(disk.datastore_moid).second)
      continue;
    json_spirit::Value const info = soap_.dump_datastore_info(disk.datastore_moid);
    if (info.type() != json_spirit::obj_type)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get datastore %C info of disk %C\n"), disk.datastore_moid.c_str(),
                 disk.disk_name.c_str()));
      return false;
    }
    int64_t free_space = 0, capacity = 0;
    try
    {
      // This call spells the key freeSpace, while the entries of get_datastore_list above use
      // free_space.
      free_space = member_int64(info.get_obj(), "freeSpace");
      capacity = member_int64(info.get_obj(), "capacity");
    }
    catch (const std::exception &)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get datastore space info of disk %C\n"), disk.disk_name.c_str()));
      return false;
    }
    if (not_enough_space(free_space, capacity))
    {
      add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_DATASTORE_SPACE_NOT_ENOUGH);
      ACE_ERROR((LM_ERROR, ACE_TEXT("Insufficient datastore free space %Q on disk %C.\n"), free_space,
                 disk.disk_name.c_str()));
      return false;
    }
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Validated datastores free space.\n")));
  return true;
}

// Takes the run's snapshot according to opts_.snapshot_: "normal" asks for a non quiesced one,
// "auto" tries quiesced and then non quiesced, and other values accept quiesced only. A template
// is reported as success with snap_id_ and snap_moid_ untouched, so callers must cope with having
// no snapshot.
bool VMware_Backup_Servant_Handler::create_snapshot()
{
  if (vm_info_.power_state == VM_STATE_TEMPLATE)
    return true;
  // The run id tells it from the snapshot of another run of this machine
  // that started in the same second.
  snap_name_ = "Kestrum3_" + ts_ + "_" + run_id_;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Creating VM %C snapshot %C\n"), vm_info_.vm_name.c_str(), snap_name_.c_str()));
  time_t const started = time(nullptr);
  bool const normal = opts_.snapshot_ == "normal";
  // Held from before its creation, so that no sweep of another servant can
  // take it for a leftover; a snapshot this run cannot hold is not taken.
  if (!snapshot_hold_.hold(instance_uuid_, snap_name_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create snapshot %C for VM %C, the run cannot hold it\n"),
               snap_name_.c_str(), vm_info_.vm_name.c_str()));
    return false;
  }
  bool created = soap_.create_snapshot(instance_uuid_.c_str(), snap_name_.c_str(), snap_id_, snap_moid_, !normal);
  if (!created)
  {
    const char *mode = normal ? "non quiesced" : "quiesced";
    // Raised on the first failure, so an auto run whose second try succeeds still leaves this
    // alert.
    add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_SNAPSHOT_FAILED,
                    json_spirit::Value(json_spirit::Array{vm_info_.vm_name, mode}));
    if (opts_.snapshot_ != "auto")
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create %C snapshot for VM %C\n"), mode, vm_info_.vm_name.c_str()));
      return false;
    }
    ACE_DEBUG((LM_INFO, ACE_TEXT("Retrying to create non quiesced snapshot for VM %C ...\n"),
               vm_info_.vm_name.c_str()));
    // Uses the same name, so the hold taken above covers this attempt as well.
    created = soap_.create_snapshot(instance_uuid_.c_str(), snap_name_.c_str(), snap_id_, snap_moid_, false);
    if (!created)
    {
      // Set only when auto has failed both ways; a run limited to one mode returns earlier without
      // it.
      retry_ = true;
      add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_SNAPSHOT_FAILED,
                      json_spirit::Value(json_spirit::Array{vm_info_.vm_name, "non quiesced"}));
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create non quiesced snapshot %C for VM %C\n"), snap_name_.c_str(),
                 vm_info_.vm_name.c_str()));
      return false;
    }
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Created VM %C snapshot %C, cost %Qs\n"), vm_info_.vm_name.c_str(),
             snap_name_.c_str(), static_cast<uint64_t>(time(nullptr) - started)));
  return true;
}

bool VMware_Backup_Servant_Handler::create_snapshot_and_get_disk_info(std::vector<VM_Disk_Info> &disks)
{
  if (!create_snapshot())
    return false;
  // If this fails the snapshot already exists; snap_id_ stays as create_snapshot left it, so
  // delete_snapshot can still remove it.
  if (!soap_.get_disk_info(instance_uuid_.c_str(), snap_id_, disks))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get disk info from VM %C, snapshot id: %d\n"), instance_uuid_.c_str(),
               snap_id_));
    return false;
  }
  return true;
}

// Removes the run's snapshot and then sees to disk consolidation. False means that the snapshot
// could not be deleted; disks that still need consolidation only raise a warning alert, and the
// result remains true.
bool VMware_Backup_Servant_Handler::delete_snapshot()
{
  // 0 means that no snapshot is outstanding, so a second call after a successful deletion does
  // nothing.
  if (snap_id_ == 0)
    return true;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Deleting VM %C snapshot %C ...\n"), vm_info_.vm_name.c_str(), snap_name_.c_str()));
  // On failure snap_id_ and the hold are kept, so a later call can try again.
  if (!soap_.delete_snapshot(instance_uuid_.c_str(), snap_id_))
  {
    add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_DELETE_SNAPSHOT_FAILED);
    ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to delete VM %C snapshot %d(%C)\n"), vm_info_.vm_name.c_str(), snap_id_,
               snap_name_.c_str()));
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Deleted VM %C snapshot %C.\n"), vm_info_.vm_name.c_str(), snap_name_.c_str()));
  if (soap_.get_consolidation_needed(vm_info_.vm_moid))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to merge disks, the disks need to be consolidated.\n")));
    for (uint32_t wait : exponential_backoff(1, 10, 60, false))
    {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Try to consolidate disks ...\n")));
      if (soap_.consolidate_vm_disks(vm_info_.vm_moid) || !soap_.get_consolidation_needed(vm_info_.vm_moid))
      {
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("Succeed in consolidating disks.\n")));
        break;
      }
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to consolidate disks.\n")));
      ::sleep(wait);
    }
    // The loop ends both on success and when its waits run out, so the state is asked again to
    // tell the two apart.
    if (soap_.get_consolidation_needed(vm_info_.vm_moid))
      add_agent_alert(LV_WARNING, AGENT_VMWARE_CODE_DISK_CONSOLIDATION_FAILED);
    else
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Disks have been successfully consolidated.\n")));
  }
  // Cleared and released only after the deletion, so that sweeps of other servants leave the
  // snapshot alone until it is gone.
  snap_id_ = 0;
  snapshot_hold_.release();
  return true;
}

bool VMware_Backup_Servant_Handler::is_change_id_empty(const std::vector<VM_Disk_Info> &disks)
{
  for (const VM_Disk_Info &disk : disks)
    if (disk.change_id.empty())
      return true;
  return false;
}

bool VMware_Backup_Servant_Handler::check_disk_uuid(const std::vector<VM_Disk_Info> &disks)
{
  std::set<std::string> seen;
  // Disks without a UUID are passed over, so two of them do not count as duplicates.
  for (const VM_Disk_Info &disk : disks)
    if (!disk.disk_uuid.empty() && !seen.insert(disk.disk_uuid).second)
      return false;
  return true;
}

// Switches tracking on for full and merge runs. Incremental and cumulative runs return early, as a
// reset would lose the change history they depend on; so do templates and runs with the option
// off. These returns leave cbt_enabled_ as it was, and handle_backup_i reads it next to decide on
// a downgrade.
bool VMware_Backup_Servant_Handler::enable_cbt()
{
  if (backup_type_ == JOB_DEFINITION_SUBTYPE_INCREMENTAL || backup_type_ == JOB_DEFINITION_SUBTYPE_CUMULATIVE ||
      !opts_.enable_cbt_ || vm_info_.power_state == VM_STATE_TEMPLATE)
    return true;
  // Switching tracking off and on again is the reset. A merge that is not full is spared, since it
  // relies on the change ids of the last backup.
  if (opts_.reset_cbt_ && (!is_merge() || full_merge_) && !soap_.disable_cbt(instance_uuid_.c_str()))
  {
    add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_DISABLE_CBT_FAILED);
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to disable CBT\n")));
    return false;
  }
  cbt_enabled_ = soap_.enable_cbt(instance_uuid_.c_str());
  return cbt_enabled_;
}

// Loads the first row of the base catalog into the members that tie this run to its predecessor,
// and fills base_disks_ with that backup's disks. False means that there is no usable base, which
// handle_backup_i answers with a full run or a first merge.
bool VMware_Backup_Servant_Handler::check_base_backup(const json_spirit::Value &base)
{
  if (backup_type_ == JOB_DEFINITION_SUBTYPE_FULL)
    return true;
  if (base.type() != json_spirit::array_type)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid base backup type.\n")));
    return false;
  }
  if (base.get_array().empty())
  {
    if (is_merge())
      ACE_ERROR((LM_WARNING, ACE_TEXT("Base merge backup set is empty.\n")));
    else
    {
      add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_GET_CATALOG_FAILED);
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get base backup.\n")));
    }
    return false;
  }
  try
  {
    if (base.get_array()[0].type() != json_spirit::obj_type)
      throw std::runtime_error("the first row is not an object");
    const json_spirit::Object &row = base.get_array()[0].get_obj();
    incarnation_ = member_str(row, "incarnation");
    minor_resource_id_ = member_str(row, "minor_resource_id");
    parent_uuid_ = member_str(row, "uuid");
    merge_backup_id_ = member_str(row, "merge_backup_id");
    // It names a directory of the pool that this run writes into.
    if (!merge_backup_id_.empty() && !Backup_Servant_Params::is_plain_name(merge_backup_id_))
      throw std::runtime_error("\"merge_backup_id\" is not a plain name");
    const json_spirit::Value &pieces = row.at("pieces");
    if (pieces.type() != json_spirit::array_type)
      throw std::runtime_error("\"pieces\" is not an array");
    for (const json_spirit::Value &piece : pieces.get_array())
    {
      if (piece.type() != json_spirit::obj_type)
        throw std::runtime_error("a piece is not an object");
      const json_spirit::Value &attrs = piece.get_obj().at("extended_attrs");
      if (attrs.type() != json_spirit::obj_type)
        throw std::runtime_error("\"extended_attrs\" of a piece is not an object");
      // These pieces are passed over before the UUIDs are read, because member_str throws on a
      // missing key and would reject the whole base.
      if (attrs.get_obj().empty() || attrs.get_obj().count("id") != 0)
        continue;
      std::string const &disk_uuid = member_str(attrs.get_obj(), "disk_uuid");
      std::string const &lun_uuid = member_str(attrs.get_obj(), "lun_uuid");
      // The disk UUID wins, and the LUN UUID stands in when it is empty: disk_uuid "" with
      // lun_uuid "L1" is stored under "L1". A piece with neither is skipped.
      std::string const &key = !disk_uuid.empty() ? disk_uuid : lun_uuid;
      if (key.empty())
        continue;
      VM_Disk_Info disk;
      if (!disk.load(attrs))
      {
        ACE_ERROR((LM_ERROR, !disk_uuid.empty() ? ACE_TEXT("Failed to get disk info from catalog.\n")
                                                : ACE_TEXT("Failed to get RDM disk info from catalog.\n")));
        return false;
      }
      base_disks_[key] = disk;
    }
    base_row_ = row;
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get base backup info of VM %C: %C\n"), vm_info_.vm_name.c_str(),
               e.what()));
    return false;
  }
  return true;
}

// Judges the base backup by the first storage of the first row alone. Malformed or missing data
// counts as not online, which ends a merge run and turns others into full ones.
bool VMware_Backup_Servant_Handler::base_backup_online(const json_spirit::Value &base)
{
  if (backup_type_ == JOB_DEFINITION_SUBTYPE_FULL || (is_merge() && first_merge_))
    return true;
  try
  {
    if (base.type() != json_spirit::array_type || base.get_array().empty())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("VMware base catalog is empty.\n")));
      return false;
    }
    const json_spirit::Value &storages = base.get_array()[0].get_obj().at("storages");
    if (storages.type() != json_spirit::array_type)
      throw std::runtime_error("\"storages\" is not an array");
    if (storages.get_array().empty())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("VMware base catalog's storage info is empty.\n")));
      return false;
    }
    const json_spirit::Value &state = storages.get_array()[0].get_obj().at("state");
    if (state.type() != json_spirit::array_type)
      throw std::runtime_error("\"state\" is not an array");
    // One "online" string in the list is enough; entries of other types are skipped, not treated
    // as errors.
    for (const json_spirit::Value &entry : state.get_array())
      if (entry.type() == json_spirit::str_type && entry.get_str() == "online")
        return true;
    ACE_ERROR((LM_ERROR, ACE_TEXT("VMware base backup set is not online.\n")));
    return false;
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get base backup storage info of VM %C: %C\n"),
               vm_info_.vm_name.c_str(), e.what()));
    return false;
  }
}
