// Disk selection, byte ranges and the parallel copy of a backup run.

#include "vmware/servant/backup_servant_handler.h"
#include "vmware/servant/mount_nfs_datastore_manager.h"

#include "vmware/common/utils.h"
#include "vmware/servant/disk_queue_strategy.h"
#include "vmware/servant/restful_disk_handle.h"
#include "vmware/servant/vddk_connection.h"
#include "vmware/servant/vddk_handle.h"

#include "job/job_alert.h"
#include "job/job_def_subtype.h"
#include "models/task/details/task_strategy_scheduler.h"
#include "models/task/details/thread_task_worker.h"
#include "zolm/pretty_formatter.h"

#include <ace/Log_Msg.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>

namespace
{
  const int VDDK_OPEN_READ_ONLY = 4;

  typedef Task_Strategy_Scheduler<Backup_Disk_Task, Thread_Task_Worker<Backup_Disk_Task>,
                                  Disk_Queue_Strategy<Backup_Disk_Task>>
      Disk_Task_Scheduler;

  uint64_t total_bytes(const Blocks &blocks)
  {
    uint64_t sum = 0;
    for (const Block &block : blocks)
      sum += block.length;
    return sum;
  }

  // The bytes of a that are not in b; both sorted and merged.
  Blocks subtract(const Blocks &a, const Blocks &b)
  {
    // A single pass over both lists. j moves past ranges of b that end before the current range,
    // which cannot touch later ones either. k looks ahead without moving j, because one range of b
    // may reach into several of a. For a = 0-100 and 200-300 and b = 50-250 the result is 0-50 and
    // 250-300.
    Blocks out;
    size_t j = 0;
    for (const Block &range : a)
    {
      uint64_t at = range.offset;
      uint64_t const end = range.offset + range.length;
      while (j < b.size() && b[j].offset + b[j].length <= at)
        ++j;
      for (size_t k = j; k < b.size() && b[k].offset < end && at < end; ++k)
      {
        if (b[k].offset > at)
          out.emplace_back(at, b[k].offset - at);
        // This may pass the end of the range; the check after the loop then adds nothing.
        at = std::max(at, b[k].offset + b[k].length);
      }
      if (at < end)
        out.emplace_back(at, end - at);
    }
    return out;
  }

  // Whole sectors inside each range: zeros are only ever written for
  // sectors that lie wholly in an area known to be empty.
  Blocks sector_interior(const Blocks &blocks)
  {
    Blocks out;
    for (const Block &block : blocks)
    {
      // The start is rounded up and the end down. Offset 100 with length 1500 becomes 512 to 1536;
      // offset 100 with length 300 holds no whole sector and is dropped.
      uint64_t const from = (block.offset + 511) / 512 * 512;
      uint64_t const to = (block.offset + block.length) / 512 * 512;
      if (to > from)
        out.emplace_back(from, to - from);
    }
    return out;
  }

  bool allocated_blocks_usable(const VDDK_Session_var &session, bool allocated_blocks, const VM_Version &vddk,
                               const VM_Version &host)
  {
    // A missing session is a plain no rather than an error: the callers then find the ranges
    // another way or leave them as they are.
    return session && allocated_blocks && vddk >= VDDK_67 && host >= VM_Version(6, 0);
  }
}

