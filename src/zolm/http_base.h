#ifndef ZOLM_HTTP_BASE_H
#define ZOLM_HTTP_BASE_H

// The framing headers of an HTTP/1.1 message, read and written the module's
// way over the host's message class (CGI_Response or another CGI_Base).

#include "http/http_defs.h"

#include <ace/OS_NS_stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

template <typename BASE>
class HTTP_Base : public BASE
{
public:
  HTTP_Base() : BASE(1), minor_version_(1) {}
  virtual ~HTTP_Base() {}

  // 0 when the header is absent.
  virtual uint64_t content_length() const override
  {
    const char *value = this->headers().get(HTTP_HEAD_CONTENT_LENGTH, true);
    return value != nullptr ? ACE_OS::strtoull(value, nullptr, 10) : 0;
  }

  virtual void content_length(uint64_t length) override
  {
    char text[32];
    std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(length));
    this->headers().put(HTTP_HEAD_CONTENT_LENGTH, text, true);
  }

  virtual const char *content_type() const override
  {
    return this->headers().get(HTTP_HEAD_CONTENT_TYPE, true);
  }

  virtual void content_type(const char *type) override
  {
    this->headers().put(HTTP_HEAD_CONTENT_TYPE, type, true);
  }

  // "close" ends the connection whatever the version; otherwise HTTP/1.1
  // keeps it, and HTTP/1.0 only when asked to.
  virtual bool keep_alive() const override
  {
    const char *value = this->headers().get(HTTP_HEAD_CONNECTION, true);
    if (http_header_value_match(value, "close"))
      return false;
    return http_header_value_match(value, "Keep-Alive") || minor_version_ > 0;
  }

  virtual void keep_alive(bool on) override
  {
    this->headers().put(HTTP_HEAD_CONNECTION, on ? "Keep-Alive" : "close", true);
  }

  virtual bool chunked_transfer_encoding() const override
  {
    const char *value = this->headers().get(HTTP_HEAD_TRANSFER_ENCODING, true);
    return value != nullptr && std::strcmp(value, "chunked") == 0;
  }

  virtual void chunked_transfer_encoding(bool on) override
  {
    this->headers().put(HTTP_HEAD_TRANSFER_ENCODING, on ? "chunked" : nullptr, true);
  }

protected:
  int minor_version_;
};

#endif
