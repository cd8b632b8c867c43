// The backup server as the module sees it: JSON-RPC "vmware.query", the
// resources REST path, the pool filesystem service and the pools' files
// (streamed), on loopback, with its records in SQLite.
//
//   kestrum-backup-server [--port N] [--db FILE] [--access-key-file FILE]
//                         [--storage-url URL]
//                         [--allow-faults] [--workers N] [--queue N]
//                         [--connections N] [--idle-seconds N]
//                         [--sweep-seconds N] [--stale-upload-seconds N]
//                         [--orphan-seconds N]
//
// Prints "listening on 127.0.0.1:PORT" once it accepts connections. The
// installation's password key and the access keys are settings under the
// install root (KESTRUM_INSTALL_ROOT moves it for tests). --workers,
// --queue, --connections and --idle-seconds set the HTTP limits
// (Http_Limits). --sweep-seconds, --stale-upload-seconds and
// --orphan-seconds set how often the pools are swept and how long a partial
// upload nobody writes and a file no backup set names stay
// (Backupd_Pool_Sweep::Times). SIGTERM or SIGINT stops it: the requests being served end,
// ganesha stops and its state directory goes; it then exits with 0.
//
// --storage-url is where clients reach the pools' files when that is not the
// server's own address (a test bed's relay in front of it carries them); by
// default "http://127.0.0.1:PORT/q4/storage".

#include "backupd_pool_sweep.h"
#include "backupd_service.h"
#include "backupd_storage.h"
#include "backupd_store.h"
#include "http_server.h"

#include "runtime/core_dumps.h"
#include "runtime/install_root.h"
#include "runtime/password_cipher.h"
#include "runtime/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <string>
#include <thread>

namespace
{
  const char DEFAULT_DB[] = "/var/opt/quorvan/kestrum3/backupd/backupd.db";
  const char DEFAULT_ACCESS_KEYS[] = "/etc/opt/quorvan/kestrum3/backupd/access_keys";
  const char POOLS_DIR[] = "/var/opt/quorvan/kestrum3/backupd/pools";

  // The requests being served get this long to end at a stop.
  const std::chrono::seconds STOP_WAIT(20);
  // Descriptors kept aside from the connections' share for the server's
  // own files, databases and children.
  const rlim_t RESERVED_DESCRIPTORS = 128;
  // The longest sweep time an option takes: 30 days.
  const long MAX_SWEEP_SECONDS = 30L * 24 * 3600;

  int usage()
  {
    std::fprintf(stderr, "usage: kestrum-backup-server [--port N] [--db FILE] [--access-key-file FILE]"
                         " [--allow-faults] [--workers N] [--queue N] [--connections N] [--idle-seconds N]"
                         " [--sweep-seconds N] [--stale-upload-seconds N] [--orphan-seconds N]\n");
    return 2;
  }

  bool parse_number(const char *text, long min, long max, long &out)
  {
    char *end = nullptr;
    errno = 0;
    out = std::strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && errno == 0 && out >= min && out <= max;
  }

  // The stop signals are taken by sigwait on a thread of their own. They
  // are blocked before any thread starts, so no other thread takes them (a
  // handler run on a worker could be held back indefinitely, by a sanitizer's
  // deferred delivery for one); the programs the server starts get an empty
  // mask back between fork and exec.
  bool block_stop_signals()
  {
    sigset_t const set = stop_signals();
    return ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
  }

