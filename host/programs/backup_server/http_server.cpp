#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace
{
  const char *reason(int status)
  {
    switch (status)
    {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Unknown";
    }
  }

  std::string lower(std::string text)
  {
    for (char &c : text)
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
  }

  std::string trim(const std::string &text)
  {
    size_t const b = text.find_first_not_of(" \t");
    if (b == std::string::npos)
      return std::string();
    size_t const e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
  }

  int hex_value(char c)
  {
    if (c >= '0' && c <= '9')
      return c - '0';
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    return -1;
  }

  // False on a broken escape.
  bool percent_decode(const std::string &in, std::string &out, bool plus_is_blank)
  {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i)
    {
      if (in[i] == '%')
      {
        if (i + 2 >= in.size())
          return false;
        int const hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
        if (hi < 0 || lo < 0)
          return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
      }
      else if (in[i] == '+' && plus_is_blank)
        out += ' ';
      else
        out += in[i];
    }
    return true;
  }

  // Reads from a socket through a buffer.
  class Reader
  {
  public:
    explicit Reader(int fd) : fd_(fd) {}

    // The bytes up to and including delimiter, at most limit of them; false
    // when the peer closed, the limit was passed or reading failed.
    bool read_until(const std::string &delimiter, size_t limit, std::string &out)
    {
      for (;;)
      {
        size_t const at = buffer_.find(delimiter);
        if (at != std::string::npos)
        {
          if (at + delimiter.size() > limit)
            return false;
          out = buffer_.substr(0, at + delimiter.size());
          buffer_.erase(0, at + delimiter.size());
          return true;
        }
        if (buffer_.size() > limit || !fill())
          return false;
      }
    }

    bool read_exactly(size_t n, std::string &out)
    {
      while (buffer_.size() < n)
        if (!fill())
          return false;
      out.append(buffer_, 0, n);
      buffer_.erase(0, n);
      return true;
    }

    bool idle() const { return buffer_.empty(); }

  private:
    bool fill()
    {
      char chunk[65536];
      ssize_t n;
      do
        n = ::recv(fd_, chunk, sizeof chunk, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0)
        return false;
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }

    int fd_;
    std::string buffer_;
  };

  bool send_all(int fd, const std::string &data)
  {
    size_t sent = 0;
    while (sent < data.size())
    {
      ssize_t const n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  bool send_response(int fd, const Http_Response &response, bool keep_alive)
  {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
    if (!response.body.empty() || response.status != 204)
      head += "Content-Type: " + response.content_type + "\r\n";
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    head += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    head += "\r\n";
    return send_all(fd, head + response.body);
  }

  Http_Response error_response(int status, const std::string &message)
  {
    Http_Response r;
    r.status = status;
    r.body = "{\"error\":{\"code\":" + std::to_string(status) + ",\"message\":\"" + message + "\"}}";
    return r;
  }

  bool parse_size(const std::string &text, int base, size_t &out)
  {
    if (text.empty() || text.size() > 16)
      return false;
    size_t value = 0;
    for (char c : text)
    {
      int const digit = base == 16 ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (digit < 0 || digit >= base)
        return false;
      value = value * base + digit;
    }
    out = value;
    return true;
  }

  enum Read_Result
  {
    READ_OK,
    READ_CLOSED,
    READ_BAD,
    READ_TOO_LARGE,
    READ_UNSUPPORTED
  };

  Read_Result read_chunked(Reader &reader, std::string &body)
  {
    for (;;)
    {
      std::string line;
      if (!reader.read_until("\r\n", 1024, line))
        return READ_BAD;
      std::string size_text = line.substr(0, line.size() - 2);
      size_t const ext = size_text.find(';');
      if (ext != std::string::npos)
        size_text.erase(ext);
      size_t size = 0;
      if (!parse_size(trim(size_text), 16, size))
        return READ_BAD;
      if (size == 0)
        break;
      if (body.size() + size > Http_Server::MAX_BODY_SIZE)
        return READ_TOO_LARGE;
      std::string crlf;
      if (!reader.read_exactly(size, body) || !reader.read_exactly(2, crlf) || crlf != "\r\n")
        return READ_BAD;
    }
    // Trailer fields, up to the empty line.
    for (;;)
    {
      std::string line;
      if (!reader.read_until("\r\n", Http_Server::MAX_HEAD_SIZE, line))
        return READ_BAD;
      if (line == "\r\n")
        return READ_OK;
    }
  }

  Read_Result read_request(int fd, Reader &reader, Http_Request &request, bool &keep_alive)
  {
    std::string head;
    if (!reader.read_until("\r\n\r\n", Http_Server::MAX_HEAD_SIZE, head))
      return reader.idle() ? READ_CLOSED : READ_TOO_LARGE;
    size_t const line_end = head.find("\r\n");
    std::string const start = head.substr(0, line_end);
    size_t const sp1 = start.find(' ');
    size_t const sp2 = start.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1)
      return READ_BAD;
    request.method = start.substr(0, sp1);
    std::string const target = start.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string const version = start.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
      return READ_BAD;
    keep_alive = version == "HTTP/1.1";

    size_t pos = line_end + 2;
    while (pos < head.size() - 2)
    {
      size_t const end = head.find("\r\n", pos);
      std::string const field = head.substr(pos, end - pos);
      pos = end + 2;
      size_t const colon = field.find(':');
      if (colon == std::string::npos || colon == 0)
        return READ_BAD;
      request.headers[lower(field.substr(0, colon))] = trim(field.substr(colon + 1));
    }
    std::string const connection = lower(request.header("connection"));
    if (connection.find("close") != std::string::npos)
      keep_alive = false;
    else if (connection.find("keep-alive") != std::string::npos)
      keep_alive = true;

    size_t const question = target.find('?');
    if (!percent_decode(target.substr(0, question), request.path, false) || request.path.empty() ||
        request.path[0] != '/')
      return READ_BAD;
    if (question != std::string::npos)
    {
      std::string const query = target.substr(question + 1);
      size_t begin = 0;
      while (begin <= query.size())
      {
        size_t end = query.find('&', begin);
        if (end == std::string::npos)
          end = query.size();
        std::string const pair = query.substr(begin, end - begin);
        if (!pair.empty())
        {
          size_t const eq = pair.find('=');
          std::string key, value;
          if (!percent_decode(pair.substr(0, eq), key, true) ||
              (eq != std::string::npos && !percent_decode(pair.substr(eq + 1), value, true)))
            return READ_BAD;
          request.query[key] = value;
        }
        begin = end + 1;
      }
    }

    if (lower(request.header("expect")) == "100-continue")
      send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    std::string const encoding = lower(request.header("transfer-encoding"));
    if (!encoding.empty())
    {
      if (encoding != "chunked")
        return READ_UNSUPPORTED;
      return read_chunked(reader, request.body);
    }
    std::string const length_text = request.header("content-length");
    if (length_text.empty())
      return READ_OK;
    size_t length = 0;
    if (!parse_size(length_text, 10, length))
      return READ_BAD;
    if (length > Http_Server::MAX_BODY_SIZE)
      return READ_TOO_LARGE;
    return reader.read_exactly(length, request.body) ? READ_OK : READ_BAD;
  }
}

