#ifndef HOST_RUNTIME_INSTALL_ROOT_H
#define HOST_RUNTIME_INSTALL_ROOT_H

#include <string>

// The product's paths ("/opt/quorvan/kestrum3/...", "/etc/opt/...", "/var/opt/...",
// "/var/cache/...") live under one root fixed when the host is built: empty in a
// production build. A test may point one process at another root through the
// environment variable KESTRUM_INSTALL_ROOT.
const char *install_root();

// Prefixes an absolute product path with the install root.
std::string product_path(const std::string &path);

#endif
