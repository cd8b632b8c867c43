#ifndef VMWARE_COMMON_ASIDE_RECORD_H
#define VMWARE_COMMON_ASIDE_RECORD_H

#include "vmware/common/defs.h"

#include <functional>
#include <string>

class WebService_Util;

// What bringing back a machine that is set aside needs (its configuration
// file, name and place), kept in a file of the agent host while it is out of
// vSphere's inventory. Once unregistered a machine is nowhere else: a job
// killed before it put the machine back or removed it would lose it for good,
// its files left on the datastore and nothing pointing at them.
//
// The file is written before the machine is unregistered and is removed once
// it is registered again or removed. Its writer holds a lock on it that goes
// with its process, as the snapshot holds and machine claims do: a record
// that nobody holds is one a dead job left, and recover_left registers its
// machine again.
class Aside_Record
{
public:
  Aside_Record() = default;
  // Leaves the file: a record still written when its holder ends is one
  // whose machine is still out of the inventory.
  ~Aside_Record();
  Aside_Record(const Aside_Record &) = delete;
  Aside_Record &operator=(const Aside_Record &) = delete;

  // Writes and holds the record of a machine of the vSphere server (as
  // WebService_Util::server names it); false after a log line when it
  // cannot be made (the machine must not be set aside then).
  bool write(const std::string &server, const std::string &instance_uuid, const std::string &vmx_path,
             const VM_Info &place);
  // The machine is back or gone: the record goes.
  void remove();

  // Registers again, in the recorded folder, pool and host under the
  // recorded name, the machines of soap's server whose records no live
  // process holds, unless a machine with the recorded configuration file is
  // registered already. Nothing is deleted: a record whose machine cannot be
  // registered stays for a later run. before_register (may be empty) is
  // called with the recorded folder first, so that the caller can clear the
  // name (a machine of a dead run that took the name).
  using Before_Register = std::function<void(WebService_Util &soap, const std::string &folder_moid)>;
  static void recover_left(WebService_Util &soap, const Before_Register &before_register);

private:
  static std::string directory(bool create);
  static void recover_one(WebService_Util &soap, const std::string &path, const Before_Register &before_register);

  int fd_ = -1;
  std::string path_;
};

#endif
