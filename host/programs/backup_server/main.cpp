// The backup server as the module sees it: JSON-RPC "vmware.query", the
// resources REST path, the pool filesystem service and the pools' files
// (streamed), on loopback, with its records in SQLite.
//
//   kestrum-backup-server [--port N] [--db FILE] [--access-key-file FILE]
//                         [--allow-faults]
//
// Prints "listening on 127.0.0.1:PORT" once it accepts connections. The
// installation's password key and the access keys are settings under the
// install root (KESTRUM_INSTALL_ROOT moves it for tests).

#include "backupd_service.h"
#include "backupd_storage.h"
#include "backupd_store.h"
#include "http_server.h"

#include "runtime/install_root.h"
#include "runtime/password_cipher.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace
{
  const char DEFAULT_DB[] = "/var/opt/quorvan/kestrum3/backupd/backupd.db";
  const char DEFAULT_ACCESS_KEYS[] = "/etc/opt/quorvan/kestrum3/backupd/access_keys";
  const char POOLS_DIR[] = "/var/opt/quorvan/kestrum3/backupd/pools";

  int usage()
  {
    std::fprintf(stderr, "usage: kestrum-backup-server [--port N] [--db FILE] [--access-key-file FILE]"
                         " [--allow-faults]\n");
    return 2;
  }

  // One key per line; blank lines are skipped.
  bool read_access_keys(const std::string &path, std::set<std::string> &keys)
  {
    std::ifstream in(path);
    if (!in)
      return false;
    std::string line;
    while (std::getline(in, line))
    {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
      if (!line.empty())
        keys.insert(line);
    }
    return !keys.empty();
  }
}

int main(int argc, char *argv[])
{
  std::signal(SIGPIPE, SIG_IGN);
  long port = 0;
  std::string db_path = product_path(DEFAULT_DB);
  std::string keys_path = product_path(DEFAULT_ACCESS_KEYS);
  bool allow_faults = false;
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
    if (arg == "--port")
    {
      char *end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535)
        return usage();
    }
    else if (arg == "--db")
      db_path = argv[++i];
    else if (arg == "--access-key-file")
      keys_path = argv[++i];
    else
      return usage();
  }

  std::string password_key;
  if (!read_password_key(password_key))
  {
    std::fprintf(stderr, "kestrum-backup-server: no password key at %s\n", product_path(PASSWORD_KEY_PATH).c_str());
    return 1;
  }
  std::set<std::string> access_keys;
  if (!read_access_keys(keys_path, access_keys))
  {
    std::fprintf(stderr, "kestrum-backup-server: no access keys in %s\n", keys_path.c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(db_path).parent_path(), ec);
  Backupd_Store store;
  std::string error;
  if (!store.open(db_path, error))
  {
    std::fprintf(stderr, "kestrum-backup-server: cannot open %s: %s\n", db_path.c_str(), error.c_str());
    return 1;
  }
  Backupd_Service service(store, password_key, access_keys, product_path(POOLS_DIR));
  Backupd_Storage storage(store, access_keys, product_path(POOLS_DIR));
  service.allow_faults(allow_faults);
  Http_Server server([&service](const Http_Request &request, Http_Response &response) {
    service.handle(request, response);
  });
  storage.install(server.streaming());
  if (!server.listen(static_cast<uint16_t>(port)))
    return 1;
  service.storage_url("http://127.0.0.1:" + std::to_string(server.port()) + "/q4/storage");
  std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  server.run();
  return 1;
}
