#ifndef HOST_HTTP_HTTP_TLS_CONTEXT_H
#define HOST_HTTP_HTTP_TLS_CONTEXT_H

#include <openssl/x509_vfy.h>

// What an HTTPS session trusts: a certificate store of its own (empty until
// certificates are loaded: nothing of the system's is added behind the
// caller's back) and, optionally, a verify callback that decides alone. Data
// the callback needs can travel in the store's ex_data, which every
// connection of the session sees (X509_STORE_CTX_get0_store).
class HTTP_TLS_Context
{
public:
  typedef int (*Verify_Callback)(int preverify_ok, X509_STORE_CTX *store_ctx);

  HTTP_TLS_Context();
  // Takes over one reference of an existing store (the caller's up_ref).
  explicit HTTP_TLS_Context(X509_STORE *store);
  ~HTTP_TLS_Context();
  HTTP_TLS_Context(const HTTP_TLS_Context &) = delete;
  HTTP_TLS_Context &operator=(const HTTP_TLS_Context &) = delete;

  // False when the store could not be made (out of memory).
  bool valid() const { return store_ != nullptr; }

  // Adds the certificates of a PEM file as trusted authorities; false when
  // the file cannot be read or holds none.
  bool load_trusted_ca(const char *pem_file);

  void verify_callback(Verify_Callback callback) { callback_ = callback; }
  Verify_Callback verify_callback() const { return callback_; }

  X509_STORE *cert_store() const { return store_; }

private:
  X509_STORE *store_;
  Verify_Callback callback_ = nullptr;
};

#endif
