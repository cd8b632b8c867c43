#ifndef HOST_RUNTIME_INSTALL_ROOT_H
#define HOST_RUNTIME_INSTALL_ROOT_H

#include <string>

// The product's paths ("/opt/quorvan/kestrum3/...", "/etc/opt/...", "/var/opt/...",
// "/var/cache/...") live under one root fixed when the host is built: empty in a
// production build. A test build lets a test point one process at another root
// through the environment variable KESTRUM_INSTALL_ROOT; a production build
// ignores that variable, so whoever starts a process cannot move its password
// key, its TLS trust settings or its VDDK directory.
const char *install_root();

// Prefixes an absolute product path with the install root.
std::string product_path(const std::string &path);

#endif
