/*
 * Turns bytes into Base64 text and back, with the work done in the constructors so that the
 * accessors just hand out the result. Both directions move bits through an integer group: three
 * bytes become four sextets, each an index into a 64-character alphabet. The decoder takes both
 * alphabets, even mixed, and reports bad input through ok().
 */
#include "http/base64.h"

#include <openssl/crypto.h>

namespace
{
const char STANDARD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char URL_SAFE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c)
{
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+' || c == '-')
    return 62;
  if (c == '/' || c == '_')
    return 63;
  return -1;
}
}

Base64_Encoder::~Base64_Encoder()
{
  OPENSSL_cleanse(&text_[0], text_.size());
}

Base64_Encoder::Base64_Encoder(const void *data, size_t length, bool url_safe)
{
  const char *alphabet = url_safe ? URL_SAFE : STANDARD;
  const unsigned char *in = static_cast<const unsigned char *>(data);
  if (in == nullptr)
    length = 0;
  // Reserving the full size, 8 characters for 5 bytes, keeps the text from being moved as it
  // grows, which would leave unwiped copies behind.
  text_.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < length; i += 3)
  {
    unsigned long const group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    text_ += alphabet[(group >> 18) & 63];
    text_ += alphabet[(group >> 12) & 63];
    text_ += alphabet[(group >> 6) & 63];
    text_ += alphabet[group & 63];
  }
  size_t const rest = length - i;
  if (rest == 0)
    return;
  unsigned long group = in[i] << 16;
  if (rest == 2)
    group |= in[i + 1] << 8;
  text_ += alphabet[(group >> 18) & 63];
  text_ += alphabet[(group >> 12) & 63];
  if (rest == 2)
    text_ += alphabet[(group >> 6) & 63];
  if (!url_safe)
    text_.append(rest == 1 ? "==" : "=");
}

Base64_Decoder::Base64_Decoder(const char *text, size_t length)
{
  if (text == nullptr)
    return;
  while (length > 0 && text[length - 1] == '=')
    --length;
  // A character carries 6 bits, so a single one left over after whole groups of four cannot make a
  // byte.
  if (length % 4 == 1)
    return;
  unsigned long group = 0;
  int bits = 0;
  for (size_t i = 0; i < length; ++i)
  {
    int const value = sextet(text[i]);
    if (value < 0)
      return;
    // Old bits may run off the top of group; just its lowest 'bits' bits are still to be written
    // out.
    group = (group << 6) | static_cast<unsigned long>(value);
    bits += 6;
    if (bits >= 8)
    {
      bits -= 8;
      bytes_ += static_cast<char>((group >> bits) & 0xff);
    }
  }
  ok_ = true;
}
