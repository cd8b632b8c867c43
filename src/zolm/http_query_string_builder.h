#ifndef ZOLM_HTTP_QUERY_STRING_BUILDER_H
#define ZOLM_HTTP_QUERY_STRING_BUILDER_H

// Appends "key=value" pairs, joined by '&', to a query string:
//
//   HTTP_Query_String_Builder_T<std::back_insert_iterator<std::string>>
//       query(std::back_inserter(request.query_string()), !request.query_string().empty());
//   query("dcPath", dc_path.c_str(), true, true, nullptr)("dsName", ds.c_str(), true, true, nullptr);

#include "zolm/http_helpers.h"
#include "zolm/snprintf_t.h"

template <typename ITERATOR>
class HTTP_Query_String_Builder_T
{
public:
  // sep: the output already holds pairs, so the first new one needs a '&'.
  HTTP_Query_String_Builder_T(ITERATOR iter, bool sep) : iter_(iter), sep_(sep) {}

  // One pair. A null or empty key adds nothing; a null value adds the key
  // alone, an empty one "key=". Keys and values are encoded with '/' and
  // blanks encoded (blanks as '+') when asked.
  HTTP_Query_String_Builder_T &operator()(const char *key, const char *val, bool encode_key,
                                          bool encode_val, const char *key_prefix)
  {
    if (key == nullptr || *key == '\0')
      return *this;
    if (sep_)
      *iter_++ = '&';
    else
      sep_ = true;
    append(key_prefix, encode_key);
    append(key, encode_key);
    if (val != nullptr)
    {
      *iter_++ = '=';
      append(val, encode_val);
    }
    return *this;
  }

  // A number, written in decimal and never encoded.
  HTTP_Query_String_Builder_T &operator()(const char *key, unsigned long val, bool encode_key,
                                          const char *key_prefix)
  {
    snprintf_t<21> text("%lu", val);
    return (*this)(key, text.c_str(), encode_key, false, key_prefix);
  }

private:
  static const unsigned long ENCODE_FLAGS = HUT_FLAG_SLASH | HUT_FLAG_SPACE;

  void append(const char *text, bool encode)
  {
    if (text == nullptr || *text == '\0')
      return;
    if (encode)
    {
      http_encode_string_i(text, ENCODE_FLAGS, iter_);
      return;
    }
    for (const char *p = text; *p != '\0'; ++p)
      *iter_++ = *p;
  }

  ITERATOR iter_;
  bool sep_;
};

#endif
