#ifndef ZOLM_HTTP_HELPERS_H
#define ZOLM_HTTP_HELPERS_H

// Percent-encoding of URL parts. Letters, digits and "-_.~" always pass; the
// flags say what else passes and how the rest is written.

enum
{
  HUT_FLAG_SLASH = 1,                // '/' is encoded (without it '/' passes)
  HUT_FLAG_SPACE = 2,                // a space becomes '+'
  HUT_FLAG_UPPERCASE = 4,            // upper-case hexadecimal digits
  HUT_FLAG_KEEP_COLON = 8,
  HUT_FLAG_KEEP_LEFT_PAREN = 16,
  HUT_FLAG_KEEP_RIGHT_PAREN = 32,
  HUT_FLAG_KEEP_SINGLE_QUOTE = 64,
  HUT_FLAG_KEEP_ASTERISK = 128,
  HUT_FLAG_KEEP_EXCLAMATION = 512,
  HUT_FLAG_KEEP_POUND = 1024,
  HUT_FLAG_KEEP_DOLLAR = 2048,
  HUT_FLAG_KEEP_AMPERSAND = 4096,
  HUT_FLAG_KEEP_PLUS = 8192,
  HUT_FLAG_KEEP_COMMA = 16384,
  HUT_FLAG_KEEP_SEMICOLON = 32768,
  HUT_FLAG_KEEP_EQUAL = 65536,
  HUT_FLAG_KEEP_QUESTION = 131072,
  HUT_FLAG_KEEP_AT = 262144,
  // What JavaScript's encodeURIComponent leaves alone.
  HUT_FLAG_JS_ENCODE_URI_COMPONENT = HUT_FLAG_SLASH | HUT_FLAG_UPPERCASE | HUT_FLAG_KEEP_LEFT_PAREN |
                                     HUT_FLAG_KEEP_RIGHT_PAREN | HUT_FLAG_KEEP_SINGLE_QUOTE |
                                     HUT_FLAG_KEEP_ASTERISK | HUT_FLAG_KEEP_EXCLAMATION,
  // What JavaScript's encodeURI leaves alone.
  HUT_FLAG_JS_ENCODE_URI = HUT_FLAG_UPPERCASE | HUT_FLAG_KEEP_COLON | HUT_FLAG_KEEP_LEFT_PAREN |
                           HUT_FLAG_KEEP_RIGHT_PAREN | HUT_FLAG_KEEP_SINGLE_QUOTE |
                           HUT_FLAG_KEEP_ASTERISK | HUT_FLAG_KEEP_EXCLAMATION |
                           HUT_FLAG_KEEP_POUND | HUT_FLAG_KEEP_DOLLAR | HUT_FLAG_KEEP_AMPERSAND |
                           HUT_FLAG_KEEP_PLUS | HUT_FLAG_KEEP_COMMA | HUT_FLAG_KEEP_SEMICOLON |
                           HUT_FLAG_KEEP_EQUAL | HUT_FLAG_KEEP_QUESTION | HUT_FLAG_KEEP_AT
};

namespace zolm
{
  namespace http_detail
  {
    // The flag that lets c pass unencoded; 0 for a character no flag keeps.
    inline unsigned long keep_flag(unsigned char c)
    {
      switch (c)
      {
      case ':': return HUT_FLAG_KEEP_COLON;
      case '(': return HUT_FLAG_KEEP_LEFT_PAREN;
      case ')': return HUT_FLAG_KEEP_RIGHT_PAREN;
      case '\'': return HUT_FLAG_KEEP_SINGLE_QUOTE;
      case '*': return HUT_FLAG_KEEP_ASTERISK;
      case '!': return HUT_FLAG_KEEP_EXCLAMATION;
      case '#': return HUT_FLAG_KEEP_POUND;
      case '$': return HUT_FLAG_KEEP_DOLLAR;
      case '&': return HUT_FLAG_KEEP_AMPERSAND;
      case '+': return HUT_FLAG_KEEP_PLUS;
      case ',': return HUT_FLAG_KEEP_COMMA;
      case ';': return HUT_FLAG_KEEP_SEMICOLON;
      case '=': return HUT_FLAG_KEEP_EQUAL;
      case '?': return HUT_FLAG_KEEP_QUESTION;
      case '@': return HUT_FLAG_KEEP_AT;
      default: return 0;
      }
    }

    inline bool unreserved(unsigned char c)
    {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '_' || c == '.' || c == '~';
    }
  }
}

// Percent-encodes str into out (an output iterator of char; an iterator
// passed as an lvalue is advanced). False, with nothing written, for a null
// or empty string.
template <typename ITERATOR>
bool http_encode_string_i(const char *str, unsigned long flags, ITERATOR &&out)
{
  if (str == nullptr || *str == '\0')
    return false;
  const char *const digits = (flags & HUT_FLAG_UPPERCASE) != 0 ? "0123456789ABCDEF"
                                                                 : "0123456789abcdef";
  for (const char *p = str; *p != '\0'; ++p)
  {
    unsigned char const c = static_cast<unsigned char>(*p);
    if (zolm::http_detail::unreserved(c) || (c == '/' && (flags & HUT_FLAG_SLASH) == 0))
    {
      *out++ = static_cast<char>(c);
      continue;
    }
    unsigned long const keep = zolm::http_detail::keep_flag(c);
    if (keep != 0 && (flags & keep) != 0)
    {
      *out++ = static_cast<char>(c);
      continue;
    }
    if (c == ' ' && (flags & HUT_FLAG_SPACE) != 0)
    {
      *out++ = '+';
      continue;
    }
    *out++ = '%';
    *out++ = digits[c >> 4];
    *out++ = digits[c & 0x0f];
  }
  return true;
}

#endif
