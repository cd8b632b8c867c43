// The data path of a restore: every disk opened through VDDK, the images of
// its backup sets read from the pool oldest first and written through the
// image parser; a quick rollback asks the storage server for the areas
// changed since the backup only.

#include "vmware/servant/restore_servant_handler.h"

#include "vmware/common/utils.h"
#include "vmware/servant/mount_nfs_datastore_manager.h"
#include "vmware/servant/restore_part_streams.h"
#include "vmware/servant/vddk_connection.h"
#include "vmware/servant/vddk_handle.h"

#include "job/job_alert.h"
#include "http/base64.h"
#include "json_spirit/json_spirit_writer.h"
#include "utils/pool/pool_info_util.h"

#include <ace/Log_Msg.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace
{
  const uint64_t SECTOR = 512;

  uint64_t seconds_since(time_t start)
  {
    time_t const now = time(nullptr);
    return now > start ? static_cast<uint64_t>(now - start) : 0;
  }

  std::string rollback_vector(const Blocks &areas)
  {
    json_spirit::Array vector;
    for (const Block &area : areas)
    {
      json_spirit::Object item;
      item["offset"] = static_cast<unsigned long long>(area.offset);
      item["length"] = static_cast<unsigned long long>(area.length);
      vector.push_back(item);
    }
    std::string const text = json_spirit::write_string(json_spirit::Value(vector));
    return "data:application/json;base64," + Base64_Encoder(text.data(), text.size(), false).str();
  }

  // The areas of [0, size) outside the sorted, merged ranges.
  Blocks complement(Blocks ranges, uint64_t size)
  {
    std::sort(ranges.begin(), ranges.end(), [](const Block &a, const Block &b) { return a.offset < b.offset; });
    Blocks gaps;
    uint64_t next = 0;
    for (const Block &range : ranges)
    {
      if (range.offset > next)
        gaps.emplace_back(next, std::min(range.offset, size) - next);
      next = std::max(next, range.offset + range.length);
      if (next >= size)
        break;
    }
    if (next < size)
      gaps.emplace_back(next, size - next);
    return gaps;
  }

  // The parts of the areas that are also in the allocated blocks.
  Blocks intersect(Blocks areas, Blocks allocated)
  {
    auto by_offset = [](const Block &a, const Block &b) { return a.offset < b.offset; };
    std::sort(areas.begin(), areas.end(), by_offset);
    std::sort(allocated.begin(), allocated.end(), by_offset);
    Blocks both;
    size_t j = 0;
    for (const Block &area : areas)
    {
      uint64_t const end = area.offset + area.length;
      while (j < allocated.size() && allocated[j].offset + allocated[j].length <= area.offset)
        ++j;
      for (size_t k = j; k < allocated.size() && allocated[k].offset < end; ++k)
      {
        uint64_t const from = std::max(area.offset, allocated[k].offset);
        uint64_t const to = std::min(end, allocated[k].offset + allocated[k].length);
        if (to > from)
          both.emplace_back(from, to - from);
      }
    }
    return both;
  }

  struct Mapped_Buffer
  {
    explicit Mapped_Buffer(size_t size) : size_(size)
    {
      void *p = size == 0 ? MAP_FAILED : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      p_ = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
    }
    ~Mapped_Buffer()
    {
      if (p_ != nullptr)
        ::munmap(p_, size_);
    }
    Mapped_Buffer(const Mapped_Buffer &) = delete;
    Mapped_Buffer &operator=(const Mapped_Buffer &) = delete;
    char *p_;
    size_t size_;
  };
}

bool VMware_Restore_Servant_Handler::connect_to_storage(const Set_Place &place)
{
  const std::string &pool_uuid = place.pool_uuid;
  if (pool_uuid == last_pool_uuid_ && place.merge == last_merge_ && io_.is_connected() &&
      (!place.merge || (pool_mgr_.mounted() && pool_mgr_.snapshot_id() == place.snapshot_id)))
    return true;
  Pool_Info info;
  if (!get_pool_info(client_, pool_uuid, nullptr, info, true, nullptr, 0, -1, true, nullptr, nullptr, false))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get pool_info of %C\n"), pool_uuid.c_str()));
    return false;
  }
  io_.close();
  io_.disconnect();
  if (place.merge)
  {
    if (pool_uuid != pool_mgr_.pool_id() && !pool_mgr_.reset(info.url, access_key_, pool_uuid))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to connect to storage server, reset image pool manager error, pool id: %C.\n"),
                 pool_uuid.c_str()));
      return false;
    }
    if (!pool_mgr_.create_and_mount(place.snapshot_id))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to connect to storage server, create and mount snapshot %C int pool %C error.\n"),
                 place.snapshot_id.c_str(), pool_uuid.c_str()));
      return false;
    }
  }
  set_options_by_pool(opts_.io_options_, info);
  std::string directory = resource_uuid_;
  if (place.merge)
  {
    const std::string &mount_point = pool_mgr_.mount_point();
    directory = mount_point.substr(mount_point.rfind('/') + 1);
  }
  std::string const url = info.url + "/" + directory;
  if (!io_.connect(url, opts_.io_options_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to connect to %C\n"), url.c_str()));
    return false;
  }
  storage_url_ = url;
  last_pool_uuid_ = pool_uuid;
  last_merge_ = place.merge;
  return true;
}

