#ifndef TESTS_SUPPORT_SERVANT_ROOT_H
#define TESTS_SUPPORT_SERVANT_ROOT_H

// What servant processes started by a test or a benchmark find of an
// installation: they live under the backup server stand-in's install root,
// which gets the build's VDDK releases and the simulator's pinned
// certificate, and they read the VDDK connection parameters named by the
// environment.

#include <string>

class Backup_Server_Process;
class Vcsim_Process;

// Pins the simulator's certificate in the root's "tls_trust.conf", as an
// installation pins its vCenter's.
void pin_simulator_certificate(const Backup_Server_Process &server, const Vcsim_Process &sim);

// The build's VDDK releases (from vddk_install_root, the build's install
// root) and the pinned certificate.
void prepare_servant_root(const Backup_Server_Process &server, const std::string &vddk_install_root,
                          const Vcsim_Process &sim);

// Writes the connection parameters at path and names them to the servants
// started afterwards; false when the file cannot be written.
bool use_vddk_connect_params(const std::string &path);

// The service configuration line serving method with the module's handler
// made by factory (a function of library).
std::string servant_service_line(const std::string &method, const std::string &library, const std::string &factory);

#endif
