/*
 * Lays out what servants find when they start: a link to the VDDK releases and a trust file under
 * the server's root, and an environment variable that names the connection parameters. All of it
 * has to be in place before a servant is started, since a child receives its environment at that
 * moment.
 */
#include "support/servant_root.h"

#include "support/backup_server_process.h"
#include "support/vcsim_process.h"

#include "vmware/common/utils.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

void prepare_servant_root(const Backup_Server_Process &server, const std::string &vddk_install_root,
                          const Vcsim_Process &sim)
{
  std::string const root = server.root();
  std::filesystem::create_directories(root + "/opt/quorvan/kestrum3");
  std::error_code ec;
  // The parent directory has to exist by now. With an error_code, a link left by an earlier call
  // does not throw.
  std::filesystem::create_directory_symlink(vddk_install_root + "/opt/quorvan/kestrum3/vddk",
                                            root + "/opt/quorvan/kestrum3/vddk", ec);
  pin_simulator_certificate(server, sim);
}

void pin_simulator_certificate(const Backup_Server_Process &server, const Vcsim_Process &sim)
{
  std::string const dir = server.root() + "/etc/opt/quorvan/kestrum3/vmware";
  std::filesystem::create_directories(dir);
  // Opening truncates the file, so a later call replaces the earlier pin instead of adding a
  // second.
  std::ofstream(dir + "/tls_trust.conf") << "thumbprint " << sim.host() << ":" << sim.port() << " "
                                         << sim.thumbprint() << "\n";
}

bool use_vddk_connect_params(const std::string &path)
{
  if (!prepare_vddk_params(path.c_str(), 0, 0))
    return false;
  ::setenv("VDDK_CONNECT_PARAMS", path.c_str(), 1);
  return true;
}

std::string servant_service_line(const std::string &method, const std::string &library, const std::string &factory)
{
  // Method "m", library "lib" and factory "_make_X" give: dynamic m JSON_RPC_Handler *
  // lib:_make_X() ""
  return "dynamic " + method + " JSON_RPC_Handler * " + library + ":" + factory + "() \"\"\n";
}
