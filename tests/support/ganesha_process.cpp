#include "support/ganesha_process.h"

#include "support/child_process.h"
#include "support/free_port.h"

#include "runtime/subprocess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace
{
  std::atomic<int> instances(0);

  // A completed TCP connect is the whole test; nothing is sent, and the connection is closed at
  // once.
  bool port_answers(int port)
  {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool const answered = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return answered;
  }

  // True only if the command could be run and also exited with 0.
  bool run_quietly(const std::vector<std::string> &args)
  {
    int status = 0;
    return subprocess(args, status) && subprocess_exit_code(status) == 0;
  }

  std::string joined(const std::vector<std::string> &items)
  {
    std::string text;
    for (const std::string &item : items)
      text += (text.empty() ? "" : ", ") + item;
    return text;
  }
}

bool ensure_rpcbind()
{
  const int RPCBIND_PORT = 111;
  if (port_answers(RPCBIND_PORT))
    return true;
  // rpcbind -w puts itself in the background once it listens.
  run_quietly({"rpcbind", "-w"});
  // The result of the command above is ignored, since a parallel test may have started rpcbind
  // first; only the port decides. The wait lasts about 5 seconds.
  for (int i = 0; i < 50; ++i)
  {
    if (port_answers(RPCBIND_PORT))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string nfs_mount_standin_dir()
{
  return std::string(TEST_BINARY_DIR) + "/bin/nfs_mount_standin";
}

void use_nfs_mount_standin(const Ganesha_Process &server, const std::string &log_file)
{
  const char *path = std::getenv("PATH");
  std::string const search = nfs_mount_standin_dir() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  setenv("PATH", search.c_str(), 1);
  setenv("NFS_STANDIN_NFS_PORT", std::to_string(server.nfs_port()).c_str(), 1);
  setenv("NFS_STANDIN_MOUNT_PORT", std::to_string(server.mount_port()).c_str(), 1);
  // Clears a log file set by an earlier call, which would otherwise go on being written.
  if (log_file.empty())
    unsetenv("NFS_STANDIN_LOG");
  else
    setenv("NFS_STANDIN_LOG", log_file.c_str(), 1);
}

Ganesha_Process::Ganesha_Process()
{
  dir_ = std::string(TEST_BINARY_DIR) + "/ganesha/" + std::to_string(getpid()) + "_" + std::to_string(instances++);
}

Ganesha_Process::~Ganesha_Process()
{
  stop();
  run_quietly({"rm", "-rf", "--", dir_});
}

std::string Ganesha_Process::configuration(const std::vector<Export> &exports, const std::vector<int> &ids,
                                           int nfs_port, int mount_port, int nlm_port,
                                           const std::string &recovery_dir)
{
  std::ostringstream conf;
  conf << "NFS_CORE_PARAM {\n"
       << "  Protocols = 3, 4;\n"
       << "  NFS_Port = " << nfs_port << ";\n"
       << "  MNT_Port = " << mount_port << ";\n"
       << "  NLM_Port = " << nlm_port << ";\n"
       << "  Enable_NLM = false;\n"
       << "  Enable_RQUOTA = false;\n"
       // The tests speak TCP only; every program registered with the one
       // rpcbind is one more that two servers starting together fight over.
       << "  Enable_UDP = false;\n"
       << "  Bind_addr = 127.0.0.1;\n"
       << "}\n"
       << "NFSV4 { Graceless = true; RecoveryRoot = " << recovery_dir << "; }\n"
       << "NFS_KRB5 { Active_krb5 = false; }\n";
  // Exports and ids are paired by position; an export without an id is left out.
  for (size_t i = 0; i < exports.size() && i < ids.size(); ++i)
  {
    const Export &e = exports[i];
    // Access is NONE for everyone by default, and the CLIENT block opens the export to the listed
    // addresses alone. Pseudo repeats Path so that NFSv4 clients use the same name as NFSv3 ones.
    conf << "EXPORT {\n"
         << "  Export_Id = " << ids[i] << ";\n"
         << "  Path = " << e.path << ";\n"
         << "  Pseudo = " << e.path << ";\n"
         << "  Access_Type = NONE;\n"
         << "  Squash = no_root_squash;\n"
         << "  Protocols = 3, 4;\n"
         << "  Transports = TCP;\n"
         << "  CLIENT { Clients = " << joined(e.clients) << "; Access_Type = " << (e.readonly ? "RO" : "RW")
         << "; }\n"
         << "  FSAL { Name = VFS; }\n"
         << "}\n";
  }
  return conf.str();
}

int Ganesha_Process::export_id(const std::string &path)
{
  auto found = export_ids_.find(path);
  if (found != export_ids_.end())
    return found->second;
  // Ids start at 1 and entries are never removed, so size + 1 is always unused. If /a got 1 and /b
  // got 2, a reload with only /b keeps 2, and a later /c gets 3.
  int const id = static_cast<int>(export_ids_.size()) + 1;
  export_ids_[path] = id;
  return id;
}

bool Ganesha_Process::write_configuration(const std::vector<Export> &exports)
{
  std::vector<int> ids;
  for (const Export &e : exports)
    ids.push_back(export_id(e.path));
  std::ofstream out(dir_ + "/ganesha.conf", std::ios::trunc);
  out << configuration(exports, ids, nfs_port_, mount_port_, nlm_port_, dir_ + "/recovery");
  // Closed before the check because buffered text may reach the disk only now, and a failure then
  // shows in the stream's state.
  out.close();
  if (!out)
  {
    last_error_ = "cannot write " + dir_ + "/ganesha.conf";
    return false;
  }
  return true;
}

Ganesha_Process::Launch Ganesha_Process::wait_until_serving(const std::string &log, std::streamoff log_start,
                                                          int seconds)
{
  // Ten rounds a second: the 30 seconds start() passes make 300 rounds.
  for (int i = 0; i < seconds * 10; ++i)
  {
    // The ports answer before the programs are registered with rpcbind; a
    // server that loses that registration to another one starting at the
    // same moment exits after its ports answered.
    if (log_says_initialized(log, log_start))
      return Launch::SERVING;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_)
    {
      // The child has been reaped, so its number may be reused; forgetting it keeps stop() from
      // signalling a stranger.
      pid_ = -1;
      return Launch::EXITED;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Launch::HUNG;
}

bool Ganesha_Process::log_says_initialized(const std::string &log, std::streamoff log_start)
{
  std::ifstream in(log);
  // Skips what earlier attempts wrote to the same log, whose success line would be mistaken for
  // this one's. A log that does not exist yet fails here, and the caller asks again.
  if (!in.seekg(log_start))
    return false;
  std::string line;
  while (std::getline(in, line))
    if (line.find("NFS SERVER INITIALIZED") != std::string::npos)
      return true;
  return false;
}

pid_t Ganesha_Process::spawn(const std::string &conf, const std::string &log, const std::string &pid_file)
{
  pid_t const parent = getpid();
  pid_t const child = fork();
  if (child == 0)
  {
    become_test_child(parent);
    // -F keeps ganesha in the foreground, so the forked pid stays the server's own, the one that
    // is later signalled and waited for.
    std::vector<const char *> args = {"ganesha.nfsd", "-F", "-f", conf.c_str(), "-L", log.c_str(),
                                      "-p", pid_file.c_str(), "-N", "NIV_EVENT", nullptr};
    execvp(args[0], const_cast<char *const *>(args.data()));
    _exit(127);
  }
  return child;
}

bool Ganesha_Process::start(const std::vector<Export> &exports)
{
  // With a server already running the given exports are not looked at; reload() is the way to
  // change them.
  if (pid_ > 0)
    return true;
  if (!ensure_rpcbind())
  {
    last_error_ = "rpcbind does not run";
    return false;
  }
  if (!run_quietly({"mkdir", "-p", "--", dir_ + "/recovery"}))
  {
    last_error_ = "cannot make " + dir_;
    return false;
  }
  std::string const conf = dir_ + "/ganesha.conf";
  std::string const log = dir_ + "/ganesha.log";
  std::string const pid_file = dir_ + "/ganesha.pid";
  // Servers of other tests start beside this one: one that loses the
  // rpcbind registration (or a port) to another exits early, and a later
  // attempt, on fresh ports, finds the registration free.
  const int ATTEMPTS = 6;
  for (int attempt = 1; attempt <= ATTEMPTS; ++attempt)
  {
    // Picked anew for each attempt, so the configuration, which contains them, is written again
    // too.
    nfs_port_ = free_loopback_port();
    mount_port_ = free_loopback_port();
    nlm_port_ = free_loopback_port();
    if (nfs_port_ == 0 || mount_port_ == 0 || nlm_port_ == 0 || !write_configuration(exports))
    {
      if (last_error_.empty())
        last_error_ = "no free port";
      return false;
    }
    std::error_code ignored;
    // Measured before the spawn, so that everything this attempt logs lies after it.
    std::streamoff const log_start = static_cast<std::streamoff>(std::filesystem::exists(log, ignored)
                                                                   ? std::filesystem::file_size(log, ignored)
                                                                   : 0);
    pid_ = spawn(conf, log, pid_file);
    if (pid_ < 0)
    {
      last_error_ = "fork failed";
      return false;
    }
    Launch const launch = wait_until_serving(log, log_start, 30);
    if (launch == Launch::SERVING)
      return true;
    // A server that neither serves nor exits is not retried; stop() below ends it. After an early
    // exit pid_ is already -1, and that stop() does nothing.
    if (launch == Launch::HUNG)
      break;
    // The pause grows with each attempt: the first waits 100 to 299 ms, the third 300 to 499 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt + std::rand() % 200));
  }
  last_error_ = "ganesha did not start; see " + log;
  stop();
  return false;
}

bool Ganesha_Process::reload(const std::vector<Export> &exports)
{
  if (pid_ <= 0)
  {
    last_error_ = "ganesha does not run";
    return false;
  }
  // The signal goes out only once the new file is complete. True means it was sent, not that the
  // exports have changed yet; wait_for_export() can tell when an added one answers.
  return write_configuration(exports) && ::kill(pid_, SIGHUP) == 0;
}

void Ganesha_Process::stop()
{
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Allows about 10 seconds for an orderly end before SIGKILL. After that the wait may block,
  // since the signal cannot be ignored.
  for (int i = 0; i < 100; ++i)
  {
    if (::waitpid(pid_, &status, WNOHANG) == pid_)
    {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool Ganesha_Process::wait_for_export(const std::string &path, int version, int seconds) const
{
  std::string url = "nfs://127.0.0.1" + path + "?nfsport=" + std::to_string(nfs_port_);
  url += version == 4 ? "&version=4" : "&mountport=" + std::to_string(mount_port_);
  // Four tries a second, so 20 seconds make 80 tries; the time nfs-ls itself takes comes on top.
  for (int i = 0; i < seconds * 4; ++i)
  {
    if (run_quietly({"nfs-ls", url}))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}
