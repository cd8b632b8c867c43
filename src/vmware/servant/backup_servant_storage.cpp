// The storage side of a backup run around the disk copy: configuration
// files, VMware Tools data, the merge-set filesystem, the images of a failed
// run, alerts and the catalogue record.

#include "vmware/servant/backup_servant_handler.h"

#include "vmware/common/bounded_regex.h"
#include "vmware/common/utils.h"
#include "vmware/servant/servant_alerts.h"
#include "vmware/servant/vm_catalog_record.h"

#include "client_io/client_io_ex.h"
#include "http/http_session.h"
#include "job/job_def_subtype.h"
#include "json_spirit/json_spirit_writer.h"
#include "runtime/minor_resource_id.h"
#include "runtime/path_conf.h"
#include "zolm/auto_unlink.h"

#include <ace/Log_Msg.h>

#include <unistd.h>

#include <boost/regex.hpp>

namespace
{
  const char CACHE_DIR[] = "/var/cache/quorvan/kestrum3/vmware";
  const boost::regex RE_FILE("\\[(.+)\\] (.+)");

  std::string last_component(const std::string &path)
  {
    std::string::size_type const slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }

  bool connect_to_storage(Client_IO_Ex &client, const std::string &uri, const Client_IO_Base::Options &options)
  {
    if (client.connect(uri, options))
      return true;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to connect to storage server %C: %C\n"), uri.c_str(), client.error()));
    return false;
  }

  // Downloads a file of the machine's datastore ("[datastore] dir/file")
  // into the cache, over session (opened when null, dropped after a failure:
  // the next file starts on a fresh connection). local_path is set before
  // the download starts, so that the caller's removal takes a partial file
  // too.
  bool download_to_cache(HTTP_Session_var &session, const VMware_Login &login, const std::string &instance_uuid,
                         const std::string &path, const std::string &dc_path, std::string &local_path)
  {
    boost::smatch match;
    if (!bounded_regex_match(path, match, RE_FILE) || match.size() != 3)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse path %C\n"), path.c_str()));
      return false;
    }
    Path_Conf const local(CACHE_DIR, instance_uuid.c_str(), true, last_component(match[2]).c_str(), 0750);
    if (!local.valid())
      return false;
    local_path = local.str();
    if (!http_file_access(session, login, match[2], local_path, dc_path, match[1], true))
    {
      session.reset();
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to download file(%C) from vSphere\n"), path.c_str()));
      return false;
    }
    return true;
  }
}

void VMware_Backup_Servant_Handler::add_agent_alert(int level, uint64_t code, uint64_t flag)
{
  add_agent_alert(level, code, json_spirit::Value(json_spirit::Array{vm_info_.vm_name}), flag);
}

void VMware_Backup_Servant_Handler::add_agent_alert(int level, uint64_t code, const json_spirit::Value &params,
                                                    uint64_t flag)
{
  append_servant_alert(result_, level, code, params, flag);
}

void VMware_Backup_Servant_Handler::set_content_type(const std::string &value)
{
  opts_.io_options_.set_extra_option("Content-Type", value);
}

