/*
 * Reads a remote file by turning a position into HTTP requests on one session. connect() makes the
 * session, open() learns the size with a HEAD request, and read() sends a GET for the range at the
 * position, whose answer Range_Sink copies straight into the caller's buffer. The calls must come
 * in that order: open() needs a session, seek() and read() need an open file. Size and position
 * are kept here, so seek() sends nothing. A failing call leaves its text in error_ through fail().
 */
#include "client_io/client_io.h"

#include "http/http_defs.h"
#include "http/http_tls_context.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace
{
const int CONNECT_ATTEMPTS = 3;
const unsigned int CONNECT_TIMEOUT_SECONDS = 60;

// Copies the part [position, position + length) of the file into the
// caller's buffer from a range answer (206, starting at the position) or
// from a whole-file answer (200, starting at 0) of a server that ignores the
// range. Other answers' bodies are dropped.
class Range_Sink : public HTTP_Body_Sink
{
public:
  Range_Sink(char *buffer, size_t length, uint64_t position) : buffer_(buffer), length_(length), position_(position) {}

  bool write(const char *data, size_t length, const CGI_Response &response) override
  {
    int const status = response.status();
    if (status != 206 && status != 200)
      return true;
    // File offset of this piece's first byte. With position 100, length 50 and a 200 answer in
    // pieces of 64 bytes, the first piece lies wholly before the part; the second starts at 64, so
    // 28 bytes from data + 36 go to the buffer's start; the third starts at 128 and gives the last
    // 22.
    uint64_t const first = (status == 206 ? position_ : 0) + received_;
    received_ += length;
    uint64_t const from = std::max(first, position_);
    uint64_t const to = std::min(first + length, position_ + length_);
    if (from < to)
    {
      std::memcpy(buffer_ + (from - position_), data + (from - first), static_cast<size_t>(to - from));
      // Pieces arrive in file order, so the end of the last copied piece is also the count of
      // bytes filled without a gap.
      filled_ = std::max<size_t>(filled_, static_cast<size_t>(to - position_));
    }
    return true;
  }
  size_t filled() const { return filled_; }

private:
  char *buffer_;
  size_t length_;
  uint64_t position_;
  uint64_t received_ = 0;
  size_t filled_ = 0;
};

std::string status_text(int status)
{
  return "HTTP status " + std::to_string(status);
}
}

Client_IO::Client_IO() = default;

Client_IO::~Client_IO()
{
  disconnect();
}

void Client_IO::tls_context(HTTP_TLS_Context *context)
{
  tls_context_.reset(context);
}

bool Client_IO::fail(const std::string &text)
{
  error_ = text;
  return false;
}

bool Client_IO::connect(int protocol, const std::string &host, uint16_t port, bool ssl, const std::string &base_path,
                        const Options &options)
{
  // The old session goes first, so a connect that fails leaves the client unconnected rather than
  // on the earlier server.
  disconnect();
  error_.clear();
  if (protocol != PROTO_HTTP)
    return fail("unsupported protocol " + std::to_string(protocol));
  if (ssl && !tls_context_)
    return fail("no TLS trust for " + host);
  unsigned int const timeout = options.socket_timeout_seconds > 0 ? options.socket_timeout_seconds : 0;
  // The session keeps its own copy of the trust; this client may connect again.
  HTTP_TLS_Context *context = nullptr;
  if (ssl)
  {
    X509_STORE *store = tls_context_->cert_store();
    if (store == nullptr || X509_STORE_up_ref(store) != 1)
      return fail("no TLS trust for " + host);
    // The reference added above is meant for the new context. If the allocation fails nobody holds
    // it, so it is given back below.
    context = new (std::nothrow) HTTP_TLS_Context(store);
    if (context == nullptr)
    {
      X509_STORE_free(store);
      return fail("out of memory");
    }
    context->verify_callback(tls_context_->verify_callback());
  }
  session_ = HTTP_Session_Factory::create(host.c_str(), port, ssl, nullptr, CONNECT_ATTEMPTS, context, true,
                                          CONNECT_TIMEOUT_SECONDS, timeout, timeout, 0);
  if (!session_)
    return fail("cannot make a session to " + host + ":" + std::to_string(port));
  base_path_ = base_path;
  // request() puts a slash between base path and file, so trailing ones are cut here: "/folder/"
  // becomes "/folder" and "/" becomes empty.
  while (!base_path_.empty() && base_path_.back() == '/')
    base_path_.pop_back();
  options_ = options;
  return true;
}

