#ifndef VMWARE_COMMON_ASIDE_VM_H
#define VMWARE_COMMON_ASIDE_VM_H

#include "vmware/common/aside_record.h"
#include "vmware/common/defs.h"

#include <memory>
#include <string>

class WebService_Util;

// A machine that an "overwrite" replaces, kept aside while its successor is
// made: it is unregistered, its files stay. Once the successor is up, the
// old machine is registered under a passing name and destroyed with its
// files; when the successor fails, it is registered again under its own
// name. Both go back to where the machine itself was registered (folder,
// pool and host), which need not be where its successor is made. While it
// is aside, a record of the agent host names it, so that a later run brings
// it back when this one is killed first.
class Aside_VM
{
public:
  // What each step logs, in the words of the job that sets the machine
  // aside. A null text logs nothing (the caller reports the failure). The
  // arguments are the machine's name, then, where a text takes a second
  // one, its configuration file.
  struct Texts
  {
    const char *not_found;          // LM_ERROR: its configuration or place cannot be read
    const char *setting_aside;      // LM_DEBUG, before it is unregistered: name, configuration
    const char *unregistering;      // LM_DEBUG
    const char *unregister_failed;  // LM_ERROR
    const char *unregistered;       // LM_DEBUG
    const char *deleting;           // LM_DEBUG, before it is registered to be destroyed
    const char *deleted;            // LM_DEBUG
    bool deleting_shows_passing;    // deleting and deleted name it by its passing name
    const char *delete_failed;      // LM_ERROR: name, configuration
    const char *register_failed;    // LM_ERROR, putting it back: name, configuration
    const char *registered_again;   // LM_INFO, put back
  };

  // texts must outlive the object (a constant of the caller's file).
  explicit Aside_VM(const Texts &texts);

  // Unregisters the machine (powered off first), keeping its files.
  static bool unregister(WebService_Util &soap, const std::string &vm_moid, const std::string &name,
                         const Texts &texts);

  // Reads what taking the machine back needs and records it, then
  // unregisters it. False when it cannot be read or recorded (nothing in
  // vSphere is changed then) or cannot be unregistered; nothing is held
  // then.
  bool set_aside(WebService_Util &soap, const std::string &vm_moid, const std::string &name);
  // Its successor is up: it goes, files and all.
  bool discard(WebService_Util &soap);
  // Its successor failed (and is gone): it takes its place again.
  bool put_back(WebService_Util &soap);

  // Whether a machine is set aside and neither discarded nor put back yet.
  bool held() const { return !vmx_path_.empty(); }
  const std::string &name() const { return name_; }

private:
  void forget_record();

  const Texts *texts_;
  std::string name_;      // its name, which the successor takes
  std::string vmx_path_;  // its configuration file, which stays
  VM_Info place_;         // folder, pool and host it was registered in
  // Shared by the copies of this object; removed once the machine is back
  // in the inventory or gone.
  std::shared_ptr<Aside_Record> record_;
};

#endif
