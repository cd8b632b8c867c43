#ifndef HOST_HTTP_CGI_BASE_H
#define HOST_HTTP_CGI_BASE_H

#include "http/http_headers.h"

#include <sys/uio.h>

#include <cstdint>
#include <string>

// What an HTTP request and an HTTP response share: the header fields and the
// typed accessors of the framing headers. The accessors are virtual so that a
// message class can read them its own way; these are the library's readings.
class CGI_Base
{
public:
  CGI_Base() = default;
  virtual ~CGI_Base();

  // Content-Length; 0 when absent or not a number.
  virtual uint64_t content_length() const;
  virtual void content_length(uint64_t length);
  // Content-Type; null when absent.
  virtual const char *content_type() const;
  virtual void content_type(const char *type);
  // The message head (start line, header fields, empty line) as the pieces
  // a writev(2) sends: iovec_count() pieces, filled by to_iovec, which
  // returns the number it filled (never more than count). The pieces point
  // into this object and stay valid until it changes.
  virtual int iovec_count() const;
  virtual int to_iovec(iovec *iov, int count) const;
  // Connection: keep-alive unless "close" is listed.
  virtual bool keep_alive() const;
  virtual void keep_alive(bool on);
  // Transfer-Encoding: chunked.
  virtual bool chunked_transfer_encoding() const;
  virtual void chunked_transfer_encoding(bool on);

  HTTP_Headers &headers() { return headers_; }
  const HTTP_Headers &headers() const { return headers_; }

protected:
  // "GET /path HTTP/1.1" or "HTTP/1.1 200 OK".
  virtual std::string start_line() const = 0;

private:
  HTTP_Headers headers_;
  mutable std::string head_;
};

#endif
