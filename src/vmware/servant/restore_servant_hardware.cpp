// What a restore changes around the disk data: new disks on free controller
// units, the snapshot that makes a restore undoable, and after the disks the
// NVRAM and dataset files, tags and custom fields.

#include "vmware/servant/restore_servant_handler.h"

#include "vmware/common/automation_restful_client.h"
#include "vmware/common/bounded_regex.h"
#include "vmware/common/run_id.h"
#include "vmware/common/utils.h"

#include "job/job_alert.h"
#include "runtime/path_conf.h"
#include "zolm/auto_unlink.h"

#include <ace/Log_Msg.h>

#include <fcntl.h>

#include <algorithm>

#include <boost/regex.hpp>

namespace
{
  // Staging place on the local host: restore_config_file copies a stored file here first and then
  // uploads it to the datastore.
  const char CACHE_DIR[] = "/var/cache/quorvan/kestrum3/vmware";
  // Splits a configuration path into datastore name and path without extension: "[ds1]
  // web/web.vmx" gives "ds1" and "web/web". The second part is the base on which the names of the
  // NVRAM and dataset files are built.
  const boost::regex RE_CONFIG("\\[(.+)\\] (.+)\\.vmx");
  // A SCSI controller takes an address on its own bus, so no disk may be put on this unit.
  const int SCSI_CONTROLLER_UNIT = 7;

  // Goes by the wall clock, which can be set back while a step runs; the result is then 0 instead
  // of a negative difference wrapped to a huge unsigned number.
  uint64_t seconds_since(time_t start)
  {
    time_t const now = time(nullptr);
    return now > start ? static_cast<uint64_t>(now - start) : 0;
  }

  // The last unit number a disk may take, inclusive, so SATA offers units 0 to 29. A result of -1
  // marks a controller that get_available_controller passes over. Every result must stay below 32,
  // because the units are kept as bits of a uint32_t.
  int highest_unit(CONTROLLER_TYPE type)
  {
    if (is_SCSI(type))
      return 15;
    if (is_SATA(type))
      return 29;
    if (is_NVME(type))
      return 14;
    if (is_IDE(type))
      return 1;
    return -1;
  }

  // Resolves to one second only, so the result alone does not make a name unique. It is empty when
  // the local time cannot be worked out.
  std::string local_time_stamp()
  {
    time_t const now = time(nullptr);
    struct tm parts;
    char text[32] = "";
    if (localtime_r(&now, &parts) != nullptr)
      strftime(text, sizeof text, "%Y%m%d_%H%M%S", &parts);
    return text;
  }
}

// Ranks by the numeric value of the controller type alone; controllers of the same type count as
// equal.
bool VMware_Restore_Servant_Handler::compare(const VM_Controller &a, const VM_Controller &b)
{
  return a.type < b.type;
}

// Rebuilds the picture of taken units from the machine's present hardware: in used_controllers_,
// bit n of a controller's mask is set when unit n is occupied. It must run before
// get_available_controller, which searches these two members and does not ask the server.
bool VMware_Restore_Servant_Handler::init_controllers_info()
{
  controllers_.clear();
  used_controllers_.clear();
  if (!soap_.get_controllers(instance_uuid_.c_str(), controllers_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get controllers of VM %C\n"), vm_info_.vm_name.c_str()));
    return false;
  }
  // This order decides which controller new disks fill first. The stable sort keeps controllers of
  // one type in the order the server listed them.
  std::stable_sort(controllers_.begin(), controllers_.end(), compare);
  for (const VM_Controller &controller : controllers_)
    if (is_SCSI(controller.type))
      used_controllers_[controller.key] |= 1u << SCSI_CONTROLLER_UNIT;
  std::vector<VM_Device> devices;
  if (!soap_.get_all_devices(instance_uuid_.c_str(), devices))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get all devices of VM %C\n"), vm_info_.vm_name.c_str()));
    return false;
  }
  // Any kind of device blocks its unit, not just disks. The range check also keeps the shift below
  // defined, as a negative count or one of 32 and more would not be.
  for (const VM_Device &device : devices)
  {
    bool const ours = std::any_of(controllers_.begin(), controllers_.end(),
                                  [&device](const VM_Controller &c) { return c.key == device.controller_key; });
    if (ours && device.unit_number >= 0 && device.unit_number <= 29)
      used_controllers_[device.controller_key] |= 1u << device.unit_number;
  }
  return true;
}

