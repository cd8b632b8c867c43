/*
 * Creates and parses uuid text. A new uuid is 16 bytes from the kernel's random source, with two
 * of them partly overwritten before printing. Parsing walks the text in steps of one hyphen or two
 * hex digits and fills a local array, which reaches the caller only once the whole text has
 * passed.
 */
#include "runtime/uuid_string.h"
#include "runtime/hex_digit.h"

#include <cstdio>
#include <cstring>
#include <sys/random.h>

namespace
{
  bool is_hyphen_position(size_t i)
  {
    return i == 8 || i == 13 || i == 18 || i == 23;
  }
}

std::string uuid_string()
{
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes)
  {
    ssize_t const n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0)
      filled += static_cast<size_t>(n);
  }
  // The high half of byte 6 becomes 4, so 0xab turns into 0x4b; the top two bits of byte 8 become
  // 10, so 0xff turns into 0xbf.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7],
                bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

int uuid_string_to_binary(const char *text, unsigned char uuid[16])
{
  std::memset(uuid, 0, 16);
  if (text == nullptr || std::strlen(text) != 36)
    return -1;
  unsigned char bytes[16];
  size_t byte = 0;
  for (size_t i = 0; i < 36;)
  {
    if (is_hyphen_position(i))
    {
      if (text[i] != '-')
        return -1;
      ++i;
      continue;
    }
    int const high = hex_digit_value(text[i]);
    int const low = hex_digit_value(text[i + 1]);
    if (high < 0 || low < 0 || is_hyphen_position(i + 1))
      return -1;
    bytes[byte++] = static_cast<unsigned char>(high * 16 + low);
    i += 2;
  }
  std::memcpy(uuid, bytes, 16);
  return 0;
}

bool is_uuid_string(const std::string &text)
{
  unsigned char uuid[16];
  // The parser measures with strlen, so without the search for a zero byte a valid uuid followed
  // by one and more text would pass.
  return text.find('\0') == std::string::npos && uuid_string_to_binary(text.c_str(), uuid) == 0;
}
