// WebService_Util: construction, login and logout, the session queries and the
// retry policy shared by every call wrapper.

#include "vmware/common/websvcs_utils.h"

#include "vmware/common/vmware_connect_params.h"
#include "vmware/common/vmware_tls_context_cache.h"
#include "zolm/check_macros.h"
#include "zolm/smart_ptr_macros.h"

#include "zolm/exponential_backoff_iterator.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <new>
#include <sstream>

const char *const VM_STR = "VirtualMachine";
const char *const DATASTORE_STR = "Datastore";
const char *const HOST_STR = "HostSystem";
const char *const COMPUTE_RESOURCE_STR = "ComputeResource";
const char *const CLUSTER_STR = "ClusterComputeResource";
const char *const DATACENTER_STR = "Datacenter";

namespace
{
// vSphere names are UTF-8 on the wire and UTF-8 everywhere in the module
// (listings, catalogue records, restores): gSOAP passes the bytes through in
// both directions instead of converting them to the locale's multibyte text,
// which cut every character outside ASCII to one byte.
const soap_mode UTF8_MODE = SOAP_C_UTFSTRING;

// Whether a copy was made of this session (a copy keeps its id and time).
bool same_tls_session(const SSL_SESSION *session, const SSL_SESSION *copy)
{
  if (copy == nullptr)
    return false;
  unsigned int length = 0, copy_length = 0;
  const unsigned char *id = SSL_SESSION_get_id(session, &length);
  const unsigned char *copy_id = SSL_SESSION_get_id(copy, &copy_length);
  return length == copy_length && std::memcmp(id, copy_id, length) == 0 &&
         SSL_SESSION_get_time(session) == SSL_SESSION_get_time(copy);
}

// A host as it may stand between "//" and ":port" of the endpoint.
bool is_plain_host(const std::string &host)
{
  for (unsigned char c : host)
  {
    if (c == '/' || c == '@' || c == '?' || c == '#' || std::isspace(c) || std::iscntrl(c))
      return false;
  }
  return true;
}
}

WebService_Util::WebService_Util() : login_info_("", 0, "", "", false, 6)
{
  vim_.reset(new (std::nothrow) VimBindingProxy());
  if (!vim_)
  {
    errno = ENOMEM;
    return;
  }
  struct soap *soap = vim_->soap;
  // From the first request on: the login's own user name is a name too.
  soap_set_mode(soap, UTF8_MODE);
  // All calls of the session go over one connection (one TCP and TLS set-up
  // instead of one per call); one the server closed is opened again before
  // the next request is sent.
  soap_set_mode(soap, SOAP_IO_KEEPALIVE);
  soap->user = this;
  raw_send_ = soap->fsend;
  soap->fsend = &WebService_Util::send_and_mark;
  raw_open_ = soap->fopen;
  soap->fopen = &WebService_Util::open_resuming;
}

WebService_Util::WebService_Util(const VMware_Login &login_info) : WebService_Util()
{
  login(login_info);
}

WebService_Util::~WebService_Util()
{
  logout();
  forget_tls_session();
}

bool WebService_Util::login(const VMware_Login &login_info)
{
  login_info_ = login_info;
  if (!vim_)
    return false;
  if (inited_)
    return true;

  ZOLM_RETURN_VAL_IF_EMPTY(login_info_.host, false);
  ZOLM_RETURN_VAL_IF_EMPTY(login_info_.username, false);
  ZOLM_RETURN_VAL_IF_EMPTY(login_info_.password, false);

  // A re-login met inside this login must not start yet another one.
  bool const was_in_login = in_login_;
  in_login_ = true;
  auto restore_in_login = make_deleter([this, was_in_login] { in_login_ = was_in_login; });

  // The host goes into the endpoint URL as it is: a character that ends or
  // splits the authority there would reach another server than the login
  // record names, and the pinned thumbprint would be looked up for it.
  if (!is_plain_host(login_info_.host))
  {
    ACE_ERROR((LM_ERROR,
               ACE_TEXT("Failed to login: the host \"%C\" holds a '/', '@', '?', '#', a blank or a control character\n"),
               login_info_.host.c_str()));
    return false;
  }

  host_ = login_info_.host;
  soap_endpoint_ = std::string(login_info_.ssl ? "https://" : "http://") + login_info_.host + ":" +
                   std::to_string(static_cast<int>(login_info_.port)) + "/sdk";
  vim_->soap_endpoint = soap_endpoint_.c_str();

  struct soap *soap = vim_->soap;
  VMware_Connect_Params *params = VMware_Connect_Params::instance();
  soap->send_timeout = params->send_timeout();
  soap->recv_timeout = params->recv_timeout();
  soap->connect_timeout = params->connect_timeout();

  if (!setup_tls())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to initialize the client-side SSL/TLS context.\n")));
    return false;
  }

  ns1__ManagedObjectReference service_instance;
  service_instance.__item = "ServiceInstance";
  service_instance.type = "ServiceInstance";
  ns1__RetrieveServiceContentRequestType content_req;
  content_req._USCOREthis = &service_instance;
  _ns1__RetrieveServiceContentResponse content_res;
  if (!retrieve_service_content(&content_req, content_res))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to login %C:%d\n"), login_info_.host.c_str(),
               static_cast<int>(login_info_.port)));
    return false;
  }
  service_content_ = content_res.returnval;
  ZOLM_RETURN_VAL_IF_NULL(service_content_, false);
  ZOLM_RETURN_VAL_IF_NULL(service_content_->sessionManager, false);

  ns1__LoginRequestType login_req;
  login_req._USCOREthis = service_content_->sessionManager;
  login_req.userName = login_info_.username;
  login_req.password = login_info_.password;
  _ns1__LoginResponse login_res;
  if (!login(&login_req, login_res) || login_res.returnval == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to login %C:%d\n"), login_info_.host.c_str(),
               static_cast<int>(login_info_.port)));
    return false;
  }

  inited_ = true;
  ++session_generation_;
  return true;
}

