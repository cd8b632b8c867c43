#include "vmware/common/name_filter.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <locale.h>
#include <vector>
#include <wctype.h>

namespace
{
// Unicode's case mapping from the C library's UTF-8 locale, made once; the
// process locale is left alone (the host sets its own).
locale_t utf8_locale()
{
  static locale_t const locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// A byte that starts no valid sequence stands for itself, above every code
// point, so that it only ever matches the same byte.
const char32_t RAW_BYTE_BASE = 0x110000;

// Decodes one UTF-8 sequence at [at, end) (shortest form, no surrogates) and
// moves past it; an invalid byte is taken alone.
char32_t next_code_point(const unsigned char *&at, const unsigned char *end)
{
  unsigned char const lead = *at++;
  if (lead < 0x80)
    return lead;
  int length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (length == 0 || end - at < length - 1)
    return RAW_BYTE_BASE + lead;
  char32_t point = lead & (0x7F >> length);
  for (int i = 1; i < length; ++i)
  {
    if ((at[i - 1] & 0xC0) != 0x80)
      return RAW_BYTE_BASE + lead;
    point = (point << 6) | (at[i - 1] & 0x3F);
  }
  static const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
    return RAW_BYTE_BASE + lead;
  at += length - 1;
  return point;
}

char32_t fold(char32_t point)
{
  if (point < 0x80)
    return point >= 'A' && point <= 'Z' ? point + ('a' - 'A') : point;
  locale_t const locale = utf8_locale();
  if (point >= RAW_BYTE_BASE || locale == static_cast<locale_t>(0))
    return point;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(point), locale));
}

std::u32string folded(const char *text, size_t size)
{
  std::u32string out;
  out.reserve(size);
  const unsigned char *at = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *const end = at + size;
  while (at < end)
    out.push_back(fold(next_code_point(at, end)));
  return out;
}
}

bool name_matches_needle(const char *needle, const std::string &name)
{
  if (needle == nullptr || *needle == '\0')
    return true;
  std::u32string const folded_name = folded(name.data(), name.size());
  std::u32string const folded_needle = folded(needle, std::strlen(needle));
  if (folded_name.find(folded_needle) != std::u32string::npos)
    return true;
  std::string const escaped = escaped_entity_name(needle);
  return escaped != needle && folded_name.find(folded(escaped.data(), escaped.size())) != std::u32string::npos;
}

std::string escaped_entity_name(const std::string &name)
{
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i)
  {
    char const c = name[i];
    if (c == '/')
      out += "%2f";
    else if (c == '\\')
      out += "%5c";
    else if (c == '%' && !(i + 2 < name.size() && isxdigit(static_cast<unsigned char>(name[i + 1])) &&
                           isxdigit(static_cast<unsigned char>(name[i + 2]))))
      out += "%25";
    else
      out += c;
  }
  return out;
}