void Client_IO::add_headers(HTTP_Request &request) const
{
  for (const auto &option : options_.extra_options)
    request.headers().put(option.first.c_str(), option.second.c_str(), true);
}

HTTP_Request Client_IO::request(int method) const
{
  HTTP_Request request(method, (base_path_ + "/" + path_).c_str(), true);
  request.query_string() = query_;
  add_headers(request);
  return request;
}

bool Client_IO::open(const std::string &path, int mode, int flags, int perm)
{
  // Closing first means a failed open leaves no file open, not the earlier one.
  close();
  error_.clear();
  if (!session_)
    return fail("not connected");
  if (mode != MODE_READ)
    return fail("only reading is served");
  // "/a/disk.vmdk?dsName=ds" gives the path "a/disk.vmdk" and the query "dsName=ds". Without a
  // question mark, substr() takes the whole text.
  size_t const question = path.find('?');
  path_ = path.substr(0, question);
  query_ = question == std::string::npos ? std::string() : path.substr(question + 1);
  while (!path_.empty() && path_.front() == '/')
    path_.erase(0, 1);

  HTTP_Request head = request(HTTP_METHOD_HEAD);
  CGI_Response response;
  if (!session_->perform(head, nullptr, response, nullptr))
    return fail(session_->last_error());
  if (response.status() != 200)
    return fail(status_text(response.status()));
  const char *length = response.headers().get(HTTP_HEAD_CONTENT_LENGTH, true);
  if (length == nullptr)
    return fail("the server did not tell the size of " + path_);
  size_ = std::strtoull(length, nullptr, 10);
  position_ = 0;
  opened_ = true;
  return true;
}

int64_t Client_IO::seek(int64_t offset, int whence)
{
  if (!opened_)
  {
    fail("no file is open");
    return -1;
  }
  // An unknown whence also lands on the file size here, but the next test refuses it. With size
  // 1000, seek(-100, 2) gives 900. A position past the end is accepted; read() then returns 0.
  int64_t const base = whence == 0 ? 0 : whence == 1 ? static_cast<int64_t>(position_) : static_cast<int64_t>(size_);
  if ((whence < 0 || whence > 2) || base + offset < 0)
  {
    fail("invalid seek");
    return -1;
  }
  position_ = static_cast<uint64_t>(base + offset);
  return static_cast<int64_t>(position_);
}

ssize_t Client_IO::read(void *buffer, size_t length)
{
  if (!opened_)
  {
    fail("no file is open");
    return -1;
  }
  if (length == 0 || position_ >= size_)
    return 0;
  // The range's last byte is inclusive, hence the - 1 below: at position 900 of 1000 bytes, a read
  // of 4096 asks for "bytes=900-999". The zero cases were returned above, so the subtraction
  // cannot wrap.
  uint64_t const wanted = std::min<uint64_t>(length, size_ - position_);
  HTTP_Request get = request(HTTP_METHOD_GET);
  get.headers().put(HTTP_HEAD_RANGE,
                    ("bytes=" + std::to_string(position_) + "-" + std::to_string(position_ + wanted - 1)).c_str(),
                    true);
  CGI_Response response;
  Range_Sink sink(static_cast<char *>(buffer), static_cast<size_t>(wanted), position_);
  if (!session_->perform(get, nullptr, response, &sink))
  {
    fail(session_->last_error());
    return -1;
  }
  if (response.status() != 206 && response.status() != 200)
  {
    fail(status_text(response.status()));
    return -1;
  }
  // The position moves only by what arrived, so after a short answer the next read goes on from
  // the first byte not received.
  size_t const got = sink.filled();
  position_ += got;
  return static_cast<ssize_t>(got);
}

void Client_IO::close()
{
  // The session stays, so another file can be opened without a new connect().
  opened_ = false;
  path_.clear();
  query_.clear();
  size_ = 0;
  position_ = 0;
}

void Client_IO::disconnect()
{
  close();
  session_.reset();
}