bool VMware_Restore_Servant_Handler::restore_disks(VDDK_Session_var session)
{
  const std::string &mode = opts_.transport_mode_;
  int flags = 1;
  if (vddk_version_ > VDDK_60 && mode.find("san") == std::string::npos && mode.find("hotadd") == std::string::npos &&
      mode.find("nas") == std::string::npos)
  {
    if (opts_.nbd_compression_ == "zlib")
      flags |= 0x10;
    else if (opts_.nbd_compression_ == "fastlz")
      flags |= 0x20;
    else if (opts_.nbd_compression_ == "skipz")
      flags |= 0x40;
  }
  bool const local = mode.compare(0, 3, "nas") == 0;
  bool const remote = !(local && mode.size() < 5);
  // Declared before the connections: its mounts are given back only after
  // every disk on them is closed.
  Mount_NFS_Datastore_Manager mount_manager(login_info_, backupd_info_);
  VDDK_Connection_var local_connection, remote_connection;
  if (local)
  {
    check_nfs_client();
    local_connection = session->open(instance_uuid_.c_str(), false, 0, "nas");
  }
  if (remote)
  {
    std::string const list = local ? mode.substr(4) : mode;
    remote_connection = session->open(instance_uuid_.c_str(), false, use_san_ ? snap_id_ : 0, list);
    if (!remote_connection)
      ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to connect VM %C through VDDK.\n"), vm_info_.vm_name.c_str()));
  }
  act_set_size_ = 0;
  std::vector<VM_Disk_Info> current;
  // A rollback, and a restore undone through a snapshot, write the disks'
  // current files.
  if (writes_current_files() && !soap_.get_disk_info(instance_uuid_.c_str(), 0, current))
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get disks info.\n")));
  std::set<std::string> modes;
  std::vector<Disk *> queue;
  for (auto &catalog : disks_)
    for (Disk &disk : catalog.second)
      queue.push_back(&disk);
  // A merge restore mounts the snapshot of the disk it writes: one disk at a
  // time.
  size_t const at_once = is_merge_ ? 1 : std::max<size_t>(1, std::min(queue.size(), MAX_DISKS_AT_ONCE));
  part_streams_ = std::max<size_t>(1, MAX_STREAMS / at_once);
  std::atomic<size_t> next(0);
  std::atomic<bool> no_buffer(false);
  auto restore_queued = [&] {
    Mapped_Buffer buffer(static_cast<size_t>(opts_.write_buffer_size_));
    if (buffer.p_ == nullptr)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to allocate a write buffer of %Q bytes\n"), opts_.write_buffer_size_));
      no_buffer = true;
      return;
    }
    for (size_t i = next++; i < queue.size() && !check_canceled(); i = next++)
      restore_disk(*queue[i], local_connection, remote_connection, flags, buffer.p_, current, modes, mount_manager);
  };
  std::vector<std::thread> workers;
  for (size_t i = 1; i < at_once; ++i)
    workers.emplace_back(restore_queued);
  restore_queued();
  for (std::thread &worker : workers)
    worker.join();
  transport_modes_.clear();
  for (const std::string &used : modes)
    transport_modes_ += (transport_modes_.empty() ? "" : ", ") + used;
  return !no_buffer && !check_canceled();
}