// A VM restore rebuilds the machine from these files: a set without them
// would claim a machine it cannot give back, so any file the machine has
// and that could not be copied fails the run. Every file is still tried,
// so that the log names all that is missing.
bool VMware_Backup_Servant_Handler::backup_config_files()
{
  std::string dc_path;
  if (!soap_.get_dc_path_from_vm(instance_uuid_.c_str(), dc_path))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get inventory path of datacenter\n")));
    return false;
  }
  // The files are small: one storage connection and one vSphere session
  // serve them all rather than a connection and a TLS handshake each.
  Client_IO_Ex client;
  HTTP_Session_var session;
  bool complete = true;
  // The layout names no NVRAM file, or could not be read: the reads of the
  // configuration file and the descriptors below tell which.
  std::string path;
  bool const has_nvram = soap_.get_nvram_path(instance_uuid_.c_str(), path);
  if (!has_nvram)
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM's NVRAM file path.\n")));
  else if (!backup_config_files_i(path, dc_path, "nvram", client, session))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to backup VM's NVRAM file.\n")));
    complete = false;
  }
  if (!soap_.get_config_path(instance_uuid_.c_str(), path))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM's config file path.\n")));
    complete = false;
  }
  else if (!backup_config_files_i(path, dc_path, "config", client, session))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to backup VM's config file.\n")));
    complete = false;
  }
  if (vm_info_.host_version >= VM_Version(8, 0) && soap_.get_dataset_path(instance_uuid_.c_str(), path) &&
      !backup_config_files_i(path, dc_path, "dataset", client, session))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to backup VM's dataset file.\n")));
    complete = false;
  }
  std::vector<std::string> descriptors;
  if (!soap_.get_disk_desc_path(instance_uuid_.c_str(), descriptors))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get vmdk descriptor files path.\n")));
    complete = false;
  }
  for (const std::string &descriptor : descriptors)
    if (!backup_config_files_i(descriptor, dc_path, "vmdk", client, session))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to backup vmdk descriptor file: %C.\n"), descriptor.c_str()));
      complete = false;
    }
  // With the layout readable again, an NVRAM file it names now was missed
  // by a failed read, not absent.
  if (complete && !has_nvram)
  {
    if (!soap_.get_nvram_path(instance_uuid_.c_str(), path))
      ACE_ERROR((LM_WARNING, ACE_TEXT("VM %C has no NVRAM file to back up.\n"), vm_info_.vm_name.c_str()));
    else if (!backup_config_files_i(path, dc_path, "nvram", client, session))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to backup VM's NVRAM file.\n")));
      complete = false;
    }
  }
  return complete;
}

bool VMware_Backup_Servant_Handler::backup_config_files_i(const std::string &path, const std::string &dc_path,
                                                          const std::string &type, Client_IO_Ex &client,
                                                          HTTP_Session_var &session)
{
  if (path.empty() || dc_path.empty() || type.empty())
    return false;
  set_content_type("");
  if (!client.is_connected() && !connect_to_storage(client, target_uri_, opts_.io_options_))
    return false;
  time_t const started = time(nullptr);
  std::string local_path;
  Auto_Unlink remove_local = defer_unlink(&local_path);
  if (!download_to_cache(session, login_info_, instance_uuid_, path, dc_path, local_path))
    return false;
  ++piece_id_;
  std::string const piece_name = type + "_" + std::to_string(piece_id_);
  std::string const stored = gen_remote_file_name(piece_name.c_str());
  // Named before the upload: a file the server stored although its answer
  // was lost goes with the run's images should the run fail.
  backed_up_disks_.push_back(stored);
  if (!client.put_file(local_path, stored, true, 524288, 8192, nullptr))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to backup %C to %C, %C\n"), local_path.c_str(), stored.c_str(),
               client.error()));
    // The next file starts on a fresh connection.
    client.disconnect();
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Finish backing up file %C, cost %Qs.\n"), path.c_str(),
             static_cast<uint64_t>(time(nullptr) - started)));
  uint64_t const source_size = client.original_size();
  int64_t const stored_size = static_cast<int64_t>(client.storage_size());
  act_size_ += source_size;
  act_set_size_ += source_size;
  if (stored_size > 0)
    act_set_storage_size_ += static_cast<uint64_t>(stored_size);
  json_spirit::Object attrs;
  attrs["id"] = static_cast<int>(piece_id_);
  attrs["name"] = path;
  attrs["type"] = type;
  attrs["source_size"] = static_cast<unsigned long long>(source_size);
  json_spirit::Object piece;
  piece["path"] = is_merge() ? last_component(stored) : stored;
  piece["size"] = static_cast<unsigned long long>(stored_size > 0 ? stored_size : 0);
  piece["extended_attrs"] = attrs;
  backup_piece_.push_back(piece);
  return true;
}

bool VMware_Backup_Servant_Handler::get_vm_tools_info(std::vector<VM_Disk_Info> &disks)
{
  std::string dc_path;
  if (!soap_.get_dc_path_from_vm(instance_uuid_.c_str(), dc_path))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get inventory path of datacenter\n")));
    return false;
  }
  HTTP_Session_var session;
  for (VM_Disk_Info &disk : disks)
  {
    std::string local_path;
    Auto_Unlink remove_local = defer_unlink(&local_path);
    if (!download_to_cache(session, login_info_, instance_uuid_, disk.base_disk_name, dc_path, local_path))
      return false;
    if (!parse_vm_tools_info(local_path.c_str(), disk.vmdk_tools_install_type, disk.vmdk_tools_version))
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse install type and version of VMwares Tools in disk %C.\n"),
                 disk.base_disk_name.c_str()));
  }
  return true;
}

