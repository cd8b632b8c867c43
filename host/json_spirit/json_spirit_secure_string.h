#ifndef JSON_SPIRIT_SECURE_STRING_H
#define JSON_SPIRIT_SECURE_STRING_H

#include <iosfwd>
#include <string>

namespace json_spirit
{
  // A secret (a password) held in a JSON value. Its text is there for whoever
  // asks for it by name (str(), c_str()), but every printed form of it, the
  // stream operator and JSON_Dump included, shows a mask instead, so a secret
  // never reaches a log line by accident. The memory that held the text is
  // wiped when the text is dropped.
  class Secure_String
  {
  public:
    static const char *const mask;

    Secure_String() = default;
    // Explicit, so that a plain string never turns into a secret (or back)
    // behind the caller's back.
    explicit Secure_String(const std::string &text);
    explicit Secure_String(std::string &&text);
    explicit Secure_String(const char *text);
    Secure_String(const Secure_String &other) = default;
    // Moving leaves no copy of the secret in the source.
    Secure_String(Secure_String &&other) noexcept;
    Secure_String &operator=(const Secure_String &other);
    Secure_String &operator=(Secure_String &&other) noexcept;
    ~Secure_String();

    const std::string &str() const { return text_; }
    std::string &str() { return text_; }
    const char *c_str() const { return text_.c_str(); }
    size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }
    // Wipes the text and leaves the secret empty.
    void clear() noexcept;

    bool operator==(const Secure_String &other) const { return text_ == other.text_; }
    bool operator!=(const Secure_String &other) const { return text_ != other.text_; }

  private:
    std::string text_;
  };

  typedef Secure_String secure_string;

  // Writes the mask, never the secret.
  std::ostream &operator<<(std::ostream &out, const Secure_String &secret);
}

#endif
