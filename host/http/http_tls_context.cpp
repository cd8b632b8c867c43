/*
 * Owns the OpenSSL certificate store that an HTTPS session trusts: made empty or taken over,
 * filled from PEM files, and freed with the context.
 */
#include "http/http_tls_context.h"

#include <openssl/x509.h>

HTTP_TLS_Context::HTTP_TLS_Context() : store_(X509_STORE_new()) {}

HTTP_TLS_Context::HTTP_TLS_Context(X509_STORE *store) : store_(store) {}

HTTP_TLS_Context::~HTTP_TLS_Context()
{
  X509_STORE_free(store_);
}

bool HTTP_TLS_Context::load_trusted_ca(const char *pem_file)
{
  if (store_ == nullptr || pem_file == nullptr || *pem_file == '\0')
    return false;
  return X509_STORE_load_file(store_, pem_file) == 1;
}