// Drops the disks that are not selected or whose kind cannot be backed up, and ticks off the
// selection. False means that the run was stopped, a disk's datastore is unknown or a selected
// disk was not found. A disk left out for its kind raises an alert but does not fail the run.
bool VMware_Backup_Servant_Handler::check_invalid_disks(std::vector<VM_Disk_Info> &disks)
{
  // Noted before the loop, which removes entries from selected_disks_: once emptied, the set would
  // look like a wish for all disks.
  bool const all_wanted = selected_disks_.empty();
  // VMware snapshots leave out physical RDM and independent disks, so these are read as they are
  // at the moment. They need both their option bit and a machine that is powered off, when nothing
  // writes to them.
  VM_STATE_TYPE const state = soap_.get_vm_state(vm_info_.vm_moid);
  bool const powered_off = state == VM_STATE_POWEROFF;
  for (std::vector<VM_Disk_Info>::iterator it = disks.begin(); it != disks.end();)
  {
    if (stopped())
      return false;
    if (it->datastore_moid.empty())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Unknown datastore of disk %C\n"), it->disk_name.c_str()));
      return false;
    }
    // A physical RDM is selected by its LUN uuid with "prdm" appended, other disks by their disk
    // uuid; the selection has to use the same form.
    std::string const id = it->rdm == RDM_PHYSICAL ? it->lun_uuid + "prdm" : it->disk_uuid;
    if (!all_wanted && selected_disks_.count(id) == 0)
    {
      ACE_ERROR((LM_WARNING, ACE_TEXT("Skipping disk %C, not selected\n"), it->disk_name.c_str()));
      // erase returns the disk that follows, so the iterator is advanced only for a disk that is
      // kept.
      it = disks.erase(it);
      continue;
    }
    // Ticked off before the checks of the kind, so that a selected disk skipped below still counts
    // as found.
    selected_disks_.erase(id);
    json_spirit::Value const params(json_spirit::Array{vm_info_.vm_name, it->disk_name});
    if (it->rdm == RDM_PHYSICAL && !((opts_.disk_type_ & VMware_Backup_Options::DISK_TYPE_PHYSICAL_RDM) && powered_off))
    {
      ACE_ERROR((LM_WARNING, ACE_TEXT("Skipping physical compatibility RDM disk %C\n"), it->disk_name.c_str()));
      add_agent_alert(LV_WARNING, AGENT_VMWARE_CODE_SKIP_PRDM_DISK, params);
      it = disks.erase(it);
    }
    else if (it->mode == DISK_MODE_INDEP_NON_PERSIS)
    {
      // No option admits this kind, unlike the two others: what is written to such a disk is
      // discarded at power-off.
      ACE_ERROR((LM_WARNING, ACE_TEXT("Skipping independent nonpersistent virtual disk %C\n"), it->disk_name.c_str()));
      add_agent_alert(LV_WARNING, AGENT_VMWARE_CODE_SKIP_INDEP_NONPERSISTENT_DISK, params);
      it = disks.erase(it);
    }
    else if (it->mode == DISK_MODE_INDEP_PERSIS &&
             !((opts_.disk_type_ & VMware_Backup_Options::DISK_TYPE_INDEPENDENT) && powered_off))
    {
      ACE_ERROR((LM_WARNING, ACE_TEXT("Skipping independent persistent virtual disk %C\n"), it->disk_name.c_str()));
      add_agent_alert(LV_WARNING, AGENT_VMWARE_CODE_SKIP_INDEP_PER_DISK, params);
      it = disks.erase(it);
    }
    else
      ++it;
  }
  // Without a selection nothing is left here and the result is true, even when every disk was
  // skipped.
  for (const std::string &missing : selected_disks_)
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to backup disk %C, disk not found\n"), missing.c_str()));
  return selected_disks_.empty();
}

