/*
 * Keeps the certificate-authority bundle and the thumbprint pins in force, merged from a settings
 * file and from calls by the program. instance() makes the single object and, on each call,
 * compares the settings file's identity with the last one seen. A changed file is parsed into
 * local variables first and put in force only when all of it was read. Lookups return copies taken
 * under the object's mutex, so callers hold no reference into settings that may change.
 */
#include "vmware/common/vmware_tls_trust.h"

#include "runtime/install_root.h"

#include <ace/Log_Msg.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

const char *const VMware_TLS_Trust::DEFAULT_CA_FILE = "/etc/ssl/certs/ca-certificates.crt";
const char *const VMware_TLS_Trust::SETTINGS_FILE = "/etc/opt/quorvan/kestrum3/vmware/tls_trust.conf";

namespace
{
VMware_TLS_Trust *the_trust = nullptr;

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 literal.
void split_endpoint(const std::string &text, std::string &host, unsigned &port)
{
  // "esx1:443" gives host esx1 and port 443; "[fe80::1]:443" gives fe80::1 and 443. A bare
  // "fe80::1" has more than one colon, so it stays whole with port 0, which stands for every port.
  host = text;
  port = 0;
  size_t colon = std::string::npos;
  if (!text.empty() && text[0] == '[')
  {
    size_t close = text.find(']');
    host = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':')
      colon = close + 1;
  }
  else if (text.find(':') != std::string::npos && text.find(':') == text.rfind(':'))
  {
    colon = text.find(':');
    host = text.substr(0, colon);
  }
  if (colon != std::string::npos)
    port = static_cast<unsigned>(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
}

// Guards the_trust and is held while the settings file is followed, so two threads never follow it
// at once. It is taken before the object's mutex_; taking them the other way round could deadlock.
std::mutex the_trust_mutex;
}

std::string VMware_TLS_Trust::file_identity(const std::string &path)
{
  // stat follows symbolic links, so pointing a link at another file changes the identity too.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return std::string();
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

VMware_TLS_Trust *VMware_TLS_Trust::instance()
{
  std::lock_guard<std::mutex> guard(the_trust_mutex);
  if (the_trust == nullptr)
  {
    the_trust = new (std::nothrow) VMware_TLS_Trust();
    if (the_trust == nullptr)
      return nullptr;
  }
  // A long-running process (the agent) follows the installation's changes
  // without a restart; looking costs one stat.
  the_trust->follow_settings_file();
  return the_trust;
}

void VMware_TLS_Trust::follow_settings_file()
{
  std::string const settings = product_path(SETTINGS_FILE);
  std::string const identity = file_identity(settings);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A new object has an empty identity, so with no settings file it returns here and keeps the
    // constructor's default bundle.
    if (identity == settings_identity_)
      return;
    // Recorded before parsing, so a malformed file is reported once and not on every instance()
    // call; it is tried again when it next changes.
    settings_identity_ = identity;
  }
  // A changed file without a ca_file line brings back the default, also over a path set through
  // ca_file().
  std::string ca_file = DEFAULT_CA_FILE;
  std::map<std::string, std::string> thumbprints;
  if (!identity.empty() && !parse(settings, ca_file, thumbprints))
    return;
  std::lock_guard<std::mutex> guard(mutex_);
  ca_file_ = ca_file;
  // The pins the file no longer holds go; those set by the program itself
  // (tests, tools) stay.
  for (const std::string &key : file_pins_)
    thumbprints_.erase(key);
  file_pins_.clear();
  for (const auto &pinned : thumbprints)
  {
    // A file pin replaces one the program set for the same key and from then on counts as the
    // file's: it goes when the file drops it.
    thumbprints_[pinned.first] = pinned.second;
    file_pins_.insert(pinned.first);
  }
}

void VMware_TLS_Trust::close_instance()
{
  // Pointers from earlier instance() calls dangle after this, so no thread may still be using one.
  // The next instance() call starts afresh from the settings file, without pins set by the
  // program.
  std::lock_guard<std::mutex> guard(the_trust_mutex);
  delete the_trust;
  the_trust = nullptr;
}

VMware_TLS_Trust::VMware_TLS_Trust() : ca_file_(DEFAULT_CA_FILE) {}

