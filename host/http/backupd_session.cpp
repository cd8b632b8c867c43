/*
 * Creates an HTTP session to the backup server and, for TLS, first loads the CA certificates to
 * trust. A CA file named by the caller wins over the installed one, which in turn wins over the
 * system's bundle.
 */
#include "http/backupd_session.h"

#include "http/http_tls_context.h"
#include "runtime/install_root.h"

#include <ace/Log_Msg.h>

#include <unistd.h>

#include <new>

namespace
{
  const char BACKUPD_CA_FILE[] = "/etc/opt/quorvan/kestrum3/backupd/ca.pem";
  const char SYSTEM_CA_FILE[] = "/etc/ssl/certs/ca-certificates.crt";
}

std::string backupd_ca_file()
{
  std::string const installed = product_path(BACKUPD_CA_FILE);
  // An installed file that exists but cannot be read counts as missing, so the system's bundle is
  // used then too.
  return ::access(installed.c_str(), R_OK) == 0 ? installed : SYSTEM_CA_FILE;
}

HTTP_Session_var make_backupd_session(const std::string &host, uint16_t port, bool ssl, unsigned int timeout_seconds,
                                      const std::string &ca)
{
  HTTP_TLS_Context *context = nullptr;
  if (ssl)
  {
    std::string const ca_file = ca.empty() ? backupd_ca_file() : ca;
    context = new (std::nothrow) HTTP_TLS_Context();
    if (context == nullptr || !context->load_trusted_ca(ca_file.c_str()))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to load the certificates %C for the backup server\n"), ca_file.c_str()));
      // context is null here when the allocation failed; deleting null does nothing.
      delete context;
      return HTTP_Session_var();
    }
  }
  return HTTP_Session_Factory::create(host.c_str(), port, ssl, nullptr, 3, context, true, timeout_seconds,
                                      timeout_seconds, timeout_seconds, 0);
}
