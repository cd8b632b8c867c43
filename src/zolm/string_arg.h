#ifndef ZOLM_STRING_ARG_H
#define ZOLM_STRING_ARG_H

// A borrowed C string, taken from a C string or a std::string, so one
// signature serves both. It owns nothing: the text must outlive it.

#include <string>

template <typename CharT>
class Basic_String_Arg
{
public:
  Basic_String_Arg(const CharT *data) : data_(data) {}
  Basic_String_Arg(const std::basic_string<CharT> &text) : data_(text.c_str()) {}

  const CharT *c_str() const { return data_; }
  // A null text counts as empty.
  bool empty() const { return data_ == nullptr || *data_ == CharT(0); }

private:
  const CharT *data_;
};

typedef Basic_String_Arg<char> String_Arg;

#endif
