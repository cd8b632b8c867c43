/*
 * Builds an OpenSSL store and a client context for each trust configuration and keeps them in one
 * process-wide map. trust_for is the way in: it asks the trust settings for a pin or a bundle,
 * turns the answer into a map key, and returns the cached entry or builds a new one. Both kinds of
 * build end in make_entry. For a pinned endpoint the expected thumbprint hangs on the store
 * itself, where the verify callback finds it during the handshake.
 */
#include "vmware/common/vmware_tls_context_cache.h"

#include "vmware/common/cert_thumbprint.h"
#include "vmware/common/vmware_tls_trust.h"

#include <ace/Log_Msg.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cctype>
#include <new>

std::mutex VMware_TLS_Context_Cache::mutex_;
std::map<std::string, VMware_TLS_Context_Cache::Cached> *VMware_TLS_Context_Cache::entries_ = nullptr;

namespace
{
// The endpoint whose certificate is pinned, in the store's ex_data: the store
// travels with every context and connection made on it.
struct Pinned_Endpoint
{
  std::string host;
  unsigned port;
  std::string thumbprint;
};

// OpenSSL runs this for each store that is freed once the index exists, also for stores without a
// pin; ptr is then null and the delete does nothing.
void free_pin(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *)
{
  delete static_cast<Pinned_Endpoint *>(ptr);
}

int pin_index()
{
  // The static is initialised once even when threads race, so storing, copying and verifying a pin
  // all use the same slot.
  static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, free_pin);
  return index;
}

extern "C" int verify_pinned_thumbprint(int, X509_STORE_CTX *store_ctx)
{
  X509_STORE *store = X509_STORE_CTX_get0_store(store_ctx);
  const Pinned_Endpoint *pin =
      store != nullptr ? static_cast<const Pinned_Endpoint *>(X509_STORE_get_ex_data(store, pin_index())) : nullptr;
  // With no pin there is nothing to compare against, so the certificate is refused.
  if (pin == nullptr || pin->thumbprint.empty())
    return 0;
  // The pinned certificate is the whole trust: the chain above it does not
  // matter.
  if (X509_STORE_CTX_get_error_depth(store_ctx) > 0)
  {
    // OpenSSL may call back several times in one handshake, for problems as well as for
    // certificates in order. Both accepting paths therefore reset the error: otherwise a finding
    // such as an unknown issuer could remain as the final verify result.
    X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
    return 1;
  }
  // Only the server's own certificate, at depth 0, gets here. The strings must match exactly, so
  // both need the form normalize_thumbprint makes: upper-case pairs joined by colons.
  std::string const presented = sha1_thumbprint(X509_STORE_CTX_get_current_cert(store_ctx));
  if (presented != pin->thumbprint)
  {
    ACE_ERROR((LM_ERROR,
               ACE_TEXT("Failed to verify the certificate of %C:%u: its thumbprint %C is not the expected %C\n"),
               pin->host.c_str(), pin->port, presented.c_str(), pin->thumbprint.c_str()));
    return 0;
  }
  X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
  return 1;
}

std::string lower(const std::string &text)
{
  std::string out;
  for (char c : text)
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}

VMware_TLS_Context_Cache::Entry::Entry(X509_STORE *store, SSL_CTX *client_context, Verify_Callback callback)
  : store_(store), client_context_(client_context), callback_(callback)
{
}

VMware_TLS_Context_Cache::Entry::~Entry()
{
  // This drops only the entry's own references. The client context holds a further one on the
  // store, as may contexts made from this entry, so the store lives until the last of them is
  // gone.
  SSL_CTX_free(client_context_);
  X509_STORE_free(store_);
}