bool VMware_Restore_Servant_Handler::restore_disk(Disk &disk, VDDK_Connection_var local, VDDK_Connection_var remote,
                                                  int flags, char *buf, const std::vector<VM_Disk_Info> &current,
                                                  std::set<std::string> &modes,
                                                  Mount_NFS_Datastore_Manager &mount_manager)
{
  // Disks are restored on several threads: finding, opening and closing a
  // disk, the storage connection and the counters are one thread's at a
  // time; reading the images and writing the disk are not.
  std::unique_lock<std::mutex> lock(disks_mutex_);
  if (rollback() && disk.paths.size() > 1)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Difference recovery from multiple backup sets is not supported.\n")));
    return false;
  }
  if (writes_current_files())
  {
    // A disk added by this request may have a new uuid: its key names it.
    auto found = std::find_if(current.begin(), current.end(), [&disk](const VM_Disk_Info &info) {
      return disk.create ? info.disk_key == disk.disk_key : info.disk_uuid == disk.uuid;
    });
    if (found == current.end() || found->disk_name.empty() || disk.rdm)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to find current name of disk %C.\n"), disk.name.c_str()));
      return false;
    }
    disk.name = found->disk_name;
  }
  if (rollback())
  {
    if (!soap_.query_disk_change_area(instance_uuid_.c_str(), snap_id_, disk.change_id.c_str(), disk.size,
                                      disk.disk_key, disk.cbt_info))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to query disk change area of disk %C.\n"), disk.name.c_str()));
      return false;
    }
    uint64_t changed = 0;
    for (const Block &area : disk.cbt_info)
      changed += area.length;
    if (progress_.get() != nullptr)
      progress_.get()->total_size += changed;
  }

  Disk_Handle_var handle;
  // Closed under the lock on every way out.
  struct Closer
  {
    std::unique_lock<std::mutex> &lock;
    Disk_Handle_var &handle;
    ~Closer()
    {
      if (!lock.owns_lock())
        lock.lock();
      handle.reset();
    }
  };
  Closer const closer{lock, handle};
  if (local)
  {
    std::string mount_point;
    if (soap_.is_nfs_datastore(disk.datastore_moid))
    {
      // A restore writes the disk: the export is mounted read-write.
      if (mount_manager.mount(disk.datastore_moid, mount_point, false))
        handle = local->open((mount_point + "/" + get_disk_path(disk.name)).c_str(), flags);
      else
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to mount disk %C's datastore.\n"), disk.name.c_str()));
    }
    else
      ACE_ERROR((LM_WARNING, ACE_TEXT("Disk '%C' datastore type is not NFS, cannot open it through NAS transport mode.\n"),
                 disk.name.c_str()));
  }
  if (!handle && remote)
    handle = remote->open(disk.name.c_str(), flags);
  if (!handle || !*handle)
  {
    add_agent_alert(LV_ERROR, AGENT_VMWARE_CODE_OPEN_DISK_FAILED,
                    json_spirit::Value(json_spirit::Array{vm_info_.vm_name, disk.name}));
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open VM %C disk %C through VDDK\n"), vm_info_.vm_name.c_str(),
               disk.name.c_str()));
    return false;
  }
  std::string const transport = handle->get_transport_mode();
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("The transport mode of the disk %C is %C.\n"), disk.name.c_str(),
             transport == "file" ? "nas(file)" : transport.c_str()));
  modes.insert(transport == "file" ? "nas" : transport);
  lock.unlock();
  time_t const started = time(nullptr);
  uint64_t stored = 0;
  bool oldest = true;
  if (!check_images(disk))
    return false;
  while (!disk.paths.empty())
  {
    if (check_canceled())
      return false;
    Path &set = disk.paths.back();
    if (set.parts.empty())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse disk %C's backup set parts.\n"), disk.name.c_str()));
      return false;
    }
    if (set.parts.front().find("not_exists") != std::string::npos || set.set_size == 0)
    {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Skipped reading backup piece %C.\n"), set.parts.front().c_str()));
      // The oldest set holding nothing of the disk: it was blank then, and
      // what it holds now goes.
      if (oldest && !disk.create &&
          !clear_uncovered(handle, disk, Blocks(), buf, static_cast<size_t>(opts_.write_buffer_size_)))
        return false;
      oldest = false;
      disk.paths.pop_back();
      continue;
    }
    stored += set.size;
    if (!rollback() || !disk.cbt_info.empty())
    {
      Restore_Part_Streams::Settings settings;
      if (!storage_settings(disk, set, settings))
        return false;
      Restore_Part_Streams streams(settings, handle);
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Restoring %C from %d VM backup images\n"), disk.name.c_str(),
                 static_cast<int>(set.parts.size())));
      if (!streams.run(set.parts))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore all parts of disk %C, total parts: %d, finished parts: %d.\n"),
                   disk.name.c_str(), static_cast<int>(set.parts.size()), static_cast<int>(streams.finished())));
        return false;
      }
      // Over a disk that already had data, what the oldest set does not
      // hold was empty at the backup: clear it (for a rollback, within the
      // changed areas, of which the server sends only what the image holds).
      if (oldest && !disk.create &&
          !clear_uncovered(handle, disk, streams.written(), buf, static_cast<size_t>(opts_.write_buffer_size_)))
        return false;
    }
    oldest = false;
    disk.paths.pop_back();
  }
  lock.lock();
  ++succeed_disks_;
  disk.succeed = true;
  act_size_ += disk.size;
  act_set_storage_size_ += stored;
  if (progress_.get() != nullptr)
    ++progress_.get()->processed_disk_num;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Restored disk %C of VM %C, cost %Qs\n"), disk.name.c_str(), vm_info_.vm_name.c_str(),
             seconds_since(started)));
  return true;
}

