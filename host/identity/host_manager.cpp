/*
 * Keeps the host's identity in one process-wide object, filled from the settings file on first
 * use. Loading parses into local variables and hands them over in one locked step, so a file that
 * cannot be read changes nothing. Getters return copies under the same lock; two getter calls in a
 * row may still see values from before and after a change.
 */
#include "identity/host_manager.h"

#include "runtime/path_conf.h"
#include "runtime/secret_file.h"

#include <ace/Log_Msg.h>

#include <openssl/crypto.h>

#include <sstream>
#include <new>

Host_Manager *Host_Manager::instance()
{
  // The static's initializer runs once even when threads race here. A failed load still gives a
  // usable object with empty values; a failed allocation leaves the pointer null for good.
  static Host_Manager *const manager = [] {
    Host_Manager *m = new (std::nothrow) Host_Manager();
    if (m != nullptr)
      m->load();
    return m;
  }();
  return manager;
}

bool Host_Manager::load()
{
  Path_Conf const path("/etc/opt/quorvan/kestrum3/$COMPONENT", nullptr, false, "host.conf", 0750);
  if (!path.valid())
    return false;
  // The file holds the host's access key: one that others may read or write
  // is not taken.
  std::string text, error;
  if (!read_secret_file(path.str(), text, error))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read the host settings: %C.\n"), error.c_str()));
    return false;
  }
  std::istringstream in(text);
  // The stream has its own copy by now, so the buffer that held the keys is wiped before parsing
  // starts.
  OPENSSL_cleanse(&text[0], text.size());
  // A key missing from the file ends up empty, or false for on_backupd, replacing any earlier
  // value.
  std::string uuid, access_key, node_access_key;
  bool on_backupd = false;
  std::string line;
  while (std::getline(in, line))
  {
    // The first '=' splits, so a value may hold more of them: "access_key=ab=" gives "ab=". Blanks
    // are kept, and the last of repeated keys wins.
    size_t const eq = line.find('=');
    if (eq == std::string::npos)
      continue;
    std::string const key = line.substr(0, eq);
    std::string const value = line.substr(eq + 1);
    if (key == "uuid")
      uuid = value;
    else if (key == "access_key")
      access_key = value;
    else if (key == "node_access_key")
      node_access_key = value;
    else if (key == "on_backupd")
      on_backupd = value == "1";
  }
  set(uuid, access_key, node_access_key, on_backupd);
  return true;
}

std::string Host_Manager::uuid() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  return uuid_;
}

std::string Host_Manager::access_key() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  return access_key_;
}

std::string Host_Manager::node_access_key() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  return node_access_key_;
}

bool Host_Manager::on_backupd() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  return on_backupd_;
}

void Host_Manager::set(const std::string &uuid, const std::string &access_key, const std::string &node_access_key,
                       bool on_backupd)
{
  std::lock_guard<std::mutex> guard(mutex_);
  uuid_ = uuid;
  access_key_ = access_key;
  node_access_key_ = node_access_key;
  on_backupd_ = on_backupd;
}
