#ifndef VMWARE_COMMON_VMWARE_TLS_TRUST_H
#define VMWARE_COMMON_VMWARE_TLS_TRUST_H

#include <map>
#include <mutex>
#include <set>
#include <string>

// What the installation trusts when the module opens TLS to vCenter or ESXi:
// a certificate-authority bundle, and per endpoint an optional expected SHA-1
// thumbprint of the server certificate (as vSphere shows it, "AB:CD:..."). A
// pinned thumbprint replaces the authority and host-name checks for its endpoint.
//
// The settings are read from the installation file
// "/etc/opt/quorvan/kestrum3/vmware/tls_trust.conf" on first use, and read
// again whenever instance() finds the file changed: its authority bundle and
// its pins replace those it gave before (a file that then fails to read keeps
// the settings in force; a removed file gives the default bundle back).
// One setting per line:
//   ca_file <path of a PEM bundle>
//   thumbprint <host>[:<port>] <SHA-1 thumbprint>
// Blank lines and lines starting with '#' are skipped.
class VMware_TLS_Trust
{
public:
  static VMware_TLS_Trust *instance();
  static void close_instance();

  std::string ca_file() const;
  void ca_file(const std::string &path);

  // Port 0 pins the thumbprint for every port of the host.
  void expect_thumbprint(const std::string &host, unsigned port, const std::string &thumbprint);
  void forget_thumbprints();
  // The pinned thumbprint of host:port (normalised), or "" when none is.
  std::string expected_thumbprint(const std::string &host, unsigned port) const;

  // Reads a settings file over the settings in force; false (with a log
  // line, nothing changed) when it cannot be read or a line is malformed.
  bool load(const std::string &path);

  // Upper-case hex pairs joined by ':'; "" when the text is not 20 hex bytes.
  static std::string normalize_thumbprint(const std::string &text);
  // Changes whenever the file is replaced or rewritten; "" when it cannot be
  // looked at. Settings and bundles are read again when theirs changes.
  static std::string file_identity(const std::string &path);

  static const char *const DEFAULT_CA_FILE;
  static const char *const SETTINGS_FILE;

private:
  VMware_TLS_Trust();
  static std::string endpoint_key(const std::string &host, unsigned port);
  static bool parse(const std::string &path, std::string &ca_file,
                    std::map<std::string, std::string> &thumbprints);
  // Reads the installation file again when it is not the one last read.
  void follow_settings_file();

  mutable std::mutex mutex_;
  std::string ca_file_;
  std::map<std::string, std::string> thumbprints_;
  std::set<std::string> file_pins_; // the keys of thumbprints_ the installation file set
  // What identified the installation file when it was last looked at
  // (device, inode, size, modification time); "" when there was none.
  std::string settings_identity_;
};

#endif