std::string Http_Request::header(const std::string &lower_name) const
{
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

bool Http_Server::listen(uint16_t port)
{
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0)
  {
    std::perror("socket");
    return false;
  }
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
  {
    std::perror("bind");
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  return true;
}

void Http_Server::run()
{
  for (;;)
  {
    int const fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
    {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
        continue;
      std::perror("accept");
      return;
    }
    std::thread([this, fd] { serve(fd); }).detach();
  }
}

void Http_Server::serve(int fd)
{
  // A peer that stops talking does not hold its thread for ever.
  timeval timeout{300, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Reader reader(fd);
  for (;;)
  {
    Http_Request request;
    bool keep_alive = false;
    Read_Result const read = read_request(fd, reader, request, keep_alive);
    if (read == READ_CLOSED)
      break;
    if (read != READ_OK)
    {
      int const status = read == READ_TOO_LARGE ? 413 : read == READ_UNSUPPORTED ? 501 : 400;
      send_response(fd, error_response(status, reason(status)), false);
      break;
    }
    Http_Response response;
    try
    {
      handler_(request, response);
    }
    catch (const std::exception &e)
    {
      response = error_response(500, "Internal Server Error");
      std::fprintf(stderr, "request %s %s failed: %s\n", request.method.c_str(), request.path.c_str(), e.what());
    }
    if (!send_response(fd, response, keep_alive) || !keep_alive)
      break;
  }
  ::close(fd);
}
