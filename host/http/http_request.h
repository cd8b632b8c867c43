#ifndef HOST_HTTP_HTTP_REQUEST_H
#define HOST_HTTP_HTTP_REQUEST_H

#include "http/cgi_base.h"

#include <string>

// One HTTP request: method, path, query string and header fields. The path
// and the query are sent as they are: whoever builds them encodes them.
class HTTP_Request : public CGI_Base
{
public:
  // keep_alive false asks the server to close the connection after the answer.
  HTTP_Request(int method, const char *path, bool keep_alive = true);

  int method() const { return method_; }
  void method(int method) { method_ = method; }
  const std::string &path() const { return path_; }
  void path(const char *path) { path_ = path != nullptr ? path : ""; }
  // The query without its '?'; callers append pairs to it.
  std::string &query_string() { return query_; }
  const std::string &query_string() const { return query_; }
  // The path, and '?' and the query when there is one.
  std::string uri() const;
  bool wants_keep_alive() const { return keep_alive_; }

protected:
  std::string start_line() const override;

private:
  int method_;
  std::string path_;
  std::string query_;
  bool keep_alive_;
};

#endif