bool VMware_Backup_Servant_Handler::delete_backup_piece()
{
  if (backed_up_disks_.empty())
    return true;
  Client_IO_Ex client;
  if (!connect_to_storage(client, target_uri_, opts_.io_options_))
    return false;
  for (const std::string &name : backed_up_disks_)
    if (!client.remove(name))
      ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to delete backup piece %C, %C\n"), name.c_str(), client.error()));
  return true;
}

bool VMware_Backup_Servant_Handler::remove_inconsistent_disk(std::vector<VM_Disk_Info> &disks)
{
  if (!is_merge() || base_disks_.empty())
    return true;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Checking merge backup set consistency ...\n")));
  std::map<std::string, const VM_Disk_Info *> index;
  for (const VM_Disk_Info &disk : disks)
  {
    if (!disk.disk_uuid.empty())
      index[disk.disk_uuid] = &disk;
    else if (disk.rdm == RDM_PHYSICAL && !disk.lun_uuid.empty())
      index[disk.lun_uuid] = &disk;
  }
  std::vector<int> removed;
  for (const auto &base : base_disks_)
  {
    std::map<std::string, const VM_Disk_Info *>::const_iterator current = index.find(base.first);
    if (current == index.end())
    {
      ACE_ERROR((LM_WARNING, ACE_TEXT("Merge backup disk %C(UUID: %C) does not exists on the VM, will be removed from the storage server.\n"),
                 base.second.disk_name.c_str(), base.first.c_str()));
      removed.push_back(base.second.disk_key);
    }
    else if (current->second->disk_size != base.second.disk_size || current->second->disk_key != base.second.disk_key)
    {
      const VM_Disk_Info &now = *current->second;
      ACE_ERROR((LM_WARNING, ACE_TEXT("Merge backup disk %C(UUID: %C, key: %d, size: %Q) does not match VM disk %C(UUID: %C, key: %d, size: %Q), will be removed from the storage server and perform full merge backup.\n"),
                 base.second.disk_name.c_str(), base.first.c_str(), base.second.disk_key, base.second.disk_size,
                 now.disk_name.c_str(), now.disk_uuid.c_str(), now.disk_key, now.disk_size));
      removed.push_back(base.second.disk_key);
      full_merge_ = true;
    }
  }
  if (removed.empty())
    return true;
  set_content_type("image");
  Client_IO_Ex client;
  if (!connect_to_storage(client, target_uri_, opts_.io_options_))
    return false;
  for (int key : removed)
  {
    std::string const name = gen_remote_file_name(key, 0, false);
    if (!client.remove(name))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to remove backup piece %C from storage server, %C.\n"), name.c_str(),
                 client.error()));
      return false;
    }
  }
  return true;
}

bool VMware_Backup_Servant_Handler::check_and_create_filesystem()
{
  if (!is_merge())
    return true;
  if (!pool_mgr_)
    return false;
  if (first_merge_ && (!keep_filesystem_of_earlier_sets() || !delete_filesystem()))
    return false;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Creating filesystem on storage server, name: %C ...\n"), merge_backup_id_.c_str()));
  if (!pool_mgr_->create_filesystem(merge_backup_id_, nullptr))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create filesystem %C.\n"), merge_backup_id_.c_str()));
    return false;
  }
  created_filesystem_ = true;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Created filesystem on storage server.\n")));
  return true;
}

