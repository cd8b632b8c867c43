#ifndef HOST_HTTP_BASE64_H
#define HOST_HTTP_BASE64_H

#include <cstddef>
#include <string>

// Base64 text of some bytes (RFC 4648): the standard alphabet with '='
// padding, or with url_safe the URL alphabet ('-', '_') without padding.
class Base64_Encoder
{
public:
  Base64_Encoder(const void *data, size_t length, bool url_safe = false);
  // The text often carries credentials (HTTP Basic authentication): it is
  // wiped, not just freed.
  ~Base64_Encoder();
  Base64_Encoder(const Base64_Encoder &) = default;
  Base64_Encoder &operator=(const Base64_Encoder &) = default;

  const char *get() const { return text_.c_str(); }
  size_t length() const { return text_.size(); }
  const std::string &str() const { return text_; }

private:
  std::string text_;
};

// The bytes of Base64 text, either alphabet, padding optional. ok() is false
// for text that is not Base64 (a character outside the alphabet, a bad length).
class Base64_Decoder
{
public:
  Base64_Decoder(const char *text, size_t length);

  bool ok() const { return ok_; }
  const std::string &str() const { return bytes_; }

private:
  std::string bytes_;
  bool ok_ = false;
};

#endif