// Fills cbt_info of each disk with the byte ranges to copy. A physical RDM is taken whole. A disk
// that starts anew uses the allocated areas, from VDDK or else from change tracking, or the whole
// disk. Other disks use the changes since their base backup. False with query_cbt_failed still
// false means that the run was stopped; with it true, get_backup_content may turn the run into a
// full one.
bool VMware_Backup_Servant_Handler::get_backup_content_i(std::vector<VM_Disk_Info> &disks, VDDK_Session_var session,
                                                         bool &query_cbt_failed)
{
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Start getting backup contents of disk ...\n")));
  query_cbt_failed = false;
  // Rebuilt from nothing, as are the ranges of each disk, because get_backup_content may call this
  // again after a first attempt filled some of them.
  replaced_disks_.clear();
  whole_disks_.clear();
  for (VM_Disk_Info &disk : disks)
  {
    if (stopped())
      return false;
    disk.cbt_info.clear();
    if (disk.rdm == RDM_PHYSICAL)
    {
      copied_whole(disk);
      disk.cbt_info.emplace_back(0, disk.disk_size);
      continue;
    }
    std::string change_id;
    // An independent disk takes this way in an incremental run too, since snapshots leave it out.
    if (full_copy() || disk.mode == DISK_MODE_INDEP_PERSIS)
    {
      replaced_disks_.insert(disk.disk_key);
      copied_whole(disk);
      if (allocated_blocks_usable(session, opts_.allocated_blocks_, vddk_version_, vm_info_.host_version))
      {
        // A connection that cannot be made falls back to the other ways of
        // finding the allocated areas, as a failed query does.
        VDDK_Connection_var connection = session->open(instance_uuid_.c_str(), true, snap_id_, "nbd");
        if (!connection)
          ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to connect VM through VDDK.\n")));
        VDDK_Handle_var handle = connection ? connection->open(disk.disk_name.c_str(), VDDK_OPEN_READ_ONLY) : nullptr;
        if (handle && handle->query_allocated_blocks(disk.disk_size, opts_.sectors_per_chunk_, disk.cbt_info))
        {
          // Partitioning and subtract work on ranges that are in order and do not overlap.
          sort_and_merge(disk.cbt_info);
          continue;
        }
        disk.cbt_info.clear();
        ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to get alloacted blocks of disk %C through VDDK\n"),
                   disk.disk_name.c_str()));
      }
      // Reached when VDDK gave no answer. Without change tracking, or with the option for
      // allocated blocks off, one range over the whole disk is what remains.
      if (!cbt_enabled_ || !opts_.allocated_blocks_)
      {
        disk.cbt_info.emplace_back(0, disk.disk_size);
        continue;
      }
      // For vSphere the change id "*" asks for the areas in use instead of those changed since a
      // certain backup.
      change_id = "*";
    }
    else
    {
      // A disk added to the machine since the last backup has no base. Only that disk is copied in
      // full then; the others stay incremental.
      std::map<std::string, VM_Disk_Info>::const_iterator base = base_disks_.find(disk.disk_uuid);
      if (base == base_disks_.end() || base->second.change_id.empty())
      {
        ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to get base backup of disk %C, perform full backup for this disk\n"),
                   disk.disk_name.c_str()));
        add_agent_alert(LV_WARNING, AGENT_VMWARE_CODE_DISK_FULL_DUE_TO_NO_BASE_BACKUP,
                        json_spirit::Value(json_spirit::Array{vm_info_.vm_name, disk.disk_name}));
        copied_whole(disk);
        change_id = "*";
        replaced_disks_.insert(disk.disk_key);
      }
      else
        change_id = base->second.change_id;
    }
    if (soap_.query_disk_change_area(instance_uuid_.c_str(), snap_id_, change_id.c_str(), disk.disk_size,
                                     disk.disk_key, disk.cbt_info))
    {
      sort_and_merge(disk.cbt_info);
      continue;
    }
    add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_QUERY_DISK_FAILED,
                    json_spirit::Value(json_spirit::Array{vm_info_.vm_name, disk.disk_name}));
    // Set for a full copy as well, which goes on with the whole disk; the flag matters to the
    // caller only together with a false result.
    query_cbt_failed = true;
    disk.cbt_info.clear();
    // An incremental run gives up at the first disk whose query fails, and the ranges gathered so
    // far are dropped when the caller starts over.
    if (!full_copy())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to query change area of allocated blocks for disk %C in VM %C.\n"),
                 disk.disk_name.c_str(), vm_info_.vm_name.c_str()));
      return false;
    }
    ACE_ERROR((LM_WARNING,
               ACE_TEXT("Failed to query change area of allocated blocks for disk %C in VM %C, backup the whole disk instead.\n"),
               disk.disk_name.c_str(), vm_info_.vm_name.c_str()));
    disk.cbt_info.emplace_back(0, disk.disk_size);
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Finish getting backup contents of disk.\n")));
  return true;
}

void VMware_Backup_Servant_Handler::copied_whole(const VM_Disk_Info &disk)
{
  // A set that is a full one or a merge set starts every disk's chain anyway.
  if (backup_type_ != JOB_DEFINITION_SUBTYPE_FULL && !is_merge())
    whole_disks_.insert(disk.disk_key);
}

// Falls back from an incremental run to a full one when the change query fails. The recursive call
// relies on full_copy() being true after the switch below: that is what keeps it from switching
// again and calling itself without end.
bool VMware_Backup_Servant_Handler::get_backup_content(std::vector<VM_Disk_Info> &disks, VDDK_Session_var session)
{
  bool query_cbt_failed = false;
  if (get_backup_content_i(disks, session, query_cbt_failed))
    return true;
  if (full_copy() || !query_cbt_failed)
    return false;
  ACE_ERROR((LM_WARNING,
             ACE_TEXT("Failed to query change area of allocated blocks for some disks in VM %C, perform full backup for this VM\n"),
             vm_info_.vm_name.c_str()));
  add_agent_alert(LV_WARNING, AGENT_VMWARE_CODE_FULL_DUE_TO_QUERY_DISK_FAILED, json_spirit::Value());
  // A merge run keeps its type, since the parts choose their merge mode by backup_type_; only its
  // extent changes.
  if (is_merge())
    full_merge_ = true;
  else
    backup_type_ = JOB_DEFINITION_SUBTYPE_FULL;
  return get_backup_content(disks, session);
}

