#ifndef TESTS_DISK_LAYOUTS_LAYOUT_MACHINE_H
#define TESTS_DISK_LAYOUTS_LAYOUT_MACHINE_H

// A machine of the simulator given a disk layout the way an administrator
// gives it one, through plain SOAP (not the module under test): the model's
// disk removed, controllers of the kinds and bus numbers asked for added,
// and disks of the sizes, provisioning, modes, datastores and file names
// asked for created on the units asked for. The guest's writes go straight
// into the disks' flat files.

#include "admin_soap.h"

#include "vmware/common/websvcs_utils.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class Vcsim_Process;

struct Layout_Controller
{
  const char *type; // the vSphere device type, "ParaVirtualSCSIController", ...
  int bus;
};

struct Layout_Range
{
  uint64_t offset;
  uint64_t length;
};

struct Layout_Disk
{
  int controller;        // index into the layout's controllers
  int unit;
  std::string datastore; // "LocalDS_1"
  std::string path;      // file on the datastore, "dir/a b.vmdk"
  uint64_t size;         // bytes
  const char *provisioning; // "thin", "lazy" (zeroed thick), "eager" (eagerly zeroed thick)
  const char *mode;         // "persistent", "independent_persistent", ...
  std::vector<Layout_Range> first;  // written before the full backup
  std::vector<Layout_Range> change; // written before the incremental one
};

// A disk as the simulator made it.
struct Made_Disk
{
  const Layout_Disk *layout = nullptr;
  std::string uuid;
  std::string name;  // "[datastore] path"
  std::string flat;  // the local flat file
  std::string datastore_moid;
  int key = 0;
};

class Layout_Machine
{
public:
  Layout_Machine(Vcsim_Process &sim, WebService_Util &ws, const std::string &vm_moid, const std::string &instance_uuid);

  // The local directory of a datastore the simulator did not start with
  // (an NFS datastore added since).
  void add_datastore_dir(const std::string &name, const std::string &dir) { extra_dirs_[name] = dir; }
  // The local directory of the named datastore; empty when there is none.
  std::string datastore_dir(const std::string &name) const;

  // False with error() naming the step.
  bool build(const std::vector<Layout_Controller> &controllers, const std::vector<Layout_Disk> &disks);
  // Writes each disk's first or change ranges with bytes of the seed.
  bool write_first(unsigned seed);
  bool write_change(unsigned seed);
  // A snapshot of the administrator's, before the product's.
  bool take_user_snapshot(const std::string &name);
  bool power_off();
  bool rename(const std::string &name);

  const std::vector<Made_Disk> &disks() const { return disks_; }
  const std::string &error() const { return error_; }

private:
  bool remove_model_disks();
  std::string controller_key(const Layout_Controller &controller, int index, std::string &devices);
  static std::string disk_device(const Layout_Disk &disk, const std::string &controller_key, const std::string &moid,
                                 int index);
  bool find_made_disks(const std::vector<Layout_Disk> &disks);
  bool write(bool first, unsigned seed);

  Vcsim_Process &sim_;
  WebService_Util &ws_;
  Admin_Soap admin_;
  std::string vm_moid_;
  std::string instance_uuid_;
  std::vector<Made_Disk> disks_;
  std::map<std::string, std::string> extra_dirs_;
  std::string error_;
};

// The CONTROLLER_TYPE number of a vSphere controller type.
int controller_type_number(const char *type);

#endif