// Both arguments are input and output, with -1 for "not chosen". A pair that is fully given is
// kept as it is. With only the controller given, a unit is sought on that one; with no controller
// given, the first one in sorted order with room is taken, and a unit number passed in is
// replaced.
bool VMware_Restore_Servant_Handler::get_available_controller(int &controller_key, int &unit_number)
{
  if (controller_key != -1 && unit_number != -1)
    return true;
  for (const VM_Controller &controller : controllers_)
  {
    int const max = highest_unit(controller.type);
    if (max < 0 || (controller_key != -1 && controller.key != controller_key))
      continue;
    if (get_available_controller_unit(controller.key, unit_number, max))
    {
      controller_key = controller.key;
      return true;
    }
    // The requested controller is full. The disk is not moved to another one behind the caller's
    // back.
    if (controller_key != -1)
      return false;
  }
  return false;
}

// Takes the lowest free unit and claims it at once, so that the next disk of this request gets
// another. With disks on units 0 and 1 of a SCSI controller the mask is 0x83; the call yields unit
// 2 and leaves 0x87.
bool VMware_Restore_Servant_Handler::get_available_controller_unit(int controller_key, int &unit_number,
                                                                   int max_unit_num)
{
  // A controller with nothing attached has no entry yet; the subscript adds one with an empty
  // mask. The reference makes the claim below land in the map.
  uint32_t &mask = used_controllers_[controller_key];
  for (int unit = 0; unit <= max_unit_num && unit < 32; ++unit)
    if ((mask & (1u << unit)) == 0)
    {
      mask |= 1u << unit;
      unit_number = unit;
      return true;
    }
  return false;
}

// Fails only when the controllers or devices cannot be read. A disk that cannot be added is
// dropped from disks_ and the rest go on, so a true result does not mean that every disk was
// created.
bool VMware_Restore_Servant_Handler::create_disks()
{
  if (!init_controllers_info())
    return false;
  if (rollback())
    return true;
  for (auto catalog = disks_.begin(); catalog != disks_.end();)
  {
    std::vector<Disk> &disks = catalog->second;
    for (auto disk = disks.begin(); disk != disks.end();)
    {
      if (!disk->create)
      {
        ++disk;
        continue;
      }
      if (!get_available_controller(disk->controller_key, disk->unit_number))
      {
        add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_GET_AVAILABLE_CONTROLLER_FAILED);
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get available controller for disk %C, skip this disk\n"),
                   disk->name.c_str()));
        // Taken out of the list so that later steps do not try to write a disk that does not
        // exist. erase returns the next element, hence no increment on this path.
        disk = disks.erase(disk);
        continue;
      }
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Adding VMware new disk '%C' with controller %d, unit number %d, size %Q, provisioning %d ...\n"),
                 disk->name.c_str(), disk->controller_key, disk->unit_number, disk->size, disk->provisioning));
      if (!soap_.add_disk(instance_uuid_.c_str(), disk->datastore_moid.c_str(), disk->name.c_str(),
                          disk->retain_uuid ? disk->uuid : std::string(), disk->controller_key, disk->unit_number,
                          disk->size, static_cast<DISK_DELTA_FLAG>(disk->provisioning)))
      {
        add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_CREATE_DISK_FAILED,
                        json_spirit::Value(json_spirit::Array{vm_info_.vm_name, disk->name}));
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to add new disk %C to VM %C, datastore %C, source name %C, controller %d, unit number %d, size %Q, skip this disk\n"),
                   disk->name.c_str(), vm_info_.vm_name.c_str(), disk->datastore_moid.c_str(),
                   disk->source_disk_name.c_str(), disk->controller_key, disk->unit_number, disk->size));
        disk = disks.erase(disk);
        continue;
      }
      std::string created;
      int key = 0;
      if (!soap_.get_disk_info_from_controller(instance_uuid_.c_str(), disk->controller_key, disk->unit_number, created,
                                               key))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get full disk name after created %C, skip this disk\n"),
                   disk->name.c_str()));
        disk = disks.erase(disk);
        continue;
      }
      // The server's own file name and key replace the values the disk came with. This has to come
      // before the VMware Tools step, which finds the vmdk by the new name.
      disk->name = created;
      disk->disk_key = key;
      added_disk_keys_.insert(key);
      // Only attempted when both values are known. A failure is logged and the disk is still
      // restored, since its data does not depend on this.
      if (!disk->vmdk_tools_install_type.empty() && !disk->vmdk_tools_version.empty() &&
          !append_vm_tools_info(soap_, login_info_, vm_info_.vm_moid, instance_uuid_, disk->vmdk_tools_install_type,
                                disk->vmdk_tools_version, disk->name))
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to append VMware Tools info to vmdk file: %C.\n"), disk->name.c_str()));
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Added a new disk %C to VM %C\n"), disk->name.c_str(), vm_info_.vm_name.c_str()));
      ++disk;
    }
    // A chain that lost its last disk goes too, so disks_ keeps no entry without disks.
    if (disks.empty())
      catalog = disks_.erase(catalog);
    else
      ++catalog;
  }
  return true;
}