bool WebService_Util::logout()
{
  if (!inited_)
    return true;
  inited_ = false;

  ns1__LogoutRequestType req;
  req._USCOREthis = service_content_ != nullptr ? service_content_->sessionManager : nullptr;
  _ns1__LogoutResponse res;
  if (req._USCOREthis == nullptr || vim_->Logout(&req, res) != SOAP_OK)
  {
    ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to Logout, code=%d, %C\n"), vim_->soap->error,
               fault_text().c_str()));
    return false;
  }
  return true;
}

bool WebService_Util::is_vcenter()
{
  return inited_ && service_content_ != nullptr && service_content_->about != nullptr &&
         service_content_->about->apiType == "VirtualCenter";
}

bool WebService_Util::get_vsphere_version(VM_Version &version)
{
  if (!inited_ || service_content_ == nullptr || service_content_->about == nullptr)
    return false;
  if (!version.parse(service_content_->about->version.c_str()))
    return false;
  version.build_ = service_content_->about->build;
  return true;
}

std::string WebService_Util::fault_text() const
{
  return fault_text(*vim_);
}

std::string WebService_Util::fault_text(VimBindingProxy &proxy)
{
  std::ostringstream stream;
  proxy.soap_stream_fault(stream);
  std::string const text = stream.str();
  std::string line;
  line.reserve(text.size());
  for (char c : text)
  {
    bool const space = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (space && (line.empty() || line.back() == ' '))
      continue;
    line.push_back(space ? ' ' : c);
  }
  while (!line.empty() && line.back() == ' ')
    line.pop_back();
  return line;
}

bool WebService_Util::need_retry(int soap_error, const std::string &fault_str)
{
  if (soap_error == SOAP_FAULT && fault_str.find("NotAuthenticated") != std::string::npos)
  {
    // One re-login per call, and none from inside a login: a server that
    // keeps refusing the new session must not be asked again and again.
    if (in_login_ || relogin_spent_)
      return false;
    relogin_spent_ = true;
    ACE_ERROR((LM_WARNING, ACE_TEXT("gSoap session may be expired, reconnecting ...\n")));
    logout();
    return login(login_info_);
  }
  if (soap_error == SOAP_FAULT && fault_str.find("Busy") != std::string::npos)
    return true;
  switch (soap_error)
  {
  case SOAP_EOF:
  case SOAP_EOM:
  case SOAP_MOE:
  case SOAP_TCP_ERROR:
  case SOAP_FD_EXCEEDED:
    return true;
  default:
    return false;
  }
}

