#ifndef TESTS_RANDOM_CHAIN_ADMIN_SOAP_H
#define TESTS_RANDOM_CHAIN_ADMIN_SOAP_H

// What an administrator does to a machine's disks through the vSphere API,
// sent as plain SOAP so that the test does not lean on the module it checks:
// adding a thin disk of an exact size in bytes (a size that need not be a
// whole KiB) and growing a disk. Each waits for its reconfiguration task.

#include <cstdint>
#include <string>

class Vcsim_Process;

struct Admin_Disk
{
  std::string vm_moid;
  std::string datastore_moid;
  std::string file_name; // "[datastore] dir/name.vmdk"
  std::string uuid;      // the backing's uuid, "6000C29..."
  int key = -1;          // -1 for a new disk
  int controller_key = 0;
  int unit_number = 0;
  uint64_t capacity = 0; // bytes
};

class Admin_Soap
{
public:
  explicit Admin_Soap(const Vcsim_Process &sim);
  ~Admin_Soap();
  Admin_Soap(const Admin_Soap &) = delete;
  Admin_Soap &operator=(const Admin_Soap &) = delete;

  // A new thin disk file of disk.capacity bytes, as a host creates it.
  bool add_disk(const Admin_Disk &disk);
  // The disk (its key, controller, unit and file) made disk.capacity bytes.
  bool grow_disk(const Admin_Disk &disk);
  // Any device changes ("<deviceChange>..." elements) to the machine.
  bool reconfigure(const std::string &vm_moid, const std::string &device_change);
  // One SOAP operation (its body element) in the session; the answer.
  bool call(const std::string &operation, std::string &answer);
  // The task of the answer, waited for.
  bool wait_answer_task(const std::string &answer);
  const std::string &last_error() const { return last_error_; }

private:
  bool wait_task(const std::string &task);
  static std::string disk_device(const Admin_Disk &disk);

  void *curl_ = nullptr;
  std::string url_;
  std::string username_;
  std::string password_;
  bool logged_in_ = false;
  std::string last_error_;
};

#endif
