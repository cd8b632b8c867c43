#ifndef HOST_HTTP_HTTP_FILE_H
#define HOST_HTTP_HTTP_FILE_H

// Moving one file over an HTTP session.

#include "http/http_session.h"

// GET: stores the response body in local_path. The body is written to a new
// file beside local_path (created exclusively) and renamed over local_path
// only once the whole body arrived with a successful status, so a failed
// download leaves whatever was at local_path as it was. False, with a log
// line, on a transport failure, an unsuccessful status or a local I/O error.
bool http_session_get_file(const HTTP_Session_var &session, HTTP_Request &request,
                           const char *local_path);

// Sends the regular file local_path as the request body with the given method
// (HTTP_METHOD_PUT, HTTP_METHOD_POST), its size as Content-Length. With
// expect_continue the server is asked first whether it takes the body
// ("Expect: 100-continue"). True only when the whole file was sent and the
// server answered with a successful status; false with a log line otherwise.
bool http_session_post_file(const HTTP_Session_var &session, HTTP_Request &request,
                            const char *local_path, int method, bool expect_continue);

#endif
