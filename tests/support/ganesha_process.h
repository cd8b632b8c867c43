#ifndef TESTS_SUPPORT_GANESHA_PROCESS_H
#define TESTS_SUPPORT_GANESHA_PROCESS_H

#include <sys/types.h>

#include <ios>
#include <map>
#include <string>
#include <vector>

// A real user-space NFS server (nfs-ganesha with its VFS back end) as a child
// process, on free loopback ports, exporting local directories. Its
// configuration, log, pid file and NFSv4 recovery records live in a directory
// of its own under the build tree. start() also starts the machine's rpcbind
// when none runs, since ganesha will not start without one; the server ends
// with this process however it ends.
//
// Each export is served over NFSv3 by its directory and over NFSv4 by a
// pseudo path equal to its directory, so one "host:/dir" names it either way.
class Ganesha_Process
{
public:
  struct Export
  {
    std::string path;
    // Client addresses allowed in; others are refused by the server.
    std::vector<std::string> clients = {"127.0.0.1"};
    bool readonly = false;
  };

  Ganesha_Process();
  ~Ganesha_Process();
  Ganesha_Process(const Ganesha_Process &) = delete;
  Ganesha_Process &operator=(const Ganesha_Process &) = delete;

  // Writes the configuration, starts the server and waits until it says it
  // serves (its programs registered); starts it again when it exits early.
  // False with last_error().
  bool start(const std::vector<Export> &exports);
  // Rewrites the configuration and makes the running server read it again
  // (SIGHUP): added exports appear, removed ones are refused.
  bool reload(const std::vector<Export> &exports);
  void stop();
  bool running() const { return pid_ > 0; }
  const std::string &last_error() const { return last_error_; }

  int nfs_port() const { return nfs_port_; }
  int mount_port() const { return mount_port_; }
  const std::string &directory() const { return dir_; }

  // Whether the export answers a listing over NFS now (libnfs' nfs-ls), as
  // version 3 or 4; waits up to seconds for it.
  bool wait_for_export(const std::string &path, int version = 3, int seconds = 20) const;

  // The ganesha configuration text of the exports on these ports.
  // ids: the export id of each export, in order.
  static std::string configuration(const std::vector<Export> &exports, const std::vector<int> &ids, int nfs_port,
                                   int mount_port, int nlm_port, const std::string &recovery_dir);

private:
  bool write_configuration(const std::vector<Export> &exports);
  enum class Launch
  {
    SERVING,
    EXITED,
    HUNG
  };
  pid_t spawn(const std::string &conf, const std::string &log, const std::string &pid_file);
  Launch wait_until_serving(const std::string &log, std::streamoff log_start, int seconds);
  static bool log_says_initialized(const std::string &log, std::streamoff log_start);

  // Export ids by directory: a reload must keep the id of an export that
  // stays, and give a new one to a new directory.
  int export_id(const std::string &path);

  std::map<std::string, int> export_ids_;
  pid_t pid_ = -1;
  int nfs_port_ = 0;
  int mount_port_ = 0;
  int nlm_port_ = 0;
  std::string dir_;
  std::string last_error_;
};

// Starts the machine's rpcbind unless one answers already. False when none
// runs afterwards.
bool ensure_rpcbind();

// The directory holding the mount and umount stand-ins (built from
// host/programs/nfs_mount_standin).
std::string nfs_mount_standin_dir();

// Makes this process and its children use the mount and umount stand-ins
// against the server: their directory first on PATH, the server's ports in
// NFS_STANDIN_NFS_PORT and NFS_STANDIN_MOUNT_PORT, and every command line
// they are given appended to log_file (when not empty).
void use_nfs_mount_standin(const Ganesha_Process &server, const std::string &log_file);

#endif