bool WebService_Util::call_with_retry(const char *name, Call_Kind kind, const void *req,
                                      const std::function<int()> &send)
{
  ZOLM_RETURN_VAL_IF_NULL(req, false);
  if (!vim_)
    return false;

  // The outermost call owns the re-login allowance; the calls a re-login
  // makes run inside it.
  if (call_depth_++ == 0)
    relogin_spent_ = false;
  auto leave_call = make_deleter([this] { --call_depth_; });

  Exponential_Backoff_Iterator backoff(1, 12, 4294967295U, false), end;
  bool stop = false;
  while (backoff != end)
  {
    request_sent_ = false;
    if (send() == SOAP_OK)
    {
      keep_tls_session();
      return true;
    }

    int const error = vim_->soap->error;
    std::string const fault = fault_text();
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to call %C, code=%d, %C\n"), name, error, fault.c_str()));

    // A change whose request reached the server may have been carried out
    // even though the answer was lost: sending it again could make a second
    // machine, snapshot or disk. Only a fault the server answered with (it
    // refused the request) lets it go again.
    bool const answered_by_server = error == SOAP_FAULT;
    bool const sent = request_sent_;
    if (!need_retry(error, fault) || stop)
      return false;
    if (kind == CALL_CHANGE && sent && !answered_by_server)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to call %C: the connection was lost after the request was sent, not sending it again\n"),
                 name));
      return false;
    }

    uint32_t interval = *backoff;
    if (backoff.cumulation() >= login_info_.retry_timeout)
    {
      interval = login_info_.retry_timeout + interval - backoff.cumulation();
      stop = true;
    }
    ACE_OS::sleep(interval);
    ++backoff;
  }
  return false;
}

int WebService_Util::send_and_mark(struct soap *soap, const char *data, size_t length)
{
  WebService_Util *self = static_cast<WebService_Util *>(soap->user);
  int const result = self->raw_send_(soap, data, length);
  if (result == SOAP_OK && length > 0)
    self->request_sent_ = true;
  return result;
}

bool WebService_Util::setup_tls()
{
  struct soap *soap = vim_->soap;
  if (!login_info_.ssl)
    return true;

  // The process's one context for this endpoint's trust: gSOAP builds its
  // own only when it has none, and that one would also trust every
  // authority of the system's store, read again for each login.
  VMware_TLS_Context_Cache::Entry_var const trust =
      VMware_TLS_Context_Cache::trust_for(login_info_.host, login_info_.port);
  if (!trust)
    return false;
  SSL_CTX *context = trust->client_context();
  if (soap->ctx != context)
  {
    if (SSL_CTX_up_ref(context) != 1)
      return false;
    // A kept connection, and a TLS session to resume, were verified under
    // the previous trust: a resumed session is not verified again.
    soap_force_closesock(soap);
    if (soap->session != nullptr)
    {
      SSL_SESSION_free(soap->session);
      soap->session = nullptr;
    }
    forget_tls_session();
    SSL_CTX_free(soap->ctx);
    soap->ctx = context;
  }
  // The pinned certificate is the whole trust: no authority, no host name.
  soap->ssl_flags = SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_SSL_NO_DEFAULT_CA_PATH | SOAP_TLSv1_2 |
                    SOAP_TLSv1_3 | (trust->pinned() ? SOAP_SSL_SKIP_HOST_CHECK : 0);
  return true;
}

void WebService_Util::keep_tls_session()
{
  struct soap *soap = vim_->soap;
  SSL_SESSION *session = soap->ssl != nullptr ? SSL_get0_session(soap->ssl) : nullptr;
  if (session == nullptr || same_tls_session(session, tls_session_) || SSL_SESSION_is_resumable(session) != 1)
    return;
  // A copy: the connection's own session is marked unusable when the server
  // cuts the connection without a closing alert.
  SSL_SESSION *copy = SSL_SESSION_dup(session);
  if (copy == nullptr)
    return;
  forget_tls_session();
  tls_session_ = copy;
  tls_session_host_ = soap->host;
  tls_session_port_ = soap->port;
}

void WebService_Util::forget_tls_session()
{
  SSL_SESSION_free(tls_session_);
  tls_session_ = nullptr;
}

SOAP_SOCKET WebService_Util::open_resuming(struct soap *soap, const char *endpoint, const char *host, int port)
{
  WebService_Util *self = static_cast<WebService_Util *>(soap->user);
  // gSOAP offers the session of the connection it closed last; one the server
  // cut without a closing alert can no longer be resumed, the last one that
  // answered still can.
  bool const stale = soap->session == nullptr || SSL_SESSION_is_resumable(soap->session) != 1;
  if (stale && self->tls_session_ != nullptr && host != nullptr && self->tls_session_host_ == host &&
      self->tls_session_port_ == port && SSL_SESSION_up_ref(self->tls_session_) == 1)
  {
    SSL_SESSION_free(soap->session);
    soap->session = self->tls_session_;
    std::snprintf(soap->session_host, sizeof soap->session_host, "%s", host);
    soap->session_port = port;
  }
  return self->raw_open_(soap, endpoint, host, port);
}
