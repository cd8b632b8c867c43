#ifndef VMWARE_COMMON_VMWARE_TLS_CONTEXT_H
#define VMWARE_COMMON_VMWARE_TLS_CONTEXT_H

#include "http/http_tls_context.h"

#include <ace/SSL/SSL_Context.h>

#include <string>

// A TLS context over what the installation trusts for the vSphere endpoint
// host:port (VMware_TLS_Trust), sharing the process's one store of that trust
// (VMware_TLS_Context_Cache): the pinned thumbprint of its certificate when
// one is set (checked by the context's verify callback, which then decides
// alone), else the certificate-authority bundle (the certificate must chain
// to it and name the host). Null, with a log line, when the trust cannot be
// loaded; the caller owns the context.
HTTP_TLS_Context *new_vmware_tls_context(const std::string &host, unsigned port);
// The same trust added to a context of the caller's own.
bool apply_vmware_tls_trust(HTTP_TLS_Context &context, const std::string &host, unsigned port);
// The same for an ACE TLS context: its store (which ACE fills with the
// system's authorities) is replaced by the shared one holding only what the
// installation trusts for the endpoint.
bool apply_vmware_tls_trust(ACE_SSL_Context &context, const std::string &host, unsigned port);

#endif
