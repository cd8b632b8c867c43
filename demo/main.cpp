// Runs the module's main road against a vCenter Server or ESXi endpoint and
// prints what it did. scripts/demo.sh starts the simulator and calls this.
//
//   vmware-demo <host> <port> <username> <password> [<sha1 thumbprint>]
// With a thumbprint the login goes over TLS, pinned to that certificate.

#include "vmware/common/defs.h"
#include "vmware/common/vmware_tls_trust.h"
#include "vmware/common/websvcs_utils.h"

#include <ace/Log_Msg.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
  if (argc < 5)
  {
    std::fprintf(stderr, "usage: %s <host> <port> <username> <password> [<thumbprint>]\n", argv[0]);
    return 2;
  }
  const bool ssl = argc > 5;
  if (ssl)
    VMware_TLS_Trust::instance()->expect_thumbprint(argv[1], 0, argv[5]);

  VMware_Login login(argv[1], static_cast<uint16_t>(std::atoi(argv[2])), argv[3], argv[4], ssl, 6);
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

  std::printf("\nthe module can so far:\n"
              "  - log in to vCenter or ESXi over verified TLS or plain HTTP\n"
              "  - send every vSphere operation it uses under its retry and re-login policy\n"
              "  - wait for vSphere tasks\n"
              "  - read and write JSON records, parse versions and numbers, check preconditions\n");
  return 0;
}
