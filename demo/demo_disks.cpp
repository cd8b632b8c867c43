/*
 * Gives a machine two small disks of known content through the vSphere client, and prints
 * machines, disks and placement as lines on standard output. Each entry point looks machines up
 * with get_vms, compares the name itself, then asks for details by the identifiers in that row.
 * The data of the new disks bypasses the client: flat_file turns a datastore path into a local one
 * and write_disk writes there, so the datastore directories must be reachable as local paths.
 * Lines are printed as the work goes on, so a false result can follow partial output.
 */
#include "demo_disks.h"

#include "vmware/common/defs.h"
#include "vmware/common/utils.h"

#include "json_spirit/json_spirit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <vector>

namespace
{
  // Whole KiB, as vSphere keeps capacities, but odd in sectors and in
  // change-tracking blocks.
  const uint64_t DISK_SIZES[] = {(4 << 20) + 3 * 1024, (3 << 20) + 1024};
  const char *const DISK_NAMES[] = {"demo_a", "demo_b"};

  struct Range
  {
    uint64_t offset, length;
  };

  // Read afresh on each call. Lines without a tab are skipped, a repeated name keeps its last
  // directory, and an unset variable or unreadable file gives an empty map.
  std::map<std::string, std::string> datastore_dirs()
  {
    std::map<std::string, std::string> dirs;
    const char *path = std::getenv("KESTRUM_VDDK_DATASTORE_MAP");
    std::ifstream in(path != nullptr ? path : "");
    for (std::string line; std::getline(in, line);)
    {
      std::string::size_type const tab = line.find('\t');
      if (tab != std::string::npos)
        dirs[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return dirs;
  }

  // Local path of the raw extent, or an empty string when the datastore is not in the map. The
  // disk path must end in a five-character extension: with ds1 mapped to /srv/ds1, vm/a.vmdk
  // becomes /srv/ds1/vm/a-flat.vmdk.
  std::string flat_file(const std::string &disk_name)
  {
    std::map<std::string, std::string> const dirs = datastore_dirs();
    auto const dir = dirs.find(get_datastore_name(disk_name));
    if (dir == dirs.end())
      return std::string();
    std::string const path = dir->second + "/" + get_disk_path(disk_name);
    return path.substr(0, path.size() - 5) + "-flat.vmdk";
  }

  // A text descriptor with one flat extent, and the extent: sparse, with
  // bytes that are never zero in the ranges so every written byte shows.
  bool write_disk(const std::string &flat, uint64_t size, const std::vector<Range> &ranges, unsigned seed)
  {
    // Ten characters is the length of -flat.vmdk, so flat has to be a result of flat_file:
    // /srv/ds1/vm/a-flat.vmdk gives /srv/ds1/vm/a.vmdk.
    std::string const descriptor = flat.substr(0, flat.size() - 10) + ".vmdk";
    std::string const flat_name = flat.substr(flat.rfind('/') + 1);
    // The extent length counts 512-byte sectors, so 4197376 bytes are written as RW 8198.
    std::ofstream(descriptor, std::ios::trunc)
      << "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\ncreateType=\"vmfs\"\n\n"
         "# Extent description\nRW "
      << size / 512 << " VMFS \"" << flat_name
      << "\"\n\n# The Disk Data Base\n#DDB\n\nddb.adapterType = \"lsilogic\"\nddb.virtualHWVersion = \"13\"\n";
    int const fd = ::open(flat.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
      return false;
    // O_TRUNC has dropped any old data, so growing the empty file leaves it reading as zeros
    // wherever no range is written.
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    std::mt19937 generator(seed);
    for (const Range &range : ranges)
    {
      std::string bytes(range.length, '\0');
      for (char &c : bytes)
        c = static_cast<char>(generator() | 1);
      // After a failure the remaining writes are skipped, and a short write counts as a failure.
      ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(range.offset)) ==
                   static_cast<ssize_t>(bytes.size());
    }
    // close comes first in the condition so that the descriptor is released even when ok is
    // already false.
    return ::close(fd) == 0 && ok;
  }

  void print_machine(const json_spirit::Object &row)
  {
    std::printf("MACHINE %s %s %s %s\n", row.at("name").get_str().c_str(), row.at("moid").get_str().c_str(),
                row.at("uuid").get_str().c_str(), row.at("instance_uuid").get_str().c_str());
  }

  // Only an exact name counts, whatever else get_vms returns. uuid and moid are set only on
  // success, when the MACHINE line is printed too.
  bool find_machine(WebService_Util &vsphere, const std::string &name, std::string &uuid, std::string &moid)
  {
    json_spirit::Array rows;
    if (!vsphere.get_vms("", "", rows, name.c_str()))
      return false;
    for (const json_spirit::Value &row : rows)
      if (row.get_obj().at("name").get_str() == name)
      {
        uuid = row.get_obj().at("uuid").get_str();
        moid = row.get_obj().at("moid").get_str();
        print_machine(row.get_obj());
        return true;
      }
    return false;
  }

  void print_disk(const VM_Disk_Info &disk)
  {
    std::printf("DISK %d %llu %s %s\n", disk.disk_key, static_cast<unsigned long long>(disk.disk_size),
                flat_file(disk.disk_name).c_str(), disk.disk_uuid.c_str());
  }
}

bool prepare_demo_disks(WebService_Util &vsphere, const std::string &vm_name)
{
  std::string uuid, moid;
  std::vector<VM_Disk_Info> disks;
  if (!find_machine(vsphere, vm_name, uuid, moid) || !vsphere.get_disk_info(uuid.c_str(), 0, disks) || disks.empty())
  {
    std::fprintf(stderr, "no machine %s with disks\n", vm_name.c_str());
    return false;
  }
  // The first disk decides the datastore, folder and controller of the new ones.
  VM_Disk_Info const model = disks.front();
  for (const VM_Disk_Info &disk : disks)
    if (!vsphere.remove_disk(moid, disk.disk_key, 0, false))
      return false;
  std::string const path = get_disk_path(model.disk_name);
  // With datastore ds1 and path vm/old.vmdk the prefix is "[ds1] vm/". Without a slash rfind gives
  // npos, and npos + 1 wraps to 0, which leaves the folder part empty.
  std::string const prefix = "[" + get_datastore_name(model.disk_name) + "] " + path.substr(0, path.rfind('/') + 1);
  for (int i = 0; i < 2; ++i)
  {
    std::string const name = prefix + DISK_NAMES[i] + ".vmdk";
    // The index completes the last group to twelve digits, ending in d00 and d01, so it has to
    // stay a single digit.
    std::string const disk_uuid = "6000C291-0000-0000-0000-000000000d0" + std::to_string(i);
    if (!vsphere.add_disk(uuid.c_str(), model.datastore_moid.c_str(), name.c_str(), disk_uuid, model.disk_ctrl_key,
                          i + 1, DISK_SIZES[i], DISK_THIN_PROVISION))
      return false;
  }
  disks.clear();
  // Sizes and keys are taken from the server's answer, and any count but two stops the work before
  // data is written.
  if (!vsphere.get_disk_info(uuid.c_str(), 0, disks) || disks.size() != 2)
    return false;
  // Fixed seeds, 7 and 8 in the order the disks are listed, make the content differ between the
  // disks but repeat from run to run.
  unsigned seed = 7;
  for (const VM_Disk_Info &disk : disks)
  {
    uint64_t const size = disk.disk_size;
    // None of these starts on a sector boundary. The second covers bytes 196613 to 266612 and
    // crosses the 64 KiB boundary at 262144, the third has 100 bytes below 1 MiB and 200 above,
    // and the last ends on the disk's final byte.
    std::vector<Range> const ranges = {
      {0x1234, 777}, {3 * 65536 + 5, 70000}, {(1 << 20) - 100, 300}, {(2 << 20) + 513, 3 * 4096}, {size - 1000, 1000}};
    std::string const flat = flat_file(disk.disk_name);
    if (flat.empty() || !write_disk(flat, size, ranges, seed++))
    {
      std::fprintf(stderr, "cannot write the data of %s\n", disk.disk_name.c_str());
      return false;
    }
    print_disk(disk);
  }
  return true;
}

bool print_demo_disks(WebService_Util &vsphere, const std::string &vm_name, bool exact)
{
  json_spirit::Array rows;
  if (!vsphere.get_vms("", "", rows, vm_name.c_str()))
    return false;
  bool found = false;
  for (const json_spirit::Value &row : rows)
  {
    std::string const name = row.get_obj().at("name").get_str();
    // For vm_name web, the prefix test accepts web_1 and rejects web and web2.
    if (exact ? name != vm_name : name.compare(0, vm_name.size() + 1, vm_name + "_") != 0)
      continue;
    std::vector<VM_Disk_Info> disks;
    if (!vsphere.get_disk_info(row.get_obj().at("uuid").get_str().c_str(), 0, disks))
      return false;
    print_machine(row.get_obj());
    for (const VM_Disk_Info &disk : disks)
      print_disk(disk);
    found = true;
  }
  return found;
}

bool print_demo_placement(WebService_Util &vsphere, const std::string &vm_name)
{
  std::string uuid, moid;
  json_spirit::Array rows;
  if (!vsphere.get_vms("", "", rows, vm_name.c_str()))
    return false;
  for (const json_spirit::Value &row : rows)
    if (row.get_obj().at("name").get_str() == vm_name)
    {
      VM_Info info;
      if (!vsphere.get_vm_info(row.get_obj().at("instance_uuid").get_str().c_str(), info))
        return false;
      std::printf("PLACEMENT %s %s %s\n", info.host_moid.c_str(), info.resource_pool_moid.c_str(),
                  info.folder_moid.c_str());
      json_spirit::Array datastores;
      // The datastores are those of the host the machine is on, and a failure here comes after the
      // PLACEMENT line.
      if (!vsphere.get_datastore_list("HostSystem", info.host_moid, datastores, nullptr))
        return false;
      for (const json_spirit::Value &ds : datastores)
        std::printf("DATASTORE %s\n", ds.get_obj().at("name").get_str().c_str());
      return true;
    }
  std::fprintf(stderr, "no machine %s\n", vm_name.c_str());
  return false;
}

bool print_mounted_disks(const VMware_Login &login, WebService_Util &vsphere, const std::string &vm_name,
                         const std::string &download_dir)
{
  json_spirit::Array rows;
  if (!vsphere.get_vms("", "", rows, vm_name.c_str()))
    return false;
  for (const json_spirit::Value &row : rows)
  {
    if (row.get_obj().at("name").get_str() != vm_name)
      continue;
    VM_Info info;
    std::vector<VM_Disk_Info> disks;
    if (!vsphere.get_vm_info(row.get_obj().at("instance_uuid").get_str().c_str(), info) ||
        !vsphere.get_disk_info(info.instance_uuid.c_str(), 0, disks) || disks.empty())
      return false;
    print_machine(row.get_obj());
    std::printf("POWER %s\n", info.power_state == VM_STATE_POWERON ? "on" : "off");
    std::string dc_path;
    // One datacenter path, taken from the first disk's datastore, serves the downloads of all the
    // disks.
    if (!vsphere.get_dc_path_from_datastore(disks.front().datastore_moid.c_str(), dc_path))
      return false;
    for (const VM_Disk_Info &disk : disks)
    {
      // The mounted disk's descriptor "<key>.vmdk" names the raw image
      // "<key>" beside it, as the storage server exports it.
      std::string const path = get_disk_path(disk.disk_name);
      // vm/ab12.vmdk gives the image vm/ab12, the key ab12 and the local file mounted_ab12 in
      // download_dir.
      std::string const image = path.substr(0, path.size() - 5);
      std::string const key = image.substr(image.rfind('/') + 1);
      std::string const local = download_dir + "/mounted_" + key;
      if (!http_file_access(login, image, local, dc_path, get_datastore_name(disk.disk_name), true))
      {
        std::fprintf(stderr, "cannot read %s through its datastore\n", disk.disk_name.c_str());
        return false;
      }
      std::printf("DISK %s %llu %s\n", key.c_str(), static_cast<unsigned long long>(disk.disk_size), local.c_str());
    }
    return true;
  }
  std::fprintf(stderr, "no machine %s\n", vm_name.c_str());
  return false;
}
