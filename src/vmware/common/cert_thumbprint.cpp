/*
 * Hashes a certificate with SHA-1 and renders the digest as text, so bytes 0xAB 0x05 give "AB:05";
 * a null certificate or failed digest gives an empty string.
 */
#include "vmware/common/cert_thumbprint.h"

#include <openssl/evp.h>

#include <cstdio>

std::string sha1_thumbprint(X509 *certificate)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (certificate == nullptr || X509_digest(certificate, EVP_sha1(), digest, &length) != 1)
    return std::string();
  std::string text;
  char pair[4];
  for (unsigned int i = 0; i < length; ++i)
  {
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
    text += pair;
  }
  return text;
}
