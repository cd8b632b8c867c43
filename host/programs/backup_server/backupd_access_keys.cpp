/*
 * Answers whether an access key is known, and for which host, from a map parsed out of the key
 * file. A search refreshes the map if the file changed, then compares; a miss forces one more
 * refresh and a second search. Loading fills a map of its own and swaps it in when that succeeded,
 * so a bad file leaves the old keys in use. One mutex guards the map, the file state and the check
 * time; refresh releases it before load takes it.
 */
#include "backupd_access_keys.h"

#include "runtime/secret_file.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <sstream>

namespace
{
  // The inode shows a file replaced by a rename, the change time an edit that kept size and
  // modification time.
  bool same_file_state(const struct stat &a, const struct stat &b)
  {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }

  const std::chrono::seconds RECHECK_INTERVAL(1);
}

Backupd_Access_Keys::Backupd_Access_Keys(std::string path) : path_(std::move(path))
{
}

bool Backupd_Access_Keys::read(std::map<std::string, std::string> &keys, std::string &error) const
{
  // Whoever reads the file may pass the door; whoever writes it chooses
  // who passes.
  std::string text;
  if (!read_secret_file(path_, text, error))
    return false;
  std::istringstream in(text);
  OPENSSL_cleanse(&text[0], text.size());
  std::string line;
  while (std::getline(in, line))
  {
    std::istringstream fields(line);
    std::string key, host, extra;
    if (!(fields >> key))
      continue;
    fields >> host >> extra;
    if (!extra.empty())
    {
      std::fprintf(stderr, "backupd: a line of %s has more than a key and a host uuid; it is ignored\n",
                   path_.c_str());
      continue;
    }
    auto known = keys.find(key);
    // A key given to two hosts, or to a host and to the server's clients,
    // would let one act as the other: it is good for none.
    if (known != keys.end() && known->second != host)
    {
      std::fprintf(stderr, "backupd: a key of %s is given twice with different hosts; it is refused\n",
                   path_.c_str());
      // Fields split at blanks cannot hold a line break, so it marks a refused key: after "K a"
      // and "K b", a third line "K a" differs from the mark too, and K stays refused.
      known->second = "\n";
      continue;
    }
    keys[key] = host;
  }
  for (auto it = keys.begin(); it != keys.end();)
    it = it->second == "\n" ? keys.erase(it) : std::next(it);
  if (keys.empty())
    return error = "no access keys in " + path_, false;
  return true;
}

bool Backupd_Access_Keys::load(std::string &error)
{
  std::map<std::string, std::string> keys;
  // Taken before the reading, so that a change made in between shows as a difference at the next
  // refresh.
  struct stat st = {};
  ::stat(path_.c_str(), &st);
  if (!read(keys, error))
    return false;
  std::lock_guard<std::mutex> guard(mutex_);
  keys_.swap(keys);
  read_stat_ = st;
  checked_ = Clock::now();
  return true;
}

void Backupd_Access_Keys::refresh(bool force)
{
  {
    std::lock_guard<std::mutex> guard(mutex_);
    Clock::time_point const now = Clock::now();
    if (!force && now - checked_ < RECHECK_INTERVAL)
      return;
    checked_ = now;
    struct stat st = {};
    if (::stat(path_.c_str(), &st) != 0 || same_file_state(st, read_stat_))
      return;
  }
  // A failed load leaves read_stat_ as it was, so a later refresh still sees the difference and
  // tries again.
  std::string error;
  // A file being rewritten may be read half way: the keys known stay
  // until it reads whole.
  if (!load(error))
    std::fprintf(stderr, "backupd: the access keys stay as they were: %s\n", error.c_str());
}

bool Backupd_Access_Keys::lookup(const std::string &key, std::string *host) const
{
  std::lock_guard<std::mutex> guard(mutex_);
  bool found = false;
  for (const auto &candidate : keys_)
    if (candidate.first.size() == key.size() &&
        CRYPTO_memcmp(candidate.first.data(), key.data(), key.size()) == 0)
    {
      found = true;
      if (host != nullptr)
        *host = candidate.second;
    }
  return found && !key.empty();
}

bool Backupd_Access_Keys::find(const std::string &key, std::string *host)
{
  refresh(false);
  if (lookup(key, host))
    return true;
  // Force skips the one-second wait but not the comparison of file states: an unknown key costs a
  // stat, not a reading, while the file is unchanged.
  refresh(true);
  return lookup(key, host);
}
