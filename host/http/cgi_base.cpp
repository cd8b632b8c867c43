/*
 * Reads and writes the framing headers as typed values straight from the header fields, so no
 * second copy can drift from them, and renders the message head for writev. The derived class
 * supplies the first line through start_line().
 */
#include "http/cgi_base.h"

#include "http/http_defs.h"

#include <cstdlib>
#include <cstring>

CGI_Base::~CGI_Base() = default;

uint64_t CGI_Base::content_length() const
{
  const char *value = headers_.get(HTTP_HEAD_CONTENT_LENGTH, true);
  return value != nullptr ? std::strtoull(value, nullptr, 10) : 0;
}

void CGI_Base::content_length(uint64_t length)
{
  headers_.put(HTTP_HEAD_CONTENT_LENGTH, std::to_string(length).c_str(), true);
}

const char *CGI_Base::content_type() const
{
  return headers_.get(HTTP_HEAD_CONTENT_TYPE, true);
}

void CGI_Base::content_type(const char *type)
{
  headers_.put(HTTP_HEAD_CONTENT_TYPE, type, true);
}

int CGI_Base::iovec_count() const
{
  return 1;
}

int CGI_Base::to_iovec(iovec *iov, int count) const
{
  if (iov == nullptr || count < 1)
    return 0;
  // head_ owns the bytes the piece points to, so another call rebuilds it and ends the life of the
  // earlier piece.
  head_ = start_line();
  head_ += "\r\n";
  for (const auto &field : headers_.fields())
    head_.append(field.first).append(": ").append(field.second).append("\r\n");
  head_ += "\r\n";
  iov[0].iov_base = const_cast<char *>(head_.data());
  iov[0].iov_len = head_.size();
  return 1;
}

bool CGI_Base::keep_alive() const
{
  // An absent header matches nothing, so the answer is then true.
  return !http_header_value_match(headers_.get(HTTP_HEAD_CONNECTION, true), "close");
}

void CGI_Base::keep_alive(bool on)
{
  headers_.put(HTTP_HEAD_CONNECTION, on ? "Keep-Alive" : "close", true);
}

bool CGI_Base::chunked_transfer_encoding() const
{
  return http_header_value_match(headers_.get(HTTP_HEAD_TRANSFER_ENCODING, true), "chunked");
}

void CGI_Base::chunked_transfer_encoding(bool on)
{
  // Null removes the header, as no value is written for "not chunked".
  headers_.put(HTTP_HEAD_TRANSFER_ENCODING, on ? "chunked" : nullptr, true);
}
