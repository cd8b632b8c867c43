#include "json_spirit/json_spirit_secure_string.h"

#include <ostream>
#include <string.h>
#include <utility>

namespace json_spirit
{
  namespace
  {
    // Zeroes the whole buffer, not only the visible text: a shorter secret may
    // have been assigned over a longer one.
    void wipe(std::string &text) noexcept
    {
      text.resize(text.capacity());
      if (!text.empty())
        explicit_bzero(&text[0], text.size());
      text.clear();
    }
  }

  const char *const Secure_String::mask = "******";

  Secure_String::Secure_String(const std::string &text) : text_(text) {}

  Secure_String::Secure_String(std::string &&text) : text_(std::move(text))
  {
    wipe(text);
  }

  Secure_String::Secure_String(const char *text) : text_(text != nullptr ? text : "") {}

  // A moved string may leave its characters behind in the source's own small
  // buffer; the source is wiped after each move for that reason.
  Secure_String::Secure_String(Secure_String &&other) noexcept : text_(std::move(other.text_))
  {
    wipe(other.text_);
  }

  Secure_String &Secure_String::operator=(const Secure_String &other)
  {
    if (this != &other)
    {
      wipe(text_);
      text_ = other.text_;
    }
    return *this;
  }

  Secure_String &Secure_String::operator=(Secure_String &&other) noexcept
  {
    if (this != &other)
    {
      wipe(text_);
      text_ = std::move(other.text_);
      wipe(other.text_);
    }
    return *this;
  }

  Secure_String::~Secure_String()
  {
    wipe(text_);
  }

  void Secure_String::clear() noexcept
  {
    wipe(text_);
  }

  std::ostream &operator<<(std::ostream &out, const Secure_String &)
  {
    return out << Secure_String::mask;
  }
}
