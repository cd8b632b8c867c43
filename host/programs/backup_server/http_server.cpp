#include "http_server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace
{
  // A peer that stops talking does not hold its thread for ever.
  const time_t IO_TIMEOUT_SECONDS = 300;
  const time_t KEEP_ALIVE_SECONDS = 60;
  const size_t KEEP_ALIVE_REQUESTS = 10000;

  // Every connection gets a thread of its own, as many as there are
  // connections: long uploads never hold back short JSON requests.
  class Thread_Per_Connection : public httplib::TaskQueue
  {
  public:
    void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
    void shutdown() override {}
  };

  bool is_end(const sockaddr_storage &address, const std::string &ip, int port)
  {
    char text[INET6_ADDRSTRLEN] = "";
    int found_port = -1;
    if (address.ss_family == AF_INET)
    {
      const sockaddr_in &in = reinterpret_cast<const sockaddr_in &>(address);
      ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
      found_port = ntohs(in.sin_port);
    }
    else if (address.ss_family == AF_INET6)
    {
      const sockaddr_in6 &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
      ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      found_port = ntohs(in6.sin6_port);
    }
    return found_port == port && ip == text;
  }

  // The socket of the request's connection: the one of this process between
  // the request's two ends (the library does not hand its socket to
  // handlers); -1 when there is none. Its handler runs while the connection
  // is open, so the number stays the connection's meanwhile.
  int connection_socket(const std::string &local_ip, int local_port, const std::string &remote_ip, int remote_port)
  {
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
      return -1;
    int found = -1;
    while (const dirent *entry = ::readdir(dir))
    {
      char *end = nullptr;
      long const fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir))
        continue;
      sockaddr_storage local{}, remote{};
      socklen_t local_size = sizeof local, remote_size = sizeof remote;
      if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&local), &local_size) == 0 &&
          ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&remote), &remote_size) == 0 &&
          is_end(local, local_ip, local_port) && is_end(remote, remote_ip, remote_port))
      {
        found = static_cast<int>(fd);
        break;
      }
    }
    ::closedir(dir);
    return found;
  }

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

  // Looks the socket up at the first question only: most requests never ask.
  std::function<bool()> peer_check(const httplib::Request &request)
  {
    auto sock = std::make_shared<int>(-2);
    return [sock, local_ip = request.local_addr, local_port = request.local_port, remote_ip = request.remote_addr,
            remote_port = request.remote_port] {
      if (*sock == -2)
        *sock = connection_socket(local_ip, local_port, remote_ip, remote_port);
      return *sock < 0 || socket_peer_connected(*sock);
    };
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
    out.peer_connected = peer_check(in);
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

Http_Server::Http_Server(Handler handler) : handler_(std::move(handler)), server_(new httplib::Server)
{
  server_->new_task_queue = [] { return new Thread_Per_Connection; };
  server_->set_read_timeout(IO_TIMEOUT_SECONDS);
  server_->set_write_timeout(IO_TIMEOUT_SECONDS);
  server_->set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
  server_->set_keep_alive_max_count(KEEP_ALIVE_REQUESTS);
  server_->set_tcp_nodelay(true);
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
}

Http_Server::~Http_Server() = default;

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
    bool too_large = false;
    bool const read = content_reader([&in, &too_large](const char *data, size_t length) {
      if (in.body.size() + length > MAX_BODY_SIZE)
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
  server_->listen_after_bind();
}