  // The database holds the endpoints' (enciphered) passwords and what
  // every client did: only the server's user reads it. SQLite gives its
  // journal files the database's mode; files of an older installation are
  // narrowed too.
  bool make_owner_only(const std::string &db_path)
  {
    int const fd = ::open(db_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
      return false;
    bool const narrowed = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    for (const char *suffix : {"-wal", "-shm", "-journal"})
    {
      std::string const side = db_path + suffix;
      struct stat st;
      if (::lstat(side.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::chmod(side.c_str(), 0600) != 0)
        return false;
    }
    return narrowed;
  }

  // Connections take what the descriptor limit allows, less the reserve.
  void fit_connections(Http_Limits &limits)
  {
    struct rlimit files;
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
      return;
    if (files.rlim_cur < files.rlim_max)
    {
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
      ::getrlimit(RLIMIT_NOFILE, &files);
    }
    rlim_t const usable = files.rlim_cur > 2 * RESERVED_DESCRIPTORS ? files.rlim_cur - RESERVED_DESCRIPTORS
                                                                    : files.rlim_cur / 2;
    if (limits.connections > usable)
    {
      std::fprintf(stderr, "kestrum-backup-server: %zu connections at most: the descriptor limit is %llu\n",
                   static_cast<size_t>(usable), static_cast<unsigned long long>(files.rlim_cur));
      limits.connections = static_cast<size_t>(usable);
    }
  }

  // The state directories of ganesha of servers that have ended without
  // removing theirs (killed).
  void remove_stale_nfs_state()
  {
    std::filesystem::path const own = Backupd_Service::nfs_state_dir();
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(own.parent_path(), ec))
    {
      long pid = 0;
      if (!parse_number(entry.path().filename().c_str(), 1, 1L << 30, pid) || entry.path() == own)
        continue;
      if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        std::filesystem::remove_all(entry.path(), ec);
    }
  }
}

int main(int argc, char *argv[])
{
  // The server deciphers nothing, but its memory holds the access keys and
  // the passwords of resources as they are registered.
  disable_core_dumps();
  std::signal(SIGPIPE, SIG_IGN);
  if (!block_stop_signals())
  {
    std::fprintf(stderr, "kestrum-backup-server: cannot take the stop signals: %s\n", std::strerror(errno));
    return 1;
  }
  long port = 0;
  std::string db_path = product_path(DEFAULT_DB);
  std::string keys_path = product_path(DEFAULT_ACCESS_KEYS);
  std::string storage_url;
  bool allow_faults = false;
  Http_Limits limits;
  Backupd_Pool_Sweep::Times sweep_times;
  for (int i = 1; i < argc; ++i)
  {
    std::string const arg = argv[i];
    if (arg == "--allow-faults")
    {
      allow_faults = true;
      continue;
    }
    if (i + 1 >= argc)
      return usage();
    long number = 0;
    if (arg == "--port")
    {
      if (!parse_number(argv[++i], 0, 65535, port))
        return usage();
    }
    else if (arg == "--db")
      db_path = argv[++i];
    else if (arg == "--access-key-file")
      keys_path = argv[++i];
    else if (arg == "--storage-url")
    {
      storage_url = argv[++i];
      if (storage_url.compare(0, 7, "http://") != 0)
        return usage();
    }
    else if (arg == "--workers" || arg == "--queue" || arg == "--connections" || arg == "--idle-seconds")
    {
      if (!parse_number(argv[++i], 1, 100000, number))
        return usage();
      if (arg == "--workers")
        limits.workers = static_cast<size_t>(number);
      else if (arg == "--queue")
        limits.queue = static_cast<size_t>(number);
      else if (arg == "--connections")
        limits.connections = static_cast<size_t>(number);
      else
        limits.idle = std::chrono::seconds(number);
    }
    else if (arg == "--sweep-seconds" || arg == "--stale-upload-seconds" || arg == "--orphan-seconds")
    {
      if (!parse_number(argv[++i], 1, MAX_SWEEP_SECONDS, number))
        return usage();
      std::chrono::seconds &setting = arg == "--sweep-seconds"          ? sweep_times.interval
                                      : arg == "--stale-upload-seconds" ? sweep_times.stale_upload
                                                                        : sweep_times.orphan;
      setting = std::chrono::seconds(number);
    }
    else
      return usage();
  }

  std::string password_key;
  if (!read_password_key(password_key))
  {
    std::fprintf(stderr, "kestrum-backup-server: no password key at %s\n", product_path(PASSWORD_KEY_PATH).c_str());
    return 1;
  }
  Backupd_Access_Keys access_keys(keys_path);
  std::string error;
  if (!access_keys.load(error))
  {
    std::fprintf(stderr, "kestrum-backup-server: %s\n", error.c_str());
    return 1;
  }
  fit_connections(limits);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(db_path).parent_path(), ec);
  if (!make_owner_only(db_path))
  {
    std::fprintf(stderr, "kestrum-backup-server: cannot make %s owner-only: %s\n", db_path.c_str(),
                 std::strerror(errno));
    return 1;
  }
  Backupd_Store store;
  if (!store.open(db_path, error))
  {
    std::fprintf(stderr, "kestrum-backup-server: cannot open %s: %s\n", db_path.c_str(), error.c_str());
    return 1;
  }
  remove_stale_nfs_state();
  int exit_code = 0;
  {
    Backupd_Service service(store, password_key, access_keys, product_path(POOLS_DIR));
    Backupd_Storage storage(store, access_keys, product_path(POOLS_DIR));
    // No connection writes yet: a partial upload nobody else holds is one a
    // killed server left.
    Backupd_Pool_Sweep sweep(store, product_path(POOLS_DIR), sweep_times);
    sweep.remove_dead_uploads();
    service.allow_faults(allow_faults);
    Http_Server server(
      [&service](const Http_Request &request, Http_Response &response) { service.handle(request, response); },
      limits);
    server.require_key([&access_keys](const std::string &key) { return access_keys.find(key); });
    server.body_limit(&Backupd_Service::body_limit);
    storage.install(server.streaming());
    if (!server.listen(static_cast<uint16_t>(port)))
      return 1;
    service.storage_url(storage_url.empty() ? "http://127.0.0.1:" + std::to_string(server.port()) + "/q4/storage"
                                            : storage_url);
    // Every thread of the server runs before it says it listens.
    sweep.start();
    std::atomic<bool> signalled(false);
    std::atomic<bool> ended(false);
    std::thread stopper([&server, &signalled, &ended] {
      sigset_t const set = stop_signals();
      int signal = 0;
      while (::sigwait(&set, &signal) != 0)
        ;
      if (ended)
        return;
      signalled = true;
      server.stop_accepting();
    });
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    server.run();
    // A signal has stopped the server before run() returns; else the
    // listening socket failed, and the stopper is woken and ended here.
    bool const by_signal = signalled;
    ended = true;
    ::pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    if (!by_signal)
    {
      std::fprintf(stderr, "kestrum-backup-server: the listening socket failed\n");
      exit_code = 1;
    }
    std::fprintf(stderr, "kestrum-backup-server: stopping\n");
    if (!server.stop(STOP_WAIT))
    {
      // Requests still use the service: it cannot go. ganesha ends with
      // the process (it is bound to the thread that started it).
      std::filesystem::remove_all(Backupd_Service::nfs_state_dir(), ec);
      std::fflush(nullptr);
      ::_exit(0);
    }
  }
  // ganesha stopped with the service.
  std::filesystem::remove_all(Backupd_Service::nfs_state_dir(), ec);
  return exit_code;
}