// Finds the changed areas of thin disks that are no longer allocated and notes them in
// zero_blocks_; cbt_info itself keeps all its ranges. A disk that cannot be opened or queried is
// simply read in full, which costs time but no data. Only a failed connection returns false.
bool VMware_Backup_Servant_Handler::filter_unallocated_blocks(VDDK_Session_var session,
                                                              std::vector<VM_Disk_Info> &disks)
{
  if (full_copy() || !allocated_blocks_usable(session, opts_.allocated_blocks_, vddk_version_, vm_info_.host_version))
    return true;
  // Opened on the same snapshot as the change query, so that both describe one state of the disk.
  VDDK_Connection_var connection = session->open(instance_uuid_.c_str(), true, snap_id_, "nbd");
  if (!connection)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to connect VM through VDDK.\n")));
    return false;
  }
  for (VM_Disk_Info &disk : disks)
  {
    // Thick disks keep their space allocated, so a query would gain nothing for them.
    if (disk.cbt_info.empty() || disk.disk_delta_flag != DISK_THIN_PROVISION || disk.mode != DISK_MODE_PERSIS ||
        disk.rdm != RDM_UNKNOWN)
      continue;
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Querying allocated blocks for disk %C ...\n"), disk.disk_name.c_str()));
    VDDK_Handle_var handle = connection->open(disk.disk_name.c_str(), VDDK_OPEN_READ_ONLY);
    if (!handle)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open disk %C.\n"), disk.disk_name.c_str()));
      continue;
    }
    Blocks allocated;
    if (!handle->query_allocated_blocks(disk.disk_size, opts_.sectors_per_chunk_, allocated))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to query allocated blocks of disk %C.\n"), disk.disk_name.c_str()));
      continue;
    }
    // subtract needs both lists sorted and merged; cbt_info already is.
    sort_and_merge(allocated);
    uint64_t const before = total_bytes(disk.cbt_info);
    // Changed areas that are no longer allocated read as zeros. They stay in
    // the image as zeros, written without reading the disk: dropped, the
    // chain would restore the older data that was there.
    Blocks const unallocated = sector_interior(subtract(disk.cbt_info, allocated));
    // backup_disks looks these up by disk key and cuts them to the ranges of each part.
    if (!unallocated.empty())
      zero_blocks_[disk.disk_key] = unallocated;
    // For the log alone: 1 MiB changed with 256 KiB of it unallocated is shown as 2048 sectors
    // reduced to 1536.
    uint64_t const after = before - total_bytes(unallocated);
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Reduced the incremental data of disk %C from %Q sectors to %Q sectors.\n"),
               disk.disk_name.c_str(), before / 512, after / 512));
  }
  return true;
}

boost::optional<Partitions> VMware_Backup_Servant_Handler::get_partitions(const Blocks &blocks,
                                                                           unsigned int partition_count)
{
  // A merge writes into one file per disk whose name has no part number, so two parts would write
  // to the same file. A disk without ranges still gets one empty part, and with it a file and a
  // partition entry.
  if (is_merge() || blocks.empty())
    return Partitions(1, blocks);
  boost::optional<Partitions> parts = partition_blocks(blocks, 512, partition_count);
  // An empty split of ranges that are not empty would lose data unnoticed, so it counts as a
  // failure.
  if (!parts || parts->empty())
    return boost::none;
  return parts;
}

void VMware_Backup_Servant_Handler::log_partition_info(const std::string &disk_name, const Partitions &partitions)
{
  std::ostringstream text;
  text << "Disk '" << disk_name << "' has split into " << partitions.size() << " partitions:\n";
  for (size_t i = 0; i < partitions.size(); ++i)
  {
    uint64_t const size = total_bytes(partitions[i]);
    text << "Part." << i << " size: " << size << " bytes(" << prettify_size(size, Pretty_Formatter::BASE_BINARY) << ").\n";
  }
  // Passed as an argument, so that a percent sign in a disk name is not read as a format.
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("%C"), text.str().c_str()));
}

