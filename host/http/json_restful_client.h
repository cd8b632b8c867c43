#ifndef HOST_HTTP_JSON_RESTFUL_CLIENT_H
#define HOST_HTTP_JSON_RESTFUL_CLIENT_H

#include "http/cgi_response.h"
#include "http/http_request.h"
#include "http/http_session.h"

#include "json_spirit/json_spirit_value.h"

#include <string>
#include <utility>
#include <vector>

// JSON over HTTP on one session: request bodies are written as JSON text,
// answers read back into json_spirit values. A client belongs to one thread.
class JSON_RESTful_Client
{
public:
  // logging_error: whether failures are logged by the client itself
  // (callers that log their own line switch it off).
  explicit JSON_RESTful_Client(bool logging_error = true);
  virtual ~JSON_RESTful_Client();
  JSON_RESTful_Client(const JSON_RESTful_Client &) = delete;
  JSON_RESTful_Client &operator=(const JSON_RESTful_Client &) = delete;

  // Binds the client to a session (null unbinds it).
  void reset(const HTTP_Session_var &session);
  const HTTP_Session_var &session() const { return session_; }

  // Streamed request bodies are sent chunked, without a length; otherwise
  // each body is sent with its Content-Length. On by default.
  void streaming(bool on) { streaming_ = on; }
  bool streaming() const { return streaming_; }
  void logging_error(bool on) { logging_error_ = on; }
  bool logging_error() const { return logging_error_; }

  // A header sent with every later request (a request's own header of the
  // same name wins); a null value stops sending it.
  void set_header(int head, const char *value);
  void set_header(const char *name, const char *value);

  // One exchange each. The answer's JSON text is read into *answer when an
  // answer value is given and the body is not empty (an error answer that
  // is not JSON is stored as a string, for the caller's log line). True only
  // for a successful status with a readable answer.
  bool get(HTTP_Request &request, CGI_Response &response, json_spirit::Value *answer = nullptr);
  bool post(HTTP_Request &request, const json_spirit::Value *body, CGI_Response &response,
            json_spirit::Value *answer = nullptr);
  bool put(HTTP_Request &request, const json_spirit::Value *body, CGI_Response &response,
           json_spirit::Value *answer = nullptr);
  bool patch(HTTP_Request &request, const json_spirit::Value *body, CGI_Response &response,
             json_spirit::Value *answer = nullptr);
  bool del(HTTP_Request &request, CGI_Response &response, json_spirit::Value *answer = nullptr);

  // The exchange behind the calls above, with the request's own method.
  virtual bool send(HTTP_Request &request, const json_spirit::Value *body, CGI_Response &response,
                    json_spirit::Value *answer);

  // Whether the last request failed because its body has no JSON form
  // (nested too deep, text that is not UTF-8): nothing was sent.
  bool body_unwritable() const { return body_unwritable_; }

  // Largest answer body read; a longer one fails the request.
  static const size_t MAX_ANSWER_SIZE;

private:
  bool exchange(HTTP_Request &request, const json_spirit::Value *body, CGI_Response &response,
                std::string &answer_text);

  HTTP_Session_var session_;
  bool logging_error_;
  bool streaming_ = true;
  bool body_unwritable_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
};

#endif
