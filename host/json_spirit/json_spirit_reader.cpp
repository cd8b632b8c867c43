#include "json_spirit/json_spirit_reader.h"

#include "json_spirit/json_spirit_builder.h"

#include <yajl/yajl_parse.h>

#include <iterator>
#include <stdexcept>
#include <utility>

namespace json_spirit
{
  namespace
  {
    Value_Builder &builder_of(void *ctx)
    {
      return *static_cast<Value_Builder *>(ctx);
    }

    int on_null(void *ctx)
    {
      return builder_of(ctx).null();
    }

    int on_boolean(void *ctx, int flag)
    {
      return builder_of(ctx).boolean(flag != 0);
    }

    int on_number(void *ctx, const char *text, size_t length)
    {
      return builder_of(ctx).number(text, length);
    }

    int on_string(void *ctx, const unsigned char *text, size_t length)
    {
      return builder_of(ctx).string(reinterpret_cast<const char *>(text), length);
    }

    int on_start_map(void *ctx)
    {
      return builder_of(ctx).start_map();
    }

    int on_map_key(void *ctx, const unsigned char *text, size_t length)
    {
      return builder_of(ctx).map_key(reinterpret_cast<const char *>(text), length);
    }

    int on_end_map(void *ctx)
    {
      return builder_of(ctx).end_map();
    }

    int on_start_array(void *ctx)
    {
      return builder_of(ctx).start_array();
    }

    int on_end_array(void *ctx)
    {
      return builder_of(ctx).end_array();
    }

    // Numbers arrive as text, so that integers beyond 64 bits signed are not
    // lost to yajl's own conversion.
    const yajl_callbacks callbacks = {
      on_null, on_boolean, nullptr, nullptr, on_number, on_string,
      on_start_map, on_map_key, on_end_map, on_start_array, on_end_array,
    };

    class Yajl_Handle
    {
    public:
      explicit Yajl_Handle(void *ctx) : handle_(yajl_alloc(&callbacks, nullptr, ctx)) {}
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

    // yajl's short message, without the excerpt of the text that its verbose
    // form would quote.
    std::string yajl_message(yajl_handle handle)
    {
      unsigned char *text = yajl_get_error(handle, 0, nullptr, 0);
      std::string message = text != nullptr ? reinterpret_cast<const char *>(text) : "unknown error";
      if (text != nullptr)
        yajl_free_error(handle, text);
      while (!message.empty() && (message.back() == '\n' || message.back() == ' ' || message.back() == '.'))
        message.pop_back();
      return message;
    }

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
    Value_Builder builder;
    Yajl_Handle parser(&builder);
    if (parser.get() == nullptr)
      return refuse(error, "out of memory");

    yajl_status status = yajl_parse(parser.get(), reinterpret_cast<const unsigned char *>(text), length);
    // yajl counts the bytes of its last call only; a failure found by the
    // final call lies at the end of the text.
    size_t offset = yajl_get_bytes_consumed(parser.get());
    if (status == yajl_status_ok)
    {
      status = yajl_complete_parse(parser.get());
      offset = length;
    }
    if (status != yajl_status_ok)
    {
      std::string const where = " at byte " + std::to_string(offset);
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