// Two runs of one machine may start in the same second (two jobs, or a run
// right after a short one): the run id keeps their images apart, so that
// neither replaces the other's files, nor removes them when it fails.
std::string VMware_Backup_Servant_Handler::gen_remote_file_name(int key, int part, bool empty)
{
  // The name is the same on each run with this merge id, so later runs write into the file the
  // earlier ones left. Neither the part nor the run id enters it.
  if (is_merge())
    return merge_backup_id_ + "/" + std::to_string(key) + compression_ext_;
  // Key 2000, part 0 gives "2000_0_" followed by type, time and run id, below the machine's
  // directory. The prefix marks a part without ranges, whose file holds no image.
  return instance_uuid_ + "/" + (empty ? "not_exists_" : "") + std::to_string(key) + "_" + std::to_string(part) +
         "_" + job_def_subtype_to_string(backup_type_, false) + "_" + ts_ + "_" + run_id_ + compression_ext_;
}

std::string VMware_Backup_Servant_Handler::gen_remote_file_name(const char *name)
{
  if (is_merge())
    return merge_backup_id_ + "/" + name + compression_ext_;
  return instance_uuid_ + "/" + name + "_" + job_def_subtype_to_string(backup_type_, false) + "_" + ts_ + "_" +
         run_id_ + compression_ext_;
}

