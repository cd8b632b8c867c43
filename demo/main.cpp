// Runs the module's main road against a vCenter Server or ESXi endpoint and
// prints what it did. scripts/demo.sh starts the simulator and calls this.
//
//   vmware-demo <host> <port> <username> [<sha1 thumbprint>]
// With a thumbprint the login goes over TLS, pinned to that certificate. The
// password comes from KESTRUM_DEMO_PASSWORD or from the owner-only file named
// by KESTRUM_DEMO_PASSWORD_FILE, never from the command line.

#include "demo_password.h"

#include "vmware/common/defs.h"
#include "vmware/common/vmware_tls_trust.h"
#include "vmware/common/websvcs_utils.h"

#include "json_spirit/json_spirit.h"

#include <ace/Log_Msg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char *argv[])
{
  if (argc < 4 || argc > 5)
  {
    std::fprintf(stderr,
                 "usage: %s <host> <port> <username> [<thumbprint>]\n"
                 "the password comes from KESTRUM_DEMO_PASSWORD or from the file named by "
                 "KESTRUM_DEMO_PASSWORD_FILE (readable by its owner only)\n",
                 argv[0]);
    return 2;
  }
  std::string password, error;
  if (!read_demo_password(password, error))
  {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 2;
  }
  const bool ssl = argc > 4;
  if (ssl)
    VMware_TLS_Trust::instance()->expect_thumbprint(argv[1], 0, argv[4]);

  VMware_Login login(argv[1], static_cast<uint16_t>(std::atoi(argv[2])), argv[3], password.c_str(), ssl, 6);
  explicit_bzero(&password[0], password.size());
  WebService_Util vsphere(login);
  if (!vsphere.login_status())
  {
    std::printf("login to %s:%s failed\n", argv[1], argv[2]);
    return 1;
  }
  std::printf("logged in to http%s://%s:%s/sdk%s\n", ssl ? "s" : "", argv[1], argv[2],
              ssl ? " (certificate verified by thumbprint)" : "");
  std::printf("endpoint is a %s\n", vsphere.is_vcenter() ? "vCenter Server" : "standalone ESXi host");
  VM_Version version(0, 0);
  if (vsphere.get_vsphere_version(version))
    std::printf("vSphere version %s, build %s\n", version.to_string().c_str(), version.build_.c_str());

  // The inventory as the management interface sees it.
  json_spirit::Array vms;
  if (!vsphere.get_vms("", "", vms, nullptr) || vms.empty())
  {
    std::printf("listing machines failed\n");
    return 1;
  }
  std::printf("\n%zu virtual machines:\n", vms.size());
  for (const json_spirit::Value &vm : vms)
    std::printf("  %s\n", JSON_Dump(vm).c_str());

  // The first steps of a backup of the first machine: change tracking on, a
  // snapshot, its disks with their allocated areas, the snapshot removed.
  std::string uuid;
  json_spirit::object_get(vms.front().get_obj(), "instance_uuid", uuid);
  std::printf("\nbackup steps on machine %s:\n", uuid.c_str());
  std::printf("  changed block tracking on: %s\n", vsphere.enable_cbt(uuid.c_str()) ? "yes" : "no");
  int snap_id = 0;
  std::string snap_moid;
  if (!vsphere.create_snapshot(uuid.c_str(), "Kestrum3_demo", snap_id, snap_moid, false))
  {
    std::printf("  snapshot failed\n");
    return 1;
  }
  std::printf("  snapshot %d (%s) taken\n", snap_id, snap_moid.c_str());
  std::vector<VM_Disk_Info> disks;
  vsphere.get_disk_info(uuid.c_str(), snap_id, disks);
  for (const VM_Disk_Info &disk : disks)
  {
    Blocks areas;
    bool queried = vsphere.query_disk_change_area(uuid.c_str(), snap_id, "*", disk.disk_size,
                                                  disk.disk_key, areas);
    uint64_t allocated = 0;
    for (const Block &block : areas)
      allocated += block.length;
    std::printf("  disk %d %s: %llu bytes, change id %s, %s %llu bytes allocated in %zu areas\n",
                disk.disk_key, disk.disk_name.c_str(),
                static_cast<unsigned long long>(disk.disk_size), disk.change_id.c_str(),
                queried ? "" : "(query failed)", static_cast<unsigned long long>(allocated),
                areas.size());
  }
  std::printf("  snapshot removed: %s\n",
              vsphere.delete_snapshot(uuid.c_str(), snap_id) ? "yes" : "no");

  std::printf("\nthe module can so far:\n"
              "  - log in to vCenter or ESXi over verified TLS or plain HTTP, with one retry and re-login policy\n"
              "  - walk and search the inventory, read machines, hosts, clusters, datastores and networks\n"
              "  - take, revert and remove snapshots, switch change tracking, read changed disk areas\n"
              "  - create, register, reconfigure, power and remove machines; NFS datastores; guest files\n"
              "  - tag machines, edit .vmx files and disk descriptors, move datastore files over HTTPS\n"
              "  - look endpoint credentials up on the backup server, prepare servants and VDDK parameters\n"
              "  - run tasks under per-owner limits and retries, servants as child processes, jobs with control\n");
  return 0;
}
