/*
 * Parses a complete JSON text with yajl, whose callbacks feed a Value_Builder. The other overloads
 * and the read_string names all end in the read() that takes a pointer and a length, which creates
 * a new parser and builder for each call. Only after the parse succeeded and the builder is
 * complete is the result moved to the caller.
 */
#include "json_spirit/json_spirit_reader.h"

#include "json_spirit/json_spirit_builder.h"
#include "json_spirit/yajl_events.h"

#include <iterator>
#include <stdexcept>
#include <utility>

namespace json_spirit
{
  namespace
  {
    using Builder_Events = Yajl_Events<Value_Builder,
      &Value_Builder::null, &Value_Builder::boolean, &Value_Builder::number,
      &Value_Builder::string, &Value_Builder::start_map, &Value_Builder::map_key,
      &Value_Builder::end_map, &Value_Builder::start_array, &Value_Builder::end_array>;

    // Frees the parser on every return path of read(). Copying is deleted because two owners would
    // free one handle twice.
    class Yajl_Handle
    {
    public:
      // yajl hands ctx back to each callback as an untyped pointer, so it must be the
      // Value_Builder that Builder_Events expects.
      explicit Yajl_Handle(void *ctx) : handle_(yajl_alloc(Builder_Events::callbacks(), nullptr, ctx)) {}
      ~Yajl_Handle()
      {
        if (handle_ != nullptr)
          yajl_free(handle_);
      }
      Yajl_Handle(const Yajl_Handle &) = delete;
      Yajl_Handle &operator=(const Yajl_Handle &) = delete;
      yajl_handle get() const { return handle_; }

    private:
      yajl_handle handle_;
    };

    // Returns false always, so that a caller can record the reason and refuse in one statement; a
    // null error drops the message.
    bool refuse(std::string *error, const std::string &message)
    {
      if (error != nullptr)
        *error = "Invalid JSON text: " + message;
      return false;
    }
  }

  bool read(const char *text, size_t length, Value &value, std::string *error)
  {
    if (text == nullptr)
      return refuse(error, "no text");
    // Declared before the parser, so it is destroyed after the parser that points to it.
    Value_Builder builder;
    Yajl_Handle parser(&builder);
    if (parser.get() == nullptr)
      return refuse(error, "out of memory");

    size_t offset = 0;
    yajl_status const status = yajl_parse_whole(parser.get(), text, length, offset);
    if (status != yajl_status_ok)
    {
      std::string const where = " at byte " + std::to_string(offset);
      // A canceled parse means that a callback returned false; the builder then knows the actual
      // reason, such as too deep nesting, and yajl does not.
      if (status == yajl_status_client_canceled && !builder.error().empty())
        return refuse(error, builder.error() + where);
      return refuse(error, yajl_message(parser.get()) + where);
    }
    if (!builder.complete())
      return refuse(error, "no JSON value");
    value = std::move(builder.value());
    return true;
  }

  bool read(const std::string &text, Value &value)
  {
    return read(text.data(), text.size(), value, nullptr);
  }

  bool read(const std::string &text, Value &value, std::string &error)
  {
    return read(text.data(), text.size(), value, &error);
  }

  bool read(std::istream &in, Value &value, std::string *error)
  {
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
      return refuse(error, "the stream could not be read");
    return read(text.data(), text.size(), value, error);
  }

  bool read_string(const std::string &text, Value &value)
  {
    return read(text, value);
  }

  bool read_string(const std::string &text, Value &value, std::string &error)
  {
    return read(text, value, error);
  }

  void read_or_throw(const std::string &text, Value &value)
  {
    std::string error;
    if (!read(text, value, error))
      throw std::runtime_error(error);
  }

  void read_string_or_throw(const std::string &text, Value &value)
  {
    read_or_throw(text, value);
  }
}