bool VMware_Restore_Servant_Handler::storage_settings(const Disk &disk, const Path &set,
                                                      Restore_Part_Streams::Settings &settings)
{
  std::lock_guard<std::mutex> lock(disks_mutex_);
  io_.close();
  if (!connect_to_storage(set.place))
    return false;
  settings.url = storage_url_;
  settings.io_options = opts_.io_options_;
  // A merge set's merged disk is served as an image, as is what a rollback
  // reads: only the areas changed since the backup.
  if (set.place.merge || rollback())
    settings.io_options.set_extra_option("Content-Type", "image");
  if (rollback())
    settings.io_options.set_extra_option("X-Rollback-Vector", rollback_vector(disk.cbt_info));
  settings.buffer_size = static_cast<size_t>(opts_.write_buffer_size_);
  settings.max_streams = part_streams_;
  settings.disk_name = disk.name;
  settings.identity = Image_Identity(set.set_uuid, disk.uuid);
  settings.sizes = set.part_sizes;
  settings.canceled = [this] { return check_canceled(); };
  settings.progress = [this](uint64_t bytes) {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    act_set_size_ += bytes;
    if (progress_.get() != nullptr)
      progress_.get()->processed_size = act_set_size_;
  };
  return true;
}

bool VMware_Restore_Servant_Handler::check_images(const Disk &disk)
{
  if (rollback() && disk.cbt_info.empty())
    return true;
  for (auto set = disk.paths.rbegin(); set != disk.paths.rend(); ++set)
  {
    if (set->parts.empty() || set->parts.front().find("not_exists") != std::string::npos || set->set_size == 0)
      continue;
    // A merge set's images are the server's, of the merged disk: nothing to check.
    if (set->set_uuid.empty() && set->part_sizes.empty())
      continue;
    Restore_Part_Streams::Settings settings;
    if (!storage_settings(disk, *set, settings) || !Restore_Part_Streams::check(settings, set->parts))
      return false;
  }
  return true;
}

void VMware_Restore_Servant_Handler::note_held_areas()
{
  // Asked while the machine is off and before its change tracking goes off
  // for the restore: the server knows then what each disk holds, snapshots
  // beneath it included. A disk it cannot tell of is cleared wherever the
  // backup held nothing.
  std::vector<Disk *> existing;
  for (auto &catalog : disks_)
    for (Disk &disk : catalog.second)
      if (!disk.create && !disk.rdm)
        existing.push_back(&disk);
  if (existing.empty())
    return;
  std::vector<VM_Disk_Info> current;
  if (!soap_.is_cbt_enabled(instance_uuid_.c_str()) || !soap_.get_disk_info(instance_uuid_.c_str(), 0, current))
  {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("What the disks of VM %C hold is not known: every area the backup held as empty ")
                         ACE_TEXT("is cleared\n"),
               vm_info_.vm_name.c_str()));
    return;
  }
  for (Disk *disk : existing)
  {
    auto found = std::find_if(current.begin(), current.end(),
                              [disk](const VM_Disk_Info &info) { return info.disk_uuid == disk->uuid; });
    if (found == current.end() || disk->uuid.empty())
      continue;
    disk->held_known =
        soap_.query_allocated_areas(instance_uuid_.c_str(), found->disk_size, found->disk_key, disk->held);
    if (!disk->held_known)
      disk->held.clear();
  }
}

bool VMware_Restore_Servant_Handler::clear_uncovered(Disk_Handle_var handle, const Disk &disk, const Blocks &covered,
                                                     char *buf, size_t size)
{
  // What to clear comes from the backup alone: the handle written is often
  // the delta of the restore's snapshot (or of a user's), whose allocated
  // blocks say nothing of the old data beneath it.
  Blocks gaps = complement(covered, disk.size - disk.size % SECTOR);
  if (rollback())
    gaps = intersect(gaps, disk.cbt_info);
  else if (disk.held_known)
    gaps = intersect(gaps, disk.held);
  std::memset(buf, 0, size);
  uint64_t cleared = 0;
  for (const Block &gap : gaps)
    for (uint64_t done = 0; done < gap.length;)
    {
      uint64_t const n = std::min<uint64_t>(size, gap.length - done);
      if (!handle->write((gap.offset + done) / SECTOR, n / SECTOR, reinterpret_cast<const uint8_t *>(buf)))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to clear %Q bytes at %Q of disk %C\n"), n, gap.offset + done,
                   disk.name.c_str()));
        return false;
      }
      done += n;
      cleared += n;
    }
  if (cleared != 0)
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Cleared %Q bytes of disk %C that the backup held as empty\n"), cleared,
               disk.name.c_str()));
  return true;
}