VMware_TLS_Context_Cache::Entry_var VMware_TLS_Context_Cache::trust_for(const std::string &host, unsigned port)
{
  VMware_TLS_Trust *trust = VMware_TLS_Trust::instance();
  if (trust == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read the TLS trust settings\n")));
    return Entry_var();
  }
  std::string const thumbprint = trust->expected_thumbprint(host, port);
  std::string const ca_file = thumbprint.empty() ? trust->ca_file() : std::string();
  // A pin on "ESX1" port 443 gives "pin esx1:443 <thumbprint>", so a changed thumbprint makes a
  // new entry. Endpoints without a pin share the one "ca <path>" entry.
  std::string const key = thumbprint.empty()
                              ? "ca " + ca_file
                              : "pin " + lower(host) + ":" + std::to_string(port) + " " + thumbprint;
  // A changed bundle is read again; sessions still using the old entry keep it.
  std::string const identity = thumbprint.empty() ? VMware_TLS_Trust::file_identity(ca_file) : std::string();

  // Held during the build too: threads that ask together wait for one reading of the bundle
  // instead of each parsing it.
  std::lock_guard<std::mutex> guard(mutex_);
  if (entries_ == nullptr)
  {
    entries_ = new (std::nothrow) std::map<std::string, Cached>();
    if (entries_ == nullptr)
      return Entry_var();
  }
  // A pinned entry is stored with an empty identity and so matches at every lookup; a bundle entry
  // matches only while the file's identity is unchanged.
  auto found = entries_->find(key);
  if (found != entries_->end() && found->second.file_identity == identity)
    return found->second.entry;

  Entry_var entry = thumbprint.empty() ? build_from_bundle(ca_file, host, port)
                                       : build_pinned(host, port, thumbprint);
  // After a failed build the caller gets null, not the older entry. That one stays in the map
  // under its old identity, and the next call tries again.
  if (!entry)
    return Entry_var();
  Cached &cached = (*entries_)[key];
  cached.entry = entry;
  // This identity was taken before the bundle was read. If the file changed in between, the next
  // lookup sees a difference and reads it again.
  cached.file_identity = identity;
  return entry;
}

VMware_TLS_Context_Cache::Entry_var VMware_TLS_Context_Cache::build_pinned(const std::string &host, unsigned port,
                                                                           const std::string &thumbprint)
{
  X509_STORE *store = X509_STORE_new();
  Pinned_Endpoint *pin = new (std::nothrow) Pinned_Endpoint{host, port, thumbprint};
  // Once X509_STORE_set_ex_data succeeds the store owns the pin and free_pin deletes it; until
  // then it is deleted here.
  if (store == nullptr || pin == nullptr || X509_STORE_set_ex_data(store, pin_index(), pin) != 1)
  {
    delete pin;
    X509_STORE_free(store);
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to set up TLS for %C:%u\n"), host.c_str(), port));
    return Entry_var();
  }
  return make_entry(store, verify_pinned_thumbprint, host, port);
}

VMware_TLS_Context_Cache::Entry_var VMware_TLS_Context_Cache::build_from_bundle(const std::string &ca_file,
                                                                                const std::string &host,
                                                                                unsigned port)
{
  // The store starts empty, so only the file's certificates are trusted. The host and port serve
  // the log lines alone, as the entry is shared between endpoints.
  X509_STORE *store = X509_STORE_new();
  if (store == nullptr || X509_STORE_load_file(store, ca_file.c_str()) != 1)
  {
    X509_STORE_free(store);
    // Errors left in the thread's OpenSSL queue could be taken for those of a later TLS call on
    // the same thread.
    ERR_clear_error();
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to load the trusted certificates %C for %C:%u\n"), ca_file.c_str(),
               host.c_str(), port));
    return Entry_var();
  }
  return make_entry(store, nullptr, host, port);
}

VMware_TLS_Context_Cache::Entry_var VMware_TLS_Context_Cache::make_entry(X509_STORE *store, Verify_Callback callback,
                                                                         const std::string &host, unsigned port)
{
  // Takes over the caller's store reference: it ends up in the entry or is freed on each failure
  // path, so callers must not free it.
  SSL_CTX *context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1)
  {
    SSL_CTX_free(context);
    X509_STORE_free(store);
    ERR_clear_error();
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to set up TLS for %C:%u\n"), host.c_str(), port));
    return Entry_var();
  }
  // The context gets its own store reference, leaving the original for the entry. A null callback
  // leaves the verdict to OpenSSL's chain check.
  SSL_CTX_set1_cert_store(context, store);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, callback);
  Entry_var entry(new (std::nothrow) Entry(store, context, callback));
  if (!entry)
  {
    SSL_CTX_free(context);
    X509_STORE_free(store);
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to set up TLS for %C:%u\n"), host.c_str(), port));
  }
  return entry;
}

bool VMware_TLS_Context_Cache::copy_pin(X509_STORE *from, X509_STORE *to)
{
  const Pinned_Endpoint *pin =
      from != nullptr ? static_cast<const Pinned_Endpoint *>(X509_STORE_get_ex_data(from, pin_index())) : nullptr;
  if (pin == nullptr)
    return true;
  // Each store deletes its own pin through free_pin, so the pin is copied; a shared pointer would
  // be deleted twice.
  Pinned_Endpoint *copy = new (std::nothrow) Pinned_Endpoint(*pin);
  if (copy == nullptr || to == nullptr || X509_STORE_set_ex_data(to, pin_index(), copy) != 1)
  {
    delete copy;
    return false;
  }
  return true;
}
