#ifndef BACKUP_SERVER_BACKUPD_ACCESS_KEYS_H
#define BACKUP_SERVER_BACKUPD_ACCESS_KEYS_H

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

// The server's access keys, from its key file: one key a line, alone (a key
// of the server's own clients: servants, management tools, the installer)
// or followed by blanks and a host uuid (the key of that host, with which
// its agent keeps the channel named by the uuid, and which is good for that
// channel only). Blank lines are skipped. The file is read again when it
// changed, so that a host added to it is known without a restart.
class Backupd_Access_Keys
{
public:
  explicit Backupd_Access_Keys(std::string path);

  // Reads the file; false, with the reason, when it cannot be read or holds
  // no key.
  bool load(std::string &error);
  const std::string &path() const { return path_; }

  // Whether key is one of the server's; host, when given, receives the uuid
  // of the host it belongs to ("" for a key of the server's own clients).
  // Every key is compared in full, in constant time, whatever matched.
  bool find(const std::string &key, std::string *host = nullptr);

private:
  typedef std::chrono::steady_clock Clock;

  bool read(std::map<std::string, std::string> &keys, std::string &error) const;
  // Reads the file again when it changed since the last reading; at most
  // once a second unless forced (a key not found).
  void refresh(bool force);
  bool lookup(const std::string &key, std::string *host) const;

  std::string path_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> keys_; // key -> host uuid or ""
  struct stat read_stat_ = {};
  Clock::time_point checked_;
};

#endif
