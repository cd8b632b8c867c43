#ifndef TESTS_WEBSVCS_PROVISION_PROVISION_FIXTURE_H
#define TESTS_WEBSVCS_PROVISION_PROVISION_FIXTURE_H

// What the provisioning tests share: simulators of their own (they create,
// register and remove machines and datastores), logged-in clients, reading
// objects back through the property collector, the requests as they went on
// the wire, and local files.

#include "support/log_capture.h"
#include "support/vcsim_login.h"
#include "support/vcsim_process.h"
#include "support/websvcs_test_access.h"

#include "vmware/common/vmware_tls_trust.h"
#include "vmware/common/websvcs_utils.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace provision_test
{
using Access = WebService_Util_Test_Access;

using vcsim_test::login;

// vCenter with one vApp per cluster; changed by the tests of this executable.
Vcsim_Process &vcenter();
// A standalone ESXi host.
Vcsim_Process &esx();
// A vCenter that reports itself as 5.5 (no remoteHostNames for NFS).
Vcsim_Process &old_vcenter();

// A reference in the object's SOAP context, as answers are.
ns1__ManagedObjectReference *moref(WebService_Util &ws, const std::string &type, const std::string &value);
// One property of one object; null when it cannot be read.
xsd__anyType *property(WebService_Util &ws, const std::string &type, const std::string &moid,
                       const std::string &path);

// The moid of the named object of one type, "" when there is none.
std::string moid_of(WebService_Util &ws, const std::string &type, const std::string &name);

struct Vm_Ids
{
  std::string moid;
  std::string uuid;
  std::string instance_uuid;
};
Vm_Ids vm_ids(WebService_Util &ws, const std::string &name);

// The machine's devices, in the order of its configuration.
std::vector<ns1__VirtualDevice *> devices(WebService_Util &ws, const std::string &vm_moid);
template <class T>
std::vector<T *> devices_of(WebService_Util &ws, const std::string &vm_moid)
{
  std::vector<T *> found;
  for (ns1__VirtualDevice *device : devices(ws, vm_moid))
    if (T *typed = dynamic_cast<T *>(device))
      found.push_back(typed);
  return found;
}
// The machine's extra configuration options, by key.
std::map<std::string, std::string> extra_config(WebService_Util &ws, const std::string &vm_moid);

// Placement of new machines: the first datacenter's VM folder, a host and its
// root pool.
struct Placement
{
  std::string folder;
  std::string host;
  std::string pool;
  std::string datastore; // name
  std::string datastore_moid;
};
Placement placement(WebService_Util &ws, const std::string &host_name);

// Every request the object sends while it lives, as the text that went on
// the wire.
class Wire_Capture
{
public:
  explicit Wire_Capture(WebService_Util &ws);
  ~Wire_Capture();
  Wire_Capture(const Wire_Capture &) = delete;
  Wire_Capture &operator=(const Wire_Capture &) = delete;

  // The requests that carry the element, e.g. "CreateVM_Task".
  std::vector<std::string> requests(const std::string &operation) const;
  void clear() { text_.clear(); }

private:
  static int capture(struct soap *soap, const char *data, size_t length);

  struct soap *soap_;
  int (*previous_)(struct soap *, const char *, size_t);
  std::string text_;
  static Wire_Capture *active_;
};

// Occurrences of needle in text.
size_t count_of(const std::string &text, const std::string &needle);

bool write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
bool make_dirs(const std::string &path);
// A fresh directory under the build tree.
std::string temp_dir(const std::string &name);
}

#endif