// True also when no snapshot is called for, so callers must look at snap_id_ to learn whether one
// exists. Zero there means none, and writes_current_files() relies on that.
bool VMware_Restore_Servant_Handler::create_snapshot()
{
  if (!use_san_ && !rollback() && !writes_in_place())
    return true;
  // The run id tells it from the snapshot of another run of this machine
  // that started in the same second.
  snap_name_ = "Kestrum3_" + local_time_stamp() + "_" + new_run_id();
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Creating VM %C snapshot %C\n"), vm_info_.vm_name.c_str(), snap_name_.c_str()));
  time_t const started = time(nullptr);
  std::string moid;
  // Held from before its creation: a backup's sweep of leftover snapshots
  // and a job's clean-up after dead servants leave a held snapshot alone.
  // A snapshot this run cannot hold is not taken.
  if (!snapshot_hold_.hold(instance_uuid_, snap_name_))
  {
    snap_id_ = 0;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create snapshot %C for VM %C, the run cannot hold it\n"),
               snap_name_.c_str(), vm_info_.vm_name.c_str()));
    return false;
  }
  if (!soap_.create_snapshot(instance_uuid_.c_str(), snap_name_.c_str(), snap_id_, moid, false))
  {
    // Nothing was created, so there is no snapshot left for the hold to protect.
    snapshot_hold_.release();
    snap_id_ = 0;
    add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_SNAPSHOT_FAILED,
                    json_spirit::Value(json_spirit::Array{vm_info_.vm_name, "non quiesced"}));
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create snapshot %C for VM %C\n"), snap_name_.c_str(),
               vm_info_.vm_name.c_str()));
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Created VM %C snapshot %C, cost %Qs\n"), vm_info_.vm_name.c_str(), snap_name_.c_str(),
             seconds_since(started)));
  return true;
}

