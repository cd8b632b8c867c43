/*
 * Lets a unique_ptr own an OpenSSL certificate, giving up its reference through X509_free on
 * destruction.
 */
#ifndef ZOLM_AUTO_SSL_H
#define ZOLM_AUTO_SSL_H

// Ownership of OpenSSL certificates.

#include <openssl/x509.h>

#include <memory>

struct X509_Free_Trait
{
  void operator()(x509_st *certificate) const
  {
    if (certificate != nullptr)
      X509_free(certificate);
  }
};

typedef std::unique_ptr<x509_st, X509_Free_Trait> Auto_X509;

#endif
