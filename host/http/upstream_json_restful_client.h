#ifndef HOST_HTTP_UPSTREAM_JSON_RESTFUL_CLIENT_H
#define HOST_HTTP_UPSTREAM_JSON_RESTFUL_CLIENT_H

#include "http/json_restful_client.h"

#include <mutex>
#include <string>

// The process's JSON client to the backup server: one session, shared by every
// thread (each exchange holds the client's lock), every request carrying this
// host's access key.
class Upstream_JSON_RESTful_Client : public JSON_RESTful_Client
{
public:
  static Upstream_JSON_RESTful_Client *instance();
  static void close_instance();

  // Points the client at the backup server, given as "http://host:port" or
  // "https://host:port"; with https the server's certificate must chain to
  // ca_file (a PEM bundle) and name the host. access_key goes in every request's
  // access-key header. False (with a log line) on a malformed URL or an
  // unusable certificate file.
  bool open(const std::string &url, const std::string &access_key,
            const std::string &ca_file = std::string());
  bool opened() const;

  bool send(HTTP_Request &request, const json_spirit::Value *body, CGI_Response &response,
            json_spirit::Value *answer) override;

private:
  Upstream_JSON_RESTful_Client();
  mutable std::recursive_mutex mutex_;
};

#endif
