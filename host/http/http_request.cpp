/*
 * Holds one request's parts and joins them into the request line, such as "GET /a?x=1 HTTP/1.1"; a
 * null path becomes an empty one.
 */
#include "http/http_request.h"

#include "http/http_defs.h"

HTTP_Request::HTTP_Request(int method, const char *path, bool keep_alive)
  : method_(method), path_(path != nullptr ? path : ""), keep_alive_(keep_alive)
{
}

std::string HTTP_Request::uri() const
{
  if (query_.empty())
    return path_;
  return path_ + "?" + query_;
}

std::string HTTP_Request::start_line() const
{
  return std::string(http_method_string(method_)) + " " + uri() + " HTTP/1.1";
}
