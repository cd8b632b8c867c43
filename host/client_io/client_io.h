#ifndef CLIENT_IO_CLIENT_IO_H
#define CLIENT_IO_CLIENT_IO_H

#include "client_io/client_io_base.h"
#include "http/http_session.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

class HTTP_TLS_Context;

// A client that reads one remote file over HTTP(S) as a stream: connect to
// an endpoint with a base path, open a file below it, seek and read. Reads
// are ranged GET requests on one kept-alive connection, so only the bytes
// asked for travel and nothing of the file is held in memory. The options'
// extra options go out as header fields of every request.
//
// Over TLS the server is verified with the TLS context handed to
// tls_context() before connect (its certificate store and verify
// callback); connect refuses TLS without one.
//
// One thread at a time.
class Client_IO : public Client_IO_Base
{
public:
  enum Protocol
  {
    PROTO_HTTP = 1
  };
  enum Open_Mode
  {
    MODE_READ = 1
  };

  Client_IO();
  virtual ~Client_IO();
  Client_IO(const Client_IO &) = delete;
  Client_IO &operator=(const Client_IO &) = delete;

  // Takes over the context.
  void tls_context(HTTP_TLS_Context *context);

  // host: a name or an IPv6 literal without brackets; base_path: the path
  // the files are named below ("/folder").
  bool connect(int protocol, const std::string &host, uint16_t port, bool ssl, const std::string &base_path,
               const Options &options);
  // path: below the base path, already in URL form (segments and query
  // percent-encoded), optionally with a query ("disk-flat.vmdk?dsName=ds").
  // Only reading (mode 1) is served. The file must exist.
  bool open(const std::string &path, int mode, int flags, int perm);
  // The new position (whence 0 from the start, 1 from the current position,
  // 2 from the end), -1 on failure.
  int64_t seek(int64_t offset, int whence);
  // Up to length bytes from the position: the count, 0 at the end of the
  // file, -1 on failure.
  ssize_t read(void *buffer, size_t length);
  void close();
  void disconnect();
  bool is_connected() const { return static_cast<bool>(session_); }
  bool is_open() const { return opened_; }
  // Size of the open file.
  uint64_t file_size() const { return size_; }
  // The text of the last failure.
  const std::string &error() const { return error_; }

private:
  bool fail(const std::string &text);
  void add_headers(HTTP_Request &request) const;
  HTTP_Request request(int method) const;

  std::unique_ptr<HTTP_TLS_Context> tls_context_;
  HTTP_Session_var session_;
  std::string base_path_;
  Options options_;
  std::string path_;
  std::string query_;
  bool opened_ = false;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  std::string error_;
};

#endif
