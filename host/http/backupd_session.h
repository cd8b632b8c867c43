#ifndef HOST_HTTP_BACKUPD_SESSION_H
#define HOST_HTTP_BACKUPD_SESSION_H

#include "http/http_session.h"

#include <cstdint>
#include <string>

// The installation's certificate authorities for the backup server: the
// setting file "/etc/opt/quorvan/kestrum3/backupd/ca.pem" under the install
// root when it exists, else the system's bundle.
std::string backupd_ca_file();

// A session to the backup server at host:port; with ssl its certificate must
// chain to ca_file (backupd_ca_file() when empty) and name the host.
// timeout_seconds bounds connecting, sending and each wait for an answer.
// Null, with a log line, when it cannot be made.
HTTP_Session_var make_backupd_session(const std::string &host, uint16_t port, bool ssl, unsigned int timeout_seconds,
                                      const std::string &ca_file = std::string());

#endif