// Moves one file from backup storage to the local cache and from there to the machine's folder on
// the datastore. remote_file is filled just before the upload, so after a failure a non-empty
// value tells the caller that the upload was the step that failed.
bool VMware_Restore_Servant_Handler::restore_config_file(const std::string &stored, const Set_Place &place,
                                                         const char *local_name, const char *suffix,
                                                         std::string &remote_file)
{
  // io_ may still be connected for another set, and this file's set can lie in a different pool.
  io_.close();
  io_.disconnect();
  if (!connect_to_storage(place))
    return false;
  boost::smatch match;
  if (!bounded_regex_match(config_path_, match, RE_CONFIG))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse config path %C\n"), config_path_.c_str()));
    return false;
  }
  Path_Conf const local(CACHE_DIR, instance_uuid_.c_str(), true, local_name, 0750);
  if (!local.valid())
    return false;
  std::string const local_path = local.str();
  // Set up before the download, so that a partly written copy is removed as well. It holds a
  // pointer to local_path, which must therefore be declared first and outlive it.
  Auto_Unlink remove_local = defer_unlink(&local_path);
  // The local path is the same for each restore of this machine, so O_TRUNC is needed to keep the
  // tail of a longer leftover file out of the new one.
  if (!io_.get_file(stored, local_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 8192, nullptr))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get file %C, %C\n"), stored.c_str(), io_.error()));
    return false;
  }
  // The file lands beside the .vmx under the same base name: "web/web" with ".nvram" becomes
  // "web/web.nvram". The datastore name is passed separately.
  remote_file = match[2].str() + suffix;
  time_t const started = time(nullptr);
  if (!http_file_access(login_info_, remote_file, local_path, dc_path_, match[1].str(), false))
    return false;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Restored %C file %C, cost %Qs\n"), local_name, remote_file.c_str(),
             seconds_since(started)));
  return true;
}

// Applies to a restore of the whole machine only. There a missing NVRAM path counts as a failure,
// while restore_dataset treats a missing path as nothing to do.
bool VMware_Restore_Servant_Handler::restore_nvram()
{
  if (!whole_machine())
    return true;
  if (nvram_path_.empty())
    return false;
  std::string remote;
  if (!restore_config_file(nvram_path_, nvram_place_, "nvram", ".nvram", remote))
  {
    if (!remote.empty())
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to upload NVRAM file(%C) to vSphere\n"), remote.c_str()));
    return false;
  }
  return true;
}

bool VMware_Restore_Servant_Handler::restore_dataset()
{
  if (!whole_machine() || dataset_path_.empty() || !opts_.restore_dataset_)
    return true;
  // Checked before any transfer, so an older host is left without a file it could not use.
  if (vm_info_.host_version < VM_Version(8, 0))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Restoring dataset file to ESXi versions below 8.0 is not supported.\n")));
    return false;
  }
  std::string remote;
  if (!restore_config_file(dataset_path_, dataset_place_, "dataset", ".dsd", remote))
  {
    if (!remote.empty())
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to upload dataset file(%C) to vSphere\n"), remote.c_str()));
    return false;
  }
  // Done after the upload, so the setting names a file that is already there. It takes the bare
  // file name: "web/web.dsd" gives "web.dsd". Without a slash, rfind returns npos, and adding 1
  // wraps to 0, which keeps the whole string.
  if (!soap_.add_vm_extra_config(vm_info_.vm_moid, "dataSetsMgr.diskStoreFile", remote.substr(remote.rfind('/') + 1)))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to config VM's dataset extra config.\n")));
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Restored dataset file %C.\n"), remote.c_str()));
  return true;
}

// Tags are kept by vCenter and not by a single host, so a direct ESXi login is turned down before
// anything is sent.
bool VMware_Restore_Servant_Handler::restore_tags()
{
  if (!opts_.restore_tags_ || tags_.empty())
    return true;
  if (!soap_.is_vcenter())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Restore VM tags through ESXi is not supported.\n")));
    return false;
  }
  VM_Version version;
  if (!soap_.get_vsphere_version(version))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get vSphere version.\n")));
    return false;
  }
  Automation_RESTful_Client client(login_info_, version);
  if (!client.add_tags("VirtualMachine", vm_info_.vm_moid, tags_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore VM %C's tags, add tags error.\n"), vm_info_.vm_name.c_str()));
    return false;
  }
  return true;
}

// Succeeds without calling the server when the option is off or the backup brought no fields.
bool VMware_Restore_Servant_Handler::restore_custom_fields()
{
  if (!opts_.restore_custom_fields_ || custom_fields_.empty())
    return true;
  if (!soap_.set_vm_custom_field(vm_info_.vm_moid, custom_fields_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore VM %C's custom field.\n"), vm_info_.vm_name.c_str()));
    return false;
  }
  return true;
}
