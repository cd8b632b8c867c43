// The demo's own view of a vCenter Server or ESXi endpoint, through the
// module's vSphere client. scripts/demo_run.sh starts the simulator and calls
// this between the jobs it runs.
//
//   vmware-demo [<mode> <machine>] <host> <port> <username> [<sha1 thumbprint>]
// Without a mode it logs in and lists the machines. "prepare" gives the
// machine two thin disks with patterned data, "disks" prints its disks with
// their local flat files, "restored" those of the machines a restore made
// beside it, "placement" the host, pool and folder of the machine,
// "mounted" the power state and disks of a machine an instant recovery made,
// read through its datastore into KESTRUM_DEMO_DOWNLOAD_DIR (see demo_disks.h). With a thumbprint the login goes over TLS,
// pinned to that certificate. The password comes from KESTRUM_DEMO_PASSWORD or from the owner-only file named
// by KESTRUM_DEMO_PASSWORD_FILE, never from the command line.

#include "demo_disks.h"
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
  std::string mode, machine;
  if (argc > 1 && (std::strcmp(argv[1], "prepare") == 0 || std::strcmp(argv[1], "disks") == 0 ||
                   std::strcmp(argv[1], "restored") == 0 || std::strcmp(argv[1], "placement") == 0 ||
                   std::strcmp(argv[1], "mounted") == 0))
  {
    if (argc < 3)
      argc = 0;
    else
    {
      mode = argv[1];
      machine = argv[2];
      argv[2] = argv[0];
      argv += 2;
      argc -= 2;
    }
  }
  if (argc < 4 || argc > 5)
  {
    std::fprintf(stderr,
                 "usage: %s [prepare|disks|restored|placement|mounted <machine>] <host> <port> <username> [<thumbprint>]\n"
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
  if (mode == "prepare")
    return prepare_demo_disks(vsphere, machine) ? 0 : 1;
  if (mode == "placement")
    return print_demo_placement(vsphere, machine) ? 0 : 1;
  if (mode == "mounted")
  {
    const char *dir = std::getenv("KESTRUM_DEMO_DOWNLOAD_DIR");
    return print_mounted_disks(login, vsphere, machine, dir != nullptr ? dir : ".") ? 0 : 1;
  }
  if (!mode.empty())
    return print_demo_disks(vsphere, machine, mode == "disks") ? 0 : 1;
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
  std::printf("%zu virtual machines:\n", vms.size());
  for (const json_spirit::Value &vm : vms)
  {
    const json_spirit::Object &row = vm.get_obj();
    std::printf("  %-16s %-6s on %-8s %s\n", row.at("name").get_str().c_str(), row.at("moid").get_str().c_str(),
                row.at("host").get_str().c_str(), row.at("state").get_str().c_str());
  }
  return 0;
}
