#include "http_server.h"

#include <httplib.h>

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace
{
  // The connection whose request this thread serves: its socket tells
  // whether the client is still there.
  thread_local Http_Connection *current_connection = nullptr;
  // Set while a request is answered when its connection must close after
  // the answer.
  thread_local bool close_after = false;
  // Set when the request carried a known access key.
  thread_local bool key_known = false;

  // The library hands connections here, on its accepting thread, and the
  // front takes them from there.
  class Inline_Tasks : public httplib::TaskQueue
  {
  public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
  };

  // A client waiting for its answer sends nothing more, so a readable end
  // of file means it closed the connection (or its process ended).
  bool socket_peer_connected(int sock)
  {
    for (;;)
    {
      char byte;
      ssize_t const got = ::recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got > 0)
        return true;
      if (got == 0)
        return false;
      if (errno != EINTR)
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }

  // Asked while the handler runs, when the connection is still this
  // request's.
  std::function<bool()> peer_check()
  {
    if (current_connection == nullptr)
      return std::function<bool()>();
    int const sock = current_connection->socket();
    return [sock] { return socket_peer_connected(sock); };
  }

  // Whether a body the handler did not read whole may be left on the
  // connection: it would be taken for the next request.
  bool body_left(const httplib::Request &request, const httplib::Response &response)
  {
    bool const chunked = request.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    uint64_t const length = request.get_header_value<uint64_t>("Content-Length");
    if (!chunked && length == 0)
      return false;
    // An answer of failure may come before the body was read.
    if (response.status >= 400)
      return true;
    return !chunked && current_connection != nullptr && current_connection->body_read() < length;
  }

  const char *reason(int status)
  {
    switch (status)
    {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
  }

  std::string lower(std::string text)
  {
    for (char &c : text)
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
  }

  std::string error_body(int status, const std::string &message)
  {
    return "{\"error\":{\"code\":" + std::to_string(status) + ",\"message\":\"" + message + "\"}}";
  }

  // A body's length that can be told one way only: a Content-Length of
  // digits, given once, or chunks without one.
  bool framing_is_clear(const httplib::Request &request)
  {
    size_t const lengths = request.get_header_value_count("Content-Length");
    if (lengths == 0)
      return true;
    std::string const length = request.get_header_value("Content-Length");
    return lengths == 1 && !request.has_header("Transfer-Encoding") && !length.empty() && length.size() <= 19 &&
           length.find_first_not_of("0123456789") == std::string::npos;
  }

  void refuse(httplib::Response &response, int status, const std::string &message)
  {
    response.status = status;
    response.set_header("Connection", "close");
    response.set_content(error_body(status, message), "application/json");
  }

  void to_request(const httplib::Request &in, Http_Request &out)
  {
    out.method = in.method;
    out.path = in.path;
    // The last of repeated keys wins. A value runs to the next '&', so one
    // holding '=' is kept whole rather than cut at its own '='.
    size_t const mark = in.target.find('?');
    std::string const query = mark == std::string::npos ? std::string() : in.target.substr(mark + 1);
    for (size_t begin = 0; begin < query.size();)
    {
      size_t end = query.find('&', begin);
      if (end == std::string::npos)
        end = query.size();
      std::string const pair = query.substr(begin, end - begin);
      size_t const eq = pair.find('=');
      if (!pair.empty())
        out.query[httplib::detail::decode_url(pair.substr(0, eq), true)] =
          eq == std::string::npos ? std::string() : httplib::detail::decode_url(pair.substr(eq + 1), true);
      begin = end + 1;
    }
    for (const auto &field : in.headers)
      out.headers[lower(field.first)] = field.second;
    out.peer_connected = peer_check();
  }

  void to_response(const Http_Response &in, httplib::Response &out)
  {
    out.status = in.status;
    if (in.status == 204 && in.body.empty())
      return;
    if (!in.sent)
      return out.set_content(in.body, in.content_type.c_str());
    // Written by the library after the handler returned: the provider's
    // releaser learns whether the whole body went out.
    auto body = std::make_shared<std::string>(in.body);
    out.set_content_provider(
      body->size(), in.content_type,
      [body](size_t offset, size_t length, httplib::DataSink &sink) {
        return sink.write(body->data() + offset, length);
      },
      [sent = in.sent](bool written) { sent(written); });
  }
}

std::string Http_Request::header(const std::string &lower_name) const
{
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// The library's request handling, fed by the front: the front owns the
// connections, the library reads each request from one and answers it.
class Http_Library_Server : public httplib::Server
{
public:
  std::function<void(int sock)> adopt;

  // One request of the connection; false when the connection must close.
  bool serve(Http_Connection &connection, bool last)
  {
    current_connection = &connection;
    close_after = false;
    key_known = false;
    bool closed = false;
    bool const answered = process_request(connection, last, closed, nullptr);
    current_connection = nullptr;
    connection.keyed = key_known;
    return answered && !closed && !close_after;
  }

  // The library listens with a backlog of 5: a burst of clients would
  // see their connections dropped and tried again seconds later, rather
  // than taken in and answered.
  bool widen_backlog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }

private:
  bool process_and_close_socket(socket_t sock) override
  {
    adopt(sock);
    return true;
  }
};

Http_Server::Http_Server(Handler handler, const Http_Limits &limits)
  : handler_(std::move(handler)), server_(new Http_Library_Server),
    front_(limits, [this](Http_Connection &connection, bool last) { return server_->serve(connection, last); })
{
  server_->adopt = [this](int sock) { front_.adopt(sock); };
  server_->new_task_queue = [] { return new Inline_Tasks; };
  server_->set_tcp_nodelay(true);
  // Only for the Keep-Alive header of answers: the front keeps the time.
  server_->set_keep_alive_timeout(limits.idle.count());
  server_->set_keep_alive_max_count(limits.requests_per_connection);
  server_->set_exception_handler([](const httplib::Request &request, httplib::Response &response,
                                    std::exception_ptr error) {
    std::string what = "unknown exception";
    try
    {
      std::rethrow_exception(error);
    }
    catch (const std::exception &e)
    {
      what = e.what();
    }
    catch (...)
    {
    }
    std::fprintf(stderr, "request %s %s failed: %s\n", request.method.c_str(), request.path.c_str(), what.c_str());
    response.status = 500;
    response.set_content(error_body(500, "Internal Server Error"), "application/json");
  });
  // Answers the library makes itself (a malformed request, an unknown
  // method) carry the same error body as ours.
  server_->set_error_handler([](const httplib::Request &, httplib::Response &response) {
    if (response.body.empty())
      response.set_content(error_body(response.status, reason(response.status)),
                           "application/json");
  });
  // The key is checked from the head, before any body is read.
  server_->set_pre_routing_handler([this](const httplib::Request &request, httplib::Response &response) {
    key_known = known_key(request.get_header_value("X-Access-Key"));
    if (!framing_is_clear(request))
      refuse(response, 400, "Invalid Content-Length");
    else if (!key_known)
      refuse(response, 401, "Missing or unknown access key");
    else
      return httplib::Server::HandlerResponse::Unhandled;
    return httplib::Server::HandlerResponse::Handled;
  });
  server_->set_expect_100_continue_handler([this](const httplib::Request &request, httplib::Response &response) {
    if (known_key(request.get_header_value("X-Access-Key")))
      return 100;
    refuse(response, 401, "Missing or unknown access key");
    return 401;
  });
  // Called once an answer was written: whether the connection can take
  // the next request.
  server_->set_logger([](const httplib::Request &request, const httplib::Response &response) {
    if (response.get_header_value("Connection") == "close" || body_left(request, response))
      close_after = true;
  });
}

Http_Server::~Http_Server() = default;

httplib::Server &Http_Server::streaming()
{
  return *server_;
}

Http_Connection *Http_Server::request_connection()
{
  return current_connection;
}

void Http_Server::add_buffered_routes()
{
  auto without_body = [this](const httplib::Request &request, httplib::Response &response) {
    Http_Request in;
    to_request(request, in);
    Http_Response out;
    handler_(in, out);
    to_response(out, response);
  };
  // The body is gathered here, not by the library, so that it has a limit
  // that does not apply to the streaming routes.
  auto with_body = [this](const httplib::Request &request, httplib::Response &response,
                          const httplib::ContentReader &content_reader) {
    Http_Request in;
    to_request(request, in);
    size_t const limit = max_body(request.path);
    bool too_large = request.get_header_value<uint64_t>("Content-Length") > limit;
    bool const read = !too_large && content_reader([&in, &too_large, limit](const char *data, size_t length) {
      if (in.body.size() + length > limit)
      {
        too_large = true;
        return false;
      }
      in.body.append(data, length);
      return true;
    });
    if (too_large || !read)
    {
      int const status = too_large ? 413 : 400;
      response.status = status;
      response.set_header("Connection", "close");
      response.set_content(error_body(status, reason(status)), "application/json");
      return;
    }
    Http_Response out;
    handler_(in, out);
    to_response(out, response);
  };
  server_->Get(".*", without_body);
  server_->Options(".*", without_body);
  server_->Post(".*", with_body);
  server_->Put(".*", with_body);
  server_->Patch(".*", with_body);
  server_->Delete(".*", with_body);
}

bool Http_Server::listen(uint16_t port)
{
  add_buffered_routes();
  if (!front_.start())
    return false;
  bool const bound = bind(port);
  if (bound && !server_->widen_backlog())
    std::fprintf(stderr, "listen: the backlog stays at the library's\n");
  return bound;
}

bool Http_Server::bind(uint16_t port)
{
  if (port == 0)
  {
    int const bound = server_->bind_to_any_port("127.0.0.1");
    if (bound <= 0)
    {
      std::fprintf(stderr, "bind: cannot listen on 127.0.0.1\n");
      return false;
    }
    port_ = static_cast<uint16_t>(bound);
    return true;
  }
  if (!server_->bind_to_port("127.0.0.1", port))
  {
    std::fprintf(stderr, "bind: cannot listen on 127.0.0.1:%u\n", static_cast<unsigned>(port));
    return false;
  }
  port_ = port;
  return true;
}

void Http_Server::run()
{
  running_ = true;
  if (!stopping_)
    server_->listen_after_bind();
  running_ = false;
}

void Http_Server::stop_accepting()
{
  stopping_ = true;
  // The library's stop acts only once its loop runs, and must come once.
  bool stopped = false;
  while (running_)
  {
    if (!stopped && server_->is_running())
    {
      server_->stop();
      stopped = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Http_Server::stop(std::chrono::seconds wait)
{
  stop_accepting();
  return front_.stop(wait);
}