// A first merge starts its set in the filesystem named after the machine
// and the pool, deleting what a failed first run may have left there. A
// filesystem with snapshots may hold committed sets, whatever the catalogue
// answered of them: it stays, and the new set gets a filesystem of its own.
bool VMware_Backup_Servant_Handler::keep_filesystem_of_earlier_sets()
{
  for (int attempt = 0;; ++attempt)
  {
    json_spirit::Object info;
    int status = 0;
    if (!pool_mgr_->list_filesystem_info(merge_backup_id_, info, true, status))
    {
      if (status == 404)
        return true;
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get filesystem %C info.\n"), merge_backup_id_.c_str()));
      return false;
    }
    const json_spirit::Array *snapshots = json_spirit::object_get_array(info, "snapshots");
    if (snapshots != nullptr && snapshots->empty())
      return true;
    if (attempt > 0)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Filesystem %C holds snapshots of earlier backups, not starting a merge backup set in it.\n"),
                 merge_backup_id_.c_str()));
      return false;
    }
    std::string const kept = merge_backup_id_;
    if (!compute_minor_resource_id(resource_uuid_ + pool_id_ + backup_set_uuid_, instance_uuid_, merge_backup_id_))
      return false;
    ACE_ERROR((LM_WARNING, ACE_TEXT("Filesystem %C holds snapshots of earlier backups, starting the merge backup set in filesystem %C.\n"),
               kept.c_str(), merge_backup_id_.c_str()));
  }
}

bool VMware_Backup_Servant_Handler::check_and_mount_filesystem()
{
  if (!is_merge())
    return true;
  if (!pool_mgr_)
    return false;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Mounting filesystem on storage server ...\n")));
  json_spirit::Array mounted;
  if (!pool_mgr_->list_mounted_filesystem(mounted, merge_backup_id_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get filesystem %C mount info.\n"), merge_backup_id_.c_str()));
    return false;
  }
  if (!mounted.empty() && !release_leftover_mount(mounted.back()))
    return false;
  if (!mount_filesystem_i())
    return false;
  // Rolled back on failure from here on, even should the checks below fail.
  filesystem_written_ = true;
  return roll_back_unfinished_run() && set_rollback_mark();
}

bool VMware_Backup_Servant_Handler::mount_filesystem_i()
{
  if (!pool_mgr_->mount_filesystem(merge_backup_id_, mount_point_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to mount filesystem %C.\n"), merge_backup_id_.c_str()));
    mount_point_.clear();
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Mounted filesystem %C on %C.\n"), merge_backup_id_.c_str(), mount_point_.c_str()));
  return true;
}

// The file that says the filesystem was written since its last snapshot.
std::string VMware_Backup_Servant_Handler::rollback_mark() const
{
  return merge_backup_id_ + "/.rollback_needed";
}

// A run that wrote into the filesystem and neither snapshotted nor rolled it
// back left its mark: its writes (a part cut short, a merged file cleared
// for a full copy) are undone, or the run stops.
bool VMware_Backup_Servant_Handler::roll_back_unfinished_run()
{
  Client_IO_Ex client;
  if (!connect_to_storage(client, target_uri_, opts_.io_options_))
    return false;
  if (client.size(rollback_mark()) < 0)
  {
    if (client.status() == 404)
      return true;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to check filesystem %C for an unfinished run, %C.\n"),
               merge_backup_id_.c_str(), client.error()));
    return false;
  }
  ACE_ERROR((LM_WARNING, ACE_TEXT("Filesystem %C holds the writes of a run that did not finish, ready to umount and rollback it.\n"),
             merge_backup_id_.c_str()));
  return umount_filesystem() && rollback_filesystem() && mount_filesystem_i();
}

// Set before anything is written: should this run end without its snapshot
// and without rolling back (a failed rollback, a servant that died), the
// next run finds the mark and rolls back before it applies the changed
// areas.
bool VMware_Backup_Servant_Handler::set_rollback_mark()
{
  set_content_type("");
  Client_IO_Ex client;
  if (!connect_to_storage(client, target_uri_, opts_.io_options_))
    return false;
  if (!client.open(rollback_mark(), Client_IO_Ex::MODE_WRITE) || !client.close())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to mark filesystem %C as being written, %C.\n"), merge_backup_id_.c_str(),
               client.error()));
    return false;
  }
  return true;
}

// Last before the snapshot: the snapshot must not hold the mark.
bool VMware_Backup_Servant_Handler::remove_rollback_mark()
{
  if (!is_merge())
    return true;
  Client_IO_Ex client;
  if (!connect_to_storage(client, target_uri_, opts_.io_options_))
    return false;
  if (!client.remove(rollback_mark()))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to remove the mark of this run from filesystem %C, %C.\n"),
               merge_backup_id_.c_str(), client.error()));
    return false;
  }
  return true;
}

