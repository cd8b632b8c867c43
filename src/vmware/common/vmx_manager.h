#ifndef VMWARE_COMMON_VMX_MANAGER_H
#define VMWARE_COMMON_VMX_MANAGER_H

// A virtual machine's configuration file (.vmx): lines of key = "value",
// loaded from a local file or from the machine's datastore, edited in memory
// and written back whole. Lines of any other form (comments, blank lines,
// garbled lines) are kept and written back after the entries; entries keep
// their file order, new ones follow.

#include "vmware/common/defs.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class VMX_Transfer;

class VMX_Manager
{
public:
  VMX_Manager();
  ~VMX_Manager();
  VMX_Manager(const VMX_Manager &) = delete;
  VMX_Manager &operator=(const VMX_Manager &) = delete;

  // Loads a local file; its lines are added to those already loaded (the
  // first value of a key wins). Nothing is added when it cannot be read.
  bool open(const std::string &vmx_path);
  // Downloads the machine's .vmx and loads it; save() uploads it back.
  bool open(const VMware_Login &login_info, const std::string &vm_uuid);

  // Sets an entry. False when the key exists and overwrite is false, or when
  // the key or value cannot be written as one key = "value" line (a key with
  // a blank or '=', a value with a double quote or a line break).
  bool add_entry(const std::string &key, const std::string &value, bool overwrite);
  // The value, or "".
  std::string get_entry(const std::string &key) const;
  bool remove_entry(const std::string &key);

  // Sends the snapshot redo logs to the datastore ("workingDir" and
  // "snapshot.redoNotWithParent"); in memory only.
  bool redirect_snapshot(const VMware_Login &login_info, const std::string &datastore_moid);
  // "workingDir", or "".
  std::string get_redirect_snapshot_url() const;
  // Every value under old_datastore (a directory; with or without its final
  // '/') is moved under the datastore's URL; in memory only.
  bool replace_datastore_path(const VMware_Login &login_info, const std::string &datastore_moid,
                              const std::string &old_datastore);

  // Writes the file back: a local file is replaced by rename, a remote one
  // uploaded. A failure leaves the file as it was.
  bool save();

private:
  std::string get_datastore_url(const VMware_Login &login_info, const std::string &datastore_moid);
  bool handle_line(const std::string &line);
  // Reads every line of path into lines; false when it cannot be read whole.
  static bool read_lines(const std::string &path, std::vector<std::string> &lines);
  bool write_entries(std::ostream &os) const;

  std::string vmx_path_;
  bool is_remote_ = false;
  std::unique_ptr<VMX_Transfer> transfer_;
  std::unordered_map<std::string, std::string> entries_;
  std::vector<std::string> order_; // keys of entries_, in file order
  std::vector<std::string> plain_texts_;
};

#endif
