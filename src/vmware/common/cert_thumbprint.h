#ifndef VMWARE_COMMON_CERT_THUMBPRINT_H
#define VMWARE_COMMON_CERT_THUMBPRINT_H

#include <openssl/x509.h>

#include <string>

// The SHA-1 thumbprint of a certificate as vSphere shows it: upper-case hex
// pairs joined by colons. Empty when there is no certificate or it cannot be
// digested, so that it never matches a pinned thumbprint.
std::string sha1_thumbprint(X509 *certificate);

#endif
