/*
 * Holds the login, library version and certificate thumbprint that VDDK connections are made with.
 * For a TLS endpoint, reset runs a handshake of its own under the installation's trust settings
 * and takes the thumbprint only from a certificate that passed; connections later hand it to the
 * library. The constructor drops the result of reset, so a failure shows in certificate_checked_.
 * Connections share ownership of the session and point into its strings, so reset must not run
 * while one is in use.
 */
#include "vmware/servant/vddk_session.h"

#include "vmware/common/cert_thumbprint.h"
#include "vmware/common/utils.h"
#include "vmware/common/vmware_tls_context.h"
#include "vmware/servant/vddk_connection.h"

#include "http/http_tls_context.h"

#include <ace/Log_Msg.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>

namespace
{
const int HANDSHAKE_TIMEOUT_SECONDS = 60;

// A TCP connection to host:port; -1 after a log line.
int connect_endpoint(const std::string &host, uint16_t port)
{
  addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *addresses = nullptr;
  std::string const service = std::to_string(port);
  int const resolved = getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses);
  if (resolved != 0)
  {
    // Resolver codes other than EAI_SYSTEM do not set errno, so one is chosen here to give the log
    // line a reason.
    if (resolved != EAI_SYSTEM)
      errno = EHOSTUNREACH;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to resolve host '%C:%u', errno=%d, %m\n"), host.c_str(),
               static_cast<unsigned>(port), errno));
    return -1;
  }
  int fd = -1;
  for (addrinfo *address = addresses; address != nullptr && fd < 0; address = address->ai_next)
  {
    fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0)
      continue;
    // Set before connect because on Linux the send timeout bounds connect as well. It counts per
    // address, so two silent addresses can take up to 120 seconds.
    timeval timeout = {HANDSHAKE_TIMEOUT_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0)
    {
      // close may change errno, and the log line after the loop needs the reason connect failed.
      int const saved = errno;
      ::close(fd);
      fd = -1;
      errno = saved;
    }
  }
  freeaddrinfo(addresses);
  if (fd < 0)
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to connect, errno=%d, %m\n"), errno));
  return fd;
}

struct TLS_Connection
{
  SSL_CTX *context = nullptr;
  SSL *ssl = nullptr;
  int fd = -1;
  ~TLS_Connection()
  {
    // Both free functions accept null, so a return at an early stage is covered. SSL_set_fd leaves
    // the descriptor to its owner, hence the separate close.
    SSL_free(ssl);
    SSL_CTX_free(context);
    if (fd >= 0)
      ::close(fd);
  }
};

// The thumbprint of the endpoint's certificate, after the certificate passed
// what the installation trusts for the endpoint (a pinned thumbprint, or the
// certificate authorities with the host name checked).
bool fetch_verified_thumbprint(const std::string &host, uint16_t port, std::string &thumbprint)
{
  HTTP_TLS_Context trust;
  if (!trust.valid() || !apply_vmware_tls_trust(trust, host, port))
    return false;

  TLS_Connection tls;
  tls.context = SSL_CTX_new(TLS_client_method());
  if (tls.context == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to set up TLS for %C:%u\n"), host.c_str(), static_cast<unsigned>(port)));
    return false;
  }
  // The context takes its own reference to the store, so trust still releases its own.
  SSL_CTX_set1_cert_store(tls.context, trust.cert_store());
  // SSL_VERIFY_PEER makes the handshake itself fail on a refused certificate, so the steps after
  // SSL_connect do not see one.
  SSL_CTX_set_verify(tls.context, SSL_VERIFY_PEER, trust.verify_callback());
  tls.ssl = SSL_new(tls.context);
  if (tls.ssl == nullptr)
    return false;
  // Without a pinned certificate the authority's certificate must name
  // the host.
  if (trust.verify_callback() == nullptr)
    SSL_set1_host(tls.ssl, host.c_str());
  // Names the host in the handshake, so a server with several certificates can choose the matching
  // one.
  SSL_set_tlsext_host_name(tls.ssl, host.c_str());

  tls.fd = connect_endpoint(host, port);
  if (tls.fd < 0)
    return false;
  SSL_set_fd(tls.ssl, tls.fd);
  // Keeps an older errno out of the message logged when the handshake fails without a system
  // error.
  errno = 0;
  if (SSL_connect(tls.ssl) != 1)
  {
    // Tells a refused certificate from a network or protocol fault, which leaves this result at
    // X509_V_OK.
    long const verified = SSL_get_verify_result(tls.ssl);
    if (verified != X509_V_OK)
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to verify the certificate of %C:%u, %C\n"), host.c_str(),
                 static_cast<unsigned>(port), X509_verify_cert_error_string(verified)));
    else
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to connect, errno=%d, %m\n"), errno));
    // Entries left in the thread's OpenSSL error queue could mislead a later call that examines
    // it.
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<X509, decltype(&X509_free)> certificate(SSL_get1_peer_certificate(tls.ssl), &X509_free);
  if (!certificate)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to call SSL_get_peer_certificate\n")));
    return false;
  }
  std::string const text = sha1_thumbprint(certificate.get());
  if (text.empty())
    return false;
  thumbprint = text;
  return true;
}
}

VDDK_Session::VDDK_Session(const VMware_Login &login_info, const VM_Version &version)
{
  reset(login_info, version);
}

bool VDDK_Session::reset(const VMware_Login &login_info, const VM_Version &version)
{
  login_info_ = login_info;
  version_ = version;
  // Without TLS there is no certificate to check, so the session counts as checked; with TLS it
  // stays unchecked until the fetch below succeeds.
  certificate_checked_ = !login_info_.ssl;
  if (!login_info_.ssl)
    return true;
  std::string thumbprint;
  // The resolver takes an IPv6 address without brackets, so they are removed first.
  if (!fetch_verified_thumbprint(remove_ipv6_brackets(login_info_.host), login_info_.port, thumbprint))
    return false;
  thumb_print_ = thumbprint;
  certificate_checked_ = true;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("SSL certificate thumbprint is %C\n"), thumb_print_.c_str()));
  return true;
}

VDDK_Connection_var VDDK_Session::open(const char *vm_uuid, bool readonly, int snapshot_id,
                                       const std::string &transport_mode)
{
  // The connection is given shared ownership, so this session must already be owned by a
  // shared_ptr.
  VDDK_Connection *connection = new (std::nothrow) VDDK_Connection(shared_from_this());
  if (connection == nullptr)
    errno = ENOMEM;
  VDDK_Connection_var connection_var(connection);
  if (!connection_var || !connection_var->connect(vm_uuid, readonly, snapshot_id, transport_mode))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create VDDK connection to VM %C\n"), vm_uuid != nullptr ? vm_uuid : ""));
    return VDDK_Connection_var();
  }
  return connection_var;
}

// The returned object has filled parameters but no library connection, and end_access has to be
// called on that same object. A null session gives a null result.
VDDK_Connection_var VDDK_Session::prepare_for_access(const char *vm_uuid, VDDK_Session_var session)
{
  VDDK_Connection *connection = new (std::nothrow) VDDK_Connection(session);
  if (connection == nullptr)
  {
    errno = ENOMEM;
    return VDDK_Connection_var();
  }
  VDDK_Connection_var connection_var(connection);
  if (!connection_var->prepare_for_access(vm_uuid))
    return VDDK_Connection_var();
  return connection_var;
}