std::string VMware_TLS_Trust::ca_file() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  return ca_file_;
}

void VMware_TLS_Trust::ca_file(const std::string &path)
{
  std::lock_guard<std::mutex> guard(mutex_);
  ca_file_ = path;
}

std::string VMware_TLS_Trust::endpoint_key(const std::string &host, unsigned port)
{
  // Storing and looking up both use this key, so the case of a host name does not matter: "ESX1"
  // with port 443 becomes "esx1:443", with port 0 "esx1:0".
  std::string key;
  for (char c : host)
    key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key + ":" + std::to_string(port);
}

void VMware_TLS_Trust::expect_thumbprint(const std::string &host, unsigned port,
                                         const std::string &thumbprint)
{
  std::lock_guard<std::mutex> guard(mutex_);
  thumbprints_[endpoint_key(host, port)] = normalize_thumbprint(thumbprint);
}

void VMware_TLS_Trust::forget_thumbprints()
{
  std::lock_guard<std::mutex> guard(mutex_);
  thumbprints_.clear();
}

std::string VMware_TLS_Trust::expected_thumbprint(const std::string &host, unsigned port) const
{
  std::lock_guard<std::mutex> guard(mutex_);
  // A pin for the exact port wins over the host-wide one. With pins on "esx1" and "esx1:8443",
  // port 8443 gets its own and port 443 the host-wide one.
  auto exact = thumbprints_.find(endpoint_key(host, port));
  if (exact != thumbprints_.end())
    return exact->second;
  auto any_port = thumbprints_.find(endpoint_key(host, 0));
  return any_port != thumbprints_.end() ? any_port->second : std::string();
}

std::string VMware_TLS_Trust::normalize_thumbprint(const std::string &text)
{
  std::string hex;
  for (char c : text)
  {
    if (c == ':' || c == ' ')
      continue;
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return std::string();
    hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // A SHA-1 digest is 20 bytes, hence 40 digits; the result has 59 characters with its 19 colons.
  // A 64-digit SHA-256 thumbprint is refused.
  if (hex.size() != 40)
    return std::string();
  std::string pairs;
  for (size_t i = 0; i < hex.size(); i += 2)
  {
    if (i > 0)
      pairs += ':';
    pairs += hex.substr(i, 2);
  }
  return pairs;
}

bool VMware_TLS_Trust::load(const std::string &path)
{
  std::string ca_file;
  std::map<std::string, std::string> thumbprints;
  if (!parse(path, ca_file, thumbprints))
    return false;
  // This adds to the settings and removes nothing. The pins are not entered in file_pins_, so
  // dropping pins from the installation file does not by itself remove them.
  std::lock_guard<std::mutex> guard(mutex_);
  if (!ca_file.empty())
    ca_file_ = ca_file;
  for (const auto &pinned : thumbprints)
    thumbprints_[pinned.first] = pinned.second;
  return true;
}

bool VMware_TLS_Trust::parse(const std::string &path, std::string &ca_file,
                             std::map<std::string, std::string> &thumbprints)
{
  // The outputs may be partly filled when this fails, so callers use them only after true. For a
  // repeated setting the last line wins.
  std::ifstream in(path);
  if (!in)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open the TLS trust settings %C\n"), path.c_str()));
    return false;
  }
  std::string line;
  unsigned number = 0;
  while (std::getline(in, line))
  {
    ++number;
    std::istringstream words(line);
    std::string keyword;
    if (!(words >> keyword) || keyword[0] == '#')
      continue;
    // Words end at white space, so a bundle path must hold none, and a thumbprint here needs
    // colons or nothing between its pairs.
    std::string first, second;
    words >> first >> second;
    if (keyword == "ca_file" && !first.empty())
    {
      ca_file = first;
      continue;
    }
    if (keyword == "thumbprint" && !second.empty() && !normalize_thumbprint(second).empty())
    {
      std::string host;
      unsigned port = 0;
      split_endpoint(first, host, port);
      thumbprints[endpoint_key(host, port)] = normalize_thumbprint(second);
      continue;
    }
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read line %u of the TLS trust settings %C\n"),
               number, path.c_str()));
    return false;
  }
  return true;
}