// A disk copied as what it holds (a full merge, no usable base change id)
// is written over its merged file, which may hold data the disk has freed
// since: the file is emptied first, so that it ends as the copy alone.
bool VMware_Backup_Servant_Handler::clear_replaced_disks(const std::vector<VM_Disk_Info> &disks)
{
  if (!is_merge() || replaced_disks_.empty())
    return true;
  Client_IO_Ex client;
  if (!connect_to_storage(client, target_uri_, opts_.io_options_))
    return false;
  for (const VM_Disk_Info &disk : disks)
  {
    if (replaced_disks_.count(disk.disk_key) == 0)
      continue;
    std::string const name = gen_remote_file_name(disk.disk_key, 0, false);
    if (client.truncate(name, 0))
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Cleared merged disk file %C for a full copy of disk %C.\n"), name.c_str(),
                 disk.disk_name.c_str()));
    else if (client.status() != 404)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to clear merged disk file %C, %C.\n"), name.c_str(), client.error()));
      return false;
    }
  }
  return true;
}

// A mount left by an earlier run that did not finish: what it wrote after
// the set's last snapshot is undone before this run starts over.
bool VMware_Backup_Servant_Handler::release_leftover_mount(const json_spirit::Value &entry)
{
  std::string name, point;
  try
  {
    const json_spirit::Object &object = entry.get_obj();
    name = object.at("name").get_str();
    point = object.at("mountpoint").get_str();
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get filesystem %C mount info, %C.\n"), merge_backup_id_.c_str(),
               e.what()));
    return false;
  }
  if (name != merge_backup_id_)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get filesystem %C mount info, filesystem name %C and %C mismatch.\n"),
               merge_backup_id_.c_str(), name.c_str(), merge_backup_id_.c_str()));
    return false;
  }
  ACE_ERROR((LM_WARNING, ACE_TEXT("Filesystem %C is already mounted on %C, ready to umount and rollback it.\n"),
             merge_backup_id_.c_str(), point.c_str()));
  return umount_filesystem() && rollback_filesystem();
}

bool VMware_Backup_Servant_Handler::umount_filesystem()
{
  if (!is_merge())
    return true;
  if (!pool_mgr_)
    return false;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Unmounting filesystem on storage server, name: %C ...\n"), merge_backup_id_.c_str()));
  for (int attempt = 1;; ++attempt)
  {
    if (pool_mgr_->umount_filesystem(merge_backup_id_))
      break;
    if (attempt == 3)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to umount filesystem %C.\n"), merge_backup_id_.c_str()));
      return false;
    }
    ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to unmount filesystem %C, retrying ...\n"), merge_backup_id_.c_str()));
    ::sleep(5);
  }
  mount_point_.clear();
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Unmounted filesystem on storage server.\n")));
  return true;
}

bool VMware_Backup_Servant_Handler::rollback_filesystem()
{
  if (!is_merge())
    return true;
  if (!pool_mgr_)
    return false;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Rolling back filesystem on storage server, name: %C ...\n"), merge_backup_id_.c_str()));
  if (!pool_mgr_->rollback_filesystem(merge_backup_id_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to roll back filesystem %C.\n"), merge_backup_id_.c_str()));
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Rolled back filesystem on storage server.\n")));
  return true;
}

bool VMware_Backup_Servant_Handler::create_filesystem_snapshot()
{
  if (!is_merge())
    return true;
  if (!pool_mgr_)
    return false;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Creating filesystem snapshot on storage server, name: %C ...\n"),
             merge_backup_id_.c_str()));
  if (!pool_mgr_->create_filesystem_snapshot(merge_backup_id_, snapshot_id_, true))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create filesystem %C snapshot.\n"), merge_backup_id_.c_str()));
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Created filesystem snapshot on storage server.\n")));
  return true;
}

bool VMware_Backup_Servant_Handler::delete_filesystem()
{
  if (!is_merge())
    return true;
  if (!pool_mgr_)
    return false;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Deleting filesystem on storage server, name: %C ...\n"), merge_backup_id_.c_str()));
  json_spirit::Object info;
  int status = 0;
  if (!pool_mgr_->list_filesystem_info(merge_backup_id_, info, true, status))
  {
    if (status == 404)
    {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Filesystem %C does not exist.\n"), merge_backup_id_.c_str()));
      return true;
    }
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get filesystem %C info.\n"), merge_backup_id_.c_str()));
    return false;
  }
  if (!pool_mgr_->delete_filesystem(merge_backup_id_, nullptr))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to delete filesystem %C.\n"), merge_backup_id_.c_str()));
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Deleted filesystem on storage server.\n")));
  return true;
}

