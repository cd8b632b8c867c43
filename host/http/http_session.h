#ifndef HOST_HTTP_HTTP_SESSION_H
#define HOST_HTTP_HTTP_SESSION_H

// HTTP/1.1 sessions over libcurl: one session is one endpoint (host, port,
// TLS or not) and the connection kept open to it between requests. A session
// belongs to one thread at a time.
//
// TLS is always verified. The session takes from its HTTP_TLS_Context the
// trusted certificates (its certificate store) and the verify callback, if
// one is set: without a callback the server's certificate must chain to the
// store and name the host; with a callback, the callback alone decides (as a
// pinned thumbprint does), and the host name is not checked. A session to
// an https endpoint without a context is refused.

#include "http/cgi_response.h"
#include "http/http_request.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/http_tls_context.h"

#include <ace/SSL/SSL_Context.h>

// Where a request body comes from.
class HTTP_Body_Source
{
public:
  virtual ~HTTP_Body_Source() = default;
  // Bytes in the body; -1 when unknown (the body is then sent chunked).
  virtual int64_t size() const = 0;
  // Up to length bytes into buffer: the number read, 0 at the end, -1 on error.
  virtual ssize_t read(char *buffer, size_t length) = 0;
  // Back to the first byte, for a body that must be sent again; false when
  // that cannot be done.
  virtual bool rewind() = 0;
};

// Where a response body goes. It sees the response's status and header fields
// before the first byte arrives.
class HTTP_Body_Sink
{
public:
  virtual ~HTTP_Body_Sink() = default;
  // False stops the transfer (the request then fails).
  virtual bool write(const char *data, size_t length, const CGI_Response &response) = 0;
};

class HTTP_Session
{
public:
  struct Settings
  {
    std::string host;                 // an IPv6 literal without brackets
    uint16_t port = 0;
    bool ssl = false;
    std::string local_address;        // interface or address to send from; "" any
    int connect_attempts = 1;         // tries of a connection that cannot be made
    unsigned int connect_timeout = 0; // seconds; 0 the library's default
    unsigned int send_timeout = 0;    // seconds without progress before giving up
    unsigned int recv_timeout = 0;
    unsigned long max_rate = 0;       // bytes per second each way; 0 unlimited
  };

  ~HTTP_Session();
  HTTP_Session(const HTTP_Session &) = delete;
  HTTP_Session &operator=(const HTTP_Session &) = delete;

  // Sends the request with the body (null: none) and receives the response
  // into response and sink (null: the body is dropped). True when an answer
  // arrived whole, whatever its status; false, with last_error(), when the
  // exchange failed on the way (no connection, TLS refused, time-out, cut
  // connection, short body, a sink or source that failed).
  bool perform(const HTTP_Request &request, HTTP_Body_Source *body, CGI_Response &response,
               HTTP_Body_Sink *sink);

  const std::string &last_error() const { return last_error_; }
  const Settings &settings() const { return settings_; }
  // "https://host:port", the IPv6 host in brackets.
  std::string base_url() const;

private:
  friend class HTTP_Session_Factory;
  HTTP_Session(const Settings &settings, HTTP_TLS_Context *ssl_ctx, bool own_ssl_ctx);
  bool init();

  struct Exchange;
  static size_t on_header(char *data, size_t size, size_t count, void *user);
  static size_t on_body(char *data, size_t size, size_t count, void *user);
  static size_t on_read(char *data, size_t size, size_t count, void *user);
  static int on_seek(void *user, int64_t offset, int origin);
  static int on_ssl_ctx(void *curl, void *ssl_ctx, void *user);
  bool perform_once(const HTTP_Request &request, HTTP_Body_Source *body, CGI_Response &response,
                    HTTP_Body_Sink *sink, int &code);

  Settings settings_;
  HTTP_TLS_Context *ssl_ctx_;
  bool own_ssl_ctx_;
  void *curl_ = nullptr;
  std::string last_error_;
};

typedef std::shared_ptr<HTTP_Session> HTTP_Session_var;

class HTTP_Session_Factory
{
public:
  // A session to host:port, or null (with a log line) when it cannot be made:
  // no host or port, an https session without a TLS context, no memory.
  // No connection is opened until the first request. local_address: null or
  // "" for any; connect_attempts: tries of a connection that is refused or
  // cannot be reached (nothing is ever sent twice); own_ssl_ctx: the session
  // deletes the context when it ends (also when it cannot be made); the
  // time-outs in seconds; max_rate in bytes per second, 0 unlimited.
  static HTTP_Session_var create(const char *host, uint16_t port, bool ssl,
                                 const char *local_address, int connect_attempts,
                                 HTTP_TLS_Context *ssl_ctx, bool own_ssl_ctx,
                                 unsigned int connect_timeout, unsigned int send_timeout,
                                 unsigned int recv_timeout, unsigned long max_rate);
  // The same with an ACE TLS context: its certificate store and its default
  // verify callback are what the session trusts. (An ACE context loads the
  // system's authorities when its SSL_CTX is first made, which costs a few
  // hundred milliseconds; an HTTP_TLS_Context starts empty.)
  static HTTP_Session_var create(const char *host, uint16_t port, bool ssl,
                                 const char *local_address, int connect_attempts,
                                 ACE_SSL_Context *ssl_ctx, bool own_ssl_ctx,
                                 unsigned int connect_timeout, unsigned int send_timeout,
                                 unsigned int recv_timeout, unsigned long max_rate);
  // Plain HTTP (a null context).
  static HTTP_Session_var create(const char *host, uint16_t port, bool ssl,
                                 const char *local_address, int connect_attempts,
                                 std::nullptr_t ssl_ctx, bool own_ssl_ctx,
                                 unsigned int connect_timeout, unsigned int send_timeout,
                                 unsigned int recv_timeout, unsigned long max_rate)
  {
    return create(host, port, ssl, local_address, connect_attempts,
                  static_cast<HTTP_TLS_Context *>(ssl_ctx), own_ssl_ctx, connect_timeout,
                  send_timeout, recv_timeout, max_rate);
  }
};

#endif
