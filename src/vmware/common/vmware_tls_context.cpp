#include "vmware/common/vmware_tls_context.h"

#include "vmware/common/cert_thumbprint.h"
#include "vmware/common/vmware_tls_trust.h"

#include <ace/Log_Msg.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <new>

namespace
{
void free_thumbprint(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *)
{
  delete static_cast<std::string *>(ptr);
}

// Slot of the certificate store that holds the pinned thumbprint: the store
// travels with the context into every connection made from it.
int thumbprint_index()
{
  static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, free_thumbprint);
  return index;
}

extern "C" int verify_pinned_thumbprint(int, X509_STORE_CTX *store_ctx)
{
  X509_STORE *store = X509_STORE_CTX_get0_store(store_ctx);
  const std::string *expected =
      store != nullptr ? static_cast<const std::string *>(X509_STORE_get_ex_data(store, thumbprint_index()))
                       : nullptr;
  if (expected == nullptr || expected->empty())
    return 0;
  // The pinned certificate is the whole trust: the chain above it does not
  // matter.
  if (X509_STORE_CTX_get_error_depth(store_ctx) > 0)
  {
    X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
    return 1;
  }
  std::string const presented = sha1_thumbprint(X509_STORE_CTX_get_current_cert(store_ctx));
  if (presented != *expected)
  {
    ACE_ERROR((LM_ERROR,
               ACE_TEXT("Failed to verify the server certificate: its thumbprint %C is not the expected %C\n"),
               presented.c_str(), expected->c_str()));
    return 0;
  }
  X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
  return 1;
}
}

namespace
{
// Fills the store with the endpoint's trust; the callback to install, if
// any, comes back in callback.
bool fill_trust(X509_STORE *store, const std::string &host, unsigned port,
                HTTP_TLS_Context::Verify_Callback &callback)
{
  callback = nullptr;
  VMware_TLS_Trust *trust = VMware_TLS_Trust::instance();
  if (trust == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read the TLS trust settings\n")));
    return false;
  }
  if (store == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to set up TLS for %C:%u\n"), host.c_str(), port));
    return false;
  }
  std::string const thumbprint = trust->expected_thumbprint(host, port);
  if (!thumbprint.empty())
  {
    std::string *pinned = new (std::nothrow) std::string(thumbprint);
    if (pinned == nullptr || X509_STORE_set_ex_data(store, thumbprint_index(), pinned) != 1)
    {
      delete pinned;
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to set up TLS for %C:%u\n"), host.c_str(), port));
      return false;
    }
    callback = verify_pinned_thumbprint;
    return true;
  }
  std::string const ca_file = trust->ca_file();
  if (X509_STORE_load_file(store, ca_file.c_str()) != 1)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to load the trusted certificates %C for %C:%u\n"),
               ca_file.c_str(), host.c_str(), port));
    return false;
  }
  return true;
}
}

bool apply_vmware_tls_trust(HTTP_TLS_Context &context, const std::string &host, unsigned port)
{
  HTTP_TLS_Context::Verify_Callback callback = nullptr;
  if (!fill_trust(context.cert_store(), host, port, callback))
    return false;
  context.verify_callback(callback);
  return true;
}

bool apply_vmware_tls_trust(ACE_SSL_Context &context, const std::string &host, unsigned port)
{
  SSL_CTX *ctx = context.context();
  X509_STORE *store = ctx != nullptr ? X509_STORE_new() : nullptr;
  if (store == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to set up TLS for %C:%u\n"), host.c_str(), port));
    return false;
  }
  SSL_CTX_set_cert_store(ctx, store);
  HTTP_TLS_Context::Verify_Callback callback = nullptr;
  if (!fill_trust(store, host, port, callback))
    return false;
  context.default_verify_mode(SSL_VERIFY_PEER);
  context.default_verify_callback(callback);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, callback);
  return true;
}