// Opens a disk handle for each part, queues one task per part and then starts the scheduler. A
// disk that cannot be opened therefore fails the run before copying begins. The result is true
// only when the count of finished parts equals the number queued.
bool VMware_Backup_Servant_Handler::backup_disks(std::vector<VM_Disk_Info> &disks, VDDK_Session_var session)
{
  const std::string &mode = opts_.transport_mode_;
  // "nas" alone uses the local way only, "nas:nbd" tries it first and then the list after the
  // colon, and "nbd" goes to the remote way directly.
  bool const local = mode.compare(0, 3, "nas") == 0;
  bool const remote = !local || mode.size() > 4;
  bool const http = mode == "http";
  int flag = VDDK_OPEN_READ_ONLY;
  // Compression belongs to the network transports. One of the three names anywhere in the list, as
  // in "san:nbd", turns it off. An unknown compression name leaves the handle plainly read only.
  if (vddk_version_ > VDDK_60 && mode.find("san") == std::string::npos &&
      mode.find("hotadd") == std::string::npos && mode.find("nas") == std::string::npos)
  {
    if (opts_.nbd_compression_ == "zlib")
      flag |= 16;
    else if (opts_.nbd_compression_ == "fastlz")
      flag |= 32;
    else if (opts_.nbd_compression_ == "skipz")
      flag |= 64;
  }

  // The progress loop below wakes when the last part has ended rather than
  // at its next tick: the run goes on at once. Declared before the
  // scheduler, whose thread signals it.
  std::mutex copy_mutex;
  std::condition_variable copy_ended_cv;
  bool copy_ended = false;
  Disk_Task_Scheduler scheduler;
  // A setting of zero or less means one part at a time. The figure serves as thread count, dequeue
  // limit and number of partitions per disk alike.
  int const parallel = opts_.parallel_disks_per_vm_ > 0 ? opts_.parallel_disks_per_vm_ : 1;
  if (scheduler.worker().activate(static_cast<size_t>(parallel)) < 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to activate task worker\n")));
    return false;
  }
  scheduler.strategy().reset(1000, parallel);
  scheduler.register_stop_callback([this] { return stopped(); });
  // The flag is set under the mutex that the progress loop holds while it checks it, so an end
  // that falls between the check and the wait is not missed.
  scheduler.register_exit_callback([&] {
    std::lock_guard<std::mutex> guard(copy_mutex);
    copy_ended = true;
    copy_ended_cv.notify_all();
  });

  // The HTTP handle is given the disk's name but no snapshot id, so the snapshot chain has to be
  // plain: exactly one snapshot and no consolidation pending. Templates are exempt.
  if (http && vm_info_.power_state != VM_STATE_TEMPLATE)
  {
    int const snapshots = soap_.get_number_of_snapshot(instance_uuid_.c_str());
    bool const consolidation = soap_.get_consolidation_needed(vm_info_.vm_moid);
    if (snapshots != 1 || consolidation)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to backup VM via http because the VM has snapshots, with a snapshot count of '%d'. Is consolidation required: '%d'.\n"),
                 snapshots, static_cast<int>(consolidation)));
      return false;
    }
  }
  // Declared before the connections and handles: its mounts are given back
  // only after every disk on them is closed.
  Mount_NFS_Datastore_Manager mount_manager(login_info_, backupd_info_);
  VDDK_Connection_var local_connection, remote_connection;
  if (local)
  {
    if (!session)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create local VDDK connection without session.\n")));
      return false;
    }
    check_nfs_client();
    // This connection opens disk files by their path on a mounted datastore, so it gets 0 in place
    // of the snapshot id.
    local_connection = session->open(instance_uuid_.c_str(), true, 0, "nas");
  }
  if (remote && !http)
  {
    if (!session)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create remote VDDK connection without session.\n")));
      return false;
    }
    std::string const list = local ? mode.substr(4) : mode;
    remote_connection = session->open(instance_uuid_.c_str(), true, snap_id_, list);
    // Only a warning, since the NAS connection may still open the disks. A disk that neither can
    // open fails the run in the loop below.
    if (!remote_connection)
      ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to connect VM %C through VDDK.\n"), vm_info_.vm_name.c_str()));
  }
  set_content_type("");

  // The stored sizes of the parts live here, where adding a part never moves
  // one that a task already writes to; they go into the disks at the end.
  std::deque<uint64_t> storage_sizes;
  // For each disk, the places of its parts in storage_sizes: two disks with two parts and one part
  // get 0, 1 and 2.
  std::vector<std::vector<size_t>> slots_of_disk(disks.size());
  // Declared after the connections, so the references held here are let go before the connections
  // are.
  std::vector<Disk_Handle_var> handles;
  std::set<std::string> transports;
  uint32_t parts_count = 0;
  for (size_t d = 0; d < disks.size(); ++d)
  {
    VM_Disk_Info &disk = disks[d];
    boost::optional<Partitions> parts =
        get_partitions(disk.cbt_info, static_cast<unsigned int>(parallel));
    if (!parts)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to partition VMware blocks, disk: %C.\n"), disk.disk_name.c_str()));
      return false;
    }
    log_partition_info(disk.disk_name, *parts);
    parts_count += static_cast<uint32_t>(parts->size());
    disk.partitions.clear();
    disk.partitions.reserve(parts->size());
    for (size_t p = 0; p < parts->size(); ++p)
    {
      const Blocks &ranges = (*parts)[p];
      std::string const remote_name = gen_remote_file_name(disk.disk_key, static_cast<int>(p), ranges.empty());
      // Recorded before the disk is opened, so the list also has the names of parts that fail
      // later.
      backed_up_disks_.push_back(remote_name);
      // Each part gets a handle of its own. NAS is tried first, then the remote connection, then
      // HTTP, each only when the one before gave no handle.
      Disk_Handle_var handle;
      if (local_connection)
      {
        std::string mount_point;
        if (soap_.is_nfs_datastore(disk.datastore_moid))
        {
          if (mount_manager.mount(disk.datastore_moid, mount_point, true))
            handle = local_connection->open((mount_point + "/" + get_disk_path(disk.disk_name)).c_str(), flag);
          else
            ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to mount disk %C's datastore.\n"), disk.disk_name.c_str()));
        }
        else
          ACE_ERROR((LM_WARNING, ACE_TEXT("Disk '%C' datastore type is not NFS, cannot open it through NAS transport mode.\n"),
                     disk.disk_name.c_str()));
      }
      if (!handle && remote_connection)
        handle = remote_connection->open(disk.disk_name.c_str(), flag);
      if (!handle && http)
      {
        std::shared_ptr<RESTful_Disk_Handle> rest =
            std::make_shared<RESTful_Disk_Handle>(login_info_, instance_uuid_, disk.disk_name);
        if (*rest)
          handle = rest;
      }
      // A handle may exist and still be unusable, so its own state is tested besides the pointer.
      if (!handle || !*handle)
      {
        add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_OPEN_DISK_FAILED,
                        json_spirit::Value(json_spirit::Array{vm_info_.vm_name, disk.disk_name}));
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open VMware disk '%C'.\n"), disk.disk_name.c_str()));
        return false;
      }
      handles.push_back(handle);
      std::string transport = handle->get_transport_mode();
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("The transport mode of the disk %C is %C.\n"), disk.disk_name.c_str(),
                 transport == "file" ? "nas(file)" : transport.c_str()));
      // A disk opened by its path reports "file", which is recorded as "nas". The set keeps one
      // entry per transport however many parts use it.
      transports.insert(transport == "file" ? "nas" : transport);

      VM_Disk_Info::Partition partition;
      partition.id = static_cast<unsigned int>(p);
      partition.remote_path = remote_name;
      disk.partitions.push_back(partition);
      storage_sizes.push_back(0);
      slots_of_disk[d].push_back(storage_sizes.size() - 1);

      Blocks zeros;
      std::map<int, Blocks>::const_iterator zero = zero_blocks_.find(disk.disk_key);
      // A part must get only the zero ranges that lie within its own ranges.
      if (zero != zero_blocks_.end() && !ranges.empty())
        zeros = get_intersection(zero->second, ranges);
      // The task keeps references to the slot just added and to disk_set_size. The parts of a disk
      // share the latter without a lock, which works because only a merge part writes it and a
      // merge has a single part per disk.
      std::shared_ptr<Backup_Disk_Task> task = std::make_shared<Backup_Disk_Task>(
          handle, disk.disk_name, remote_name, static_cast<int>(p), target_uri_, backup_set_uuid_, opts_.io_options_,
          static_cast<size_t>(opts_.read_buffer_size_), ranges, *this, storage_sizes.back(), disk.disk_set_size,
          disk.disk_size, backup_type_, zeros);
      task->set_disk_identity(!disk.disk_uuid.empty() ? disk.disk_uuid : disk.lun_uuid);
      char name[512];
      snprintf(name, sizeof name, "Backup disk %s part %d task", disk.disk_name.c_str(), static_cast<int>(p));
      task->name(name);
      // The scheduler starts one task of an owner per pass and the next
      // only when one ends: parts under one owner would be copied one after
      // another. Each part is its own owner; the dequeue limit above bounds
      // how many run at once.
      task->owner(name);
      scheduler.enqueue_task(task);
    }
  }
  Progress_Info *progress = progress_.get();
  // Counts parts, not disks: two disks split into four parts each give 8. It is set before the
  // scheduler starts, ahead of the first part that can finish.
  progress->total_disk_num = parts_count;
  transport_modes_.clear();
  for (const std::string &transport : transports)
    transport_modes_ += (transport_modes_.empty() ? "" : ", ") + transport;

  if (scheduler.activate() < 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to activate task scheduler\n")));
    return false;
  }
  // Copies the byte count into the shared progress record about twice a second, until the parts
  // have ended or the run is stopped.
  while (scheduler.thr_count() > 0 && !stopped())
  {
    // The count is signed because retries take bytes back. A value below zero would become a huge
    // number in the cast, so it is held at 0.
    progress->processed_size = static_cast<uint64_t>(std::max<int64_t>(0, processed_bytes_.load()));
    std::unique_lock<std::mutex> lock(copy_mutex);
    // The condition also covers an end that came before the wait began, and wake-ups without
    // cause.
    if (copy_ended_cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return copy_ended; }))
      break;
  }
  // Needed after a stop as well: the tasks write into storage_sizes and disks and report to this
  // object, so they must have ended before those are read or go away.
  scheduler.wait();
  // The loop may leave without having stored the bytes of the last parts.
  progress->processed_size = static_cast<uint64_t>(std::max<int64_t>(0, processed_bytes_.load()));

  ACE_DEBUG((LM_DEBUG, ACE_TEXT("%d/%d disk parts backup succeeded\n"), static_cast<int>(progress->processed_disk_num),
             static_cast<int>(parts_count)));
  // Moves the sizes from the slots into the partitions and sums them up per disk. The tasks are
  // done by now, so no lock is needed; a part that failed adds 0.
  for (size_t d = 0; d < disks.size(); ++d)
  {
    disks[d].disk_storage_size = 0;
    for (size_t p = 0; p < slots_of_disk[d].size(); ++p)
    {
      disks[d].partitions[p].storage_size = storage_sizes[slots_of_disk[d][p]];
      disks[d].disk_storage_size += disks[d].partitions[p].storage_size;
    }
  }
  return progress->processed_disk_num == parts_count;
}
