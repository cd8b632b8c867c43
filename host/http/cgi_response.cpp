/*
 * Builds the status line from the stored version and code, such as "HTTP/1.1 404 Not Found", and
 * clears a response for reuse; an unlisted status gets no phrase.
 */
#include "http/cgi_response.h"

#include "http/http_defs.h"

CGI_Response::CGI_Response(int major_version) : major_version_(major_version) {}

void CGI_Response::reset()
{
  status_ = 0;
  headers().clear();
}

std::string CGI_Response::start_line() const
{
  std::string line = "HTTP/" + std::to_string(major_version_) + ".1 " + std::to_string(status_);
  const char *reason = http_status_reason(status_);
  if (*reason != '\0')
    line.append(" ").append(reason);
  return line;
}
