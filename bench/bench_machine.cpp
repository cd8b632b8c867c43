/*
 * Gives the benchmarks a machine with known disks. The model disk is looked up, removed and
 * replaced by two added through the web service, whose files are then filled directly in the
 * simulator's datastore directory. The uuids, moid and flat paths kept here are what later
 * requests and measurements use.
 */
#include "bench_machine.h"

#include "bench_disks.h"

#include "vmware/common/utils.h"

using namespace bench_disks;

bool Bench_Machine::make(WebService_Util &ws, const Vcsim_Process &sim, const std::string &disk_uuid_prefix)
{
  json_spirit::Array rows;
  std::vector<VM_Disk_Info> disks;
  if (!ws.login_status() || !ws.get_vms("", "", rows, "DC0_H0_VM0") || rows.empty())
    return false;
  vm_uuid = rows[0].get_obj().at("uuid").get_str();
  instance_uuid = rows[0].get_obj().at("instance_uuid").get_str();
  vm_moid = rows[0].get_obj().at("moid").get_str();
  if (!ws.get_disk_info(vm_uuid.c_str(), 0, disks) || disks.empty())
    return false;
  VM_Disk_Info const model = disks[0];
  std::string const ds = get_datastore_name(model.disk_name);
  // Keeps the trailing slash: "vm/disk.vmdk" gives "vm/", and a path without a slash gives an
  // empty directory.
  std::string const dir = get_disk_path(model.disk_name).substr(0, get_disk_path(model.disk_name).rfind('/') + 1);
  if (!ws.remove_disk(vm_moid, model.disk_key, 0, false))
    return false;
  for (int i = 0; i < 2; ++i)
  {
    std::string const name = "bench_" + std::to_string(i) + ".vmdk";
    std::string const uuid = disk_uuid_prefix + std::to_string(i);
    if (!ws.add_disk(vm_uuid.c_str(), model.datastore_moid.c_str(), ("[" + ds + "] " + dir + name).c_str(), uuid,
                     model.disk_ctrl_key, i + 1, DISK_BYTES, DISK_THIN_PROVISION))
      return false;
    std::string const descriptor = sim.datastore_dir(ds) + "/" + dir + name;
    // Seeds 7 and 8 give the two disks different contents.
    if (!make_disk(descriptor, 7 + i))
      return false;
    flats.push_back(flat_path_of(descriptor));
    disk_uuids.push_back(uuid);
  }
  return true;
}

uint64_t Bench_Machine::data_bytes() const
{
  // Counts allocated blocks, not file length, so holes add nothing.
  uint64_t data = 0;
  for (const std::string &flat : flats)
    data += allocated_bytes(flat);
  return data;
}