void VMware_Backup_Servant_Handler::dump_disk_info(const std::vector<VM_Disk_Info> &disks)
{
  for (const VM_Disk_Info &disk : disks)
  {
    const char *provisioning = disk_provisioning_type_to_name(disk.disk_delta_flag);
    const char *mode = disk_mode_to_name(disk.mode);
    std::string text = "Disk name: " + disk.disk_name + "\nChange id: " + disk.change_id +
                       "\nProvisioning: " + (provisioning != nullptr ? provisioning : "") +
                       "\nDisk size: " + std::to_string(disk.disk_size) +
                       "\nDisk mode: " + (mode != nullptr ? mode : "") + "\nDatastore info: " +
                       json_spirit::write_string(soap_.dump_datastore_info(disk.datastore_moid)) + "\n";
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("%C\n"), text.c_str()));
  }
}

bool VMware_Backup_Servant_Handler::save_catalog(const std::vector<VM_Disk_Info> &disks)
{
  if (is_merge())
  {
    // A merge set's stored bytes are those of its snapshot, whatever the
    // copied files' stored sizes added up to.
    uint64_t snapshot_size = 0;
    if (!pool_mgr_ || !pool_mgr_->cal_snapshot_size(snapshot_id_, snapshot_size))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get snapshot %C size.\n"), snapshot_id_.c_str()));
      return false;
    }
    act_set_storage_size_ = snapshot_size;
  }
  result_["catalog"] = json_spirit::Object();
  VM_Catalog_Record record;
  record.uuid = backup_set_uuid_;
  record.backup_type = job_def_subtype_to_string(backup_type_);
  record.start_time = static_cast<int64_t>(start_time_);
  if (backup_type_ == JOB_DEFINITION_SUBTYPE_FULL || is_merge())
  {
    if (!record.start_chain(resource_uuid_, instance_uuid_))
      return false;
  }
  else
  {
    record.incarnation = incarnation_;
    record.minor_resource_id = minor_resource_id_;
    record.parent_uuid = parent_uuid_;
  }
  record.set_vm_info(vm_info_);
  record.snapshot_id = is_merge() ? snapshot_id_ : std::string();
  record.merge_backup_id = backup_type_ == JOB_DEFINITION_SUBTYPE_FULL ? std::string() : merge_backup_id_;
  record.add_disk_pieces(disks, is_merge());
  for (VM_Catalog_Record::Piece &piece : record.pieces)
  {
    json_spirit::Object::const_iterator key = piece.extended_attrs.find("disk_key");
    if (key != piece.extended_attrs.end() && key->second.type() == json_spirit::int_type &&
        whole_disks_.count(static_cast<int>(key->second.get_int64())) != 0)
      piece.extended_attrs["chain_start"] = true;
  }
  for (const json_spirit::Value &piece : backup_piece_)
  {
    const json_spirit::Object &object = piece.get_obj();
    VM_Catalog_Record::Piece entry;
    entry.path = object.at("path").get_str();
    entry.size = object.at("size").get_uint64();
    entry.extended_attrs = object.at("extended_attrs").get_obj();
    record.pieces.push_back(entry);
  }
  record.act_size += static_cast<int64_t>(act_size_);
  record.act_set_size += static_cast<int64_t>(act_set_size_);
  record.act_set_storage_size += static_cast<int64_t>(act_set_storage_size_);
  record.read_hardware(soap_, instance_uuid_, vm_info_.vm_moid);
  // A VM restore makes the machine from these lists: without them the set
  // would not restore as the machine it claims to be.
  if (!record.has_controllers || !record.has_network_adapters || !record.has_cd_roms)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read the hardware of VM %C, its backup set could not be restored as a machine.\n"),
               vm_info_.vm_name.c_str()));
    return false;
  }
  if (!record.read_tags(soap_, login_info_, vm_info_.vm_moid))
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to backup VM %C's tags.\n"), vm_info_.vm_name.c_str()));
  result_["catalog"] = record.dump();
  return true;
}
