/*
 * Gives TLS contexts the trust of one vSphere endpoint in three ways: a new HTTP context on the
 * shared store, a caller's HTTP context whose own store is filled from it, or a caller's ACE
 * context whose store is exchanged for it. Each function first takes the entry from trust_for and
 * fails without one. The verify callback is set only after the store, since a pinning callback
 * reads its thumbprint from there.
 */
#include "vmware/common/vmware_tls_context.h"

#include "vmware/common/vmware_tls_context_cache.h"

#include <ace/Log_Msg.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <new>

HTTP_TLS_Context *new_vmware_tls_context(const std::string &host, unsigned port)
{
  VMware_TLS_Context_Cache::Entry_var const trust = VMware_TLS_Context_Cache::trust_for(host, port);
  if (!trust)
    return nullptr;
  // The new context takes over one store reference, so one is added for it here and given back
  // below if no context is made.
  if (X509_STORE_up_ref(trust->store()) != 1)
    return nullptr;
  HTTP_TLS_Context *context = new (std::nothrow) HTTP_TLS_Context(trust->store());
  if (context == nullptr)
  {
    X509_STORE_free(trust->store());
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to set up TLS for %C:%u\n"), host.c_str(), port));
    return nullptr;
  }
  context->verify_callback(trust->verify_callback());
  return context;
}

bool apply_vmware_tls_trust(HTTP_TLS_Context &context, const std::string &host, unsigned port)
{
  VMware_TLS_Context_Cache::Entry_var const trust = VMware_TLS_Context_Cache::trust_for(host, port);
  if (!trust)
    return false;
  X509_STORE *store = context.cert_store();
  // The certificates are shared, not parsed again.
  STACK_OF(X509) *certificates = X509_STORE_get1_all_certs(trust->store());
  bool added = store != nullptr && certificates != nullptr;
  for (int i = 0; added && i < sk_X509_num(certificates); ++i)
    added = X509_STORE_add_cert(store, sk_X509_value(certificates, i)) == 1;
  // X509_STORE_add_cert takes references of its own, so this drops only those held by the list.
  sk_X509_pop_free(certificates, X509_free);
  // Without the pin in the caller's store, a pinned entry's callback would refuse the handshake.
  if (!added || !VMware_TLS_Context_Cache::copy_pin(trust->store(), store))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to set up TLS for %C:%u\n"), host.c_str(), port));
    return false;
  }
  context.verify_callback(trust->verify_callback());
  return true;
}

bool apply_vmware_tls_trust(ACE_SSL_Context &context, const std::string &host, unsigned port)
{
  VMware_TLS_Context_Cache::Entry_var const trust = VMware_TLS_Context_Cache::trust_for(host, port);
  SSL_CTX *ctx = trust ? context.context() : nullptr;
  if (ctx == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to set up TLS for %C:%u\n"), host.c_str(), port));
    return false;
  }
  // The set1 call adds a reference for ctx, so none is taken by hand here.
  SSL_CTX_set1_cert_store(ctx, trust->store());
  context.default_verify_mode(SSL_VERIFY_PEER);
  context.default_verify_callback(trust->verify_callback());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, trust->verify_callback());
  return true;
}
