#ifndef JSON_SPIRIT_YAJL_EVENTS_H
#define JSON_SPIRIT_YAJL_EVENTS_H

#include <yajl/yajl_parse.h>

#include <cstddef>
#include <string>

namespace json_spirit
{
  // yajl's callback table for a handler class whose event members are named
  // by the template arguments, so that each reader over yajl spells out only
  // which member takes which event. Numbers arrive as text so that each
  // handler decides how wide they are (integers beyond 64 bits signed are
  // not lost to yajl's own conversion).
  template <class Handler,
            bool (Handler::*Null)(),
            bool (Handler::*Boolean)(bool),
            bool (Handler::*Number)(const char *, size_t),
            bool (Handler::*String)(const char *, size_t),
            bool (Handler::*Start_Map)(),
            bool (Handler::*Map_Key)(const char *, size_t),
            bool (Handler::*End_Map)(),
            bool (Handler::*Start_Array)(),
            bool (Handler::*End_Array)()>
  class Yajl_Events
  {
  public:
    static const yajl_callbacks *callbacks()
    {
      static const yajl_callbacks table = {
        on_null, on_boolean, nullptr, nullptr, on_number, on_string,
        on_start_map, on_map_key, on_end_map, on_start_array, on_end_array,
      };
      return &table;
    }

  private:
    static Handler &handler_of(void *ctx) { return *static_cast<Handler *>(ctx); }
    static const char *chars(const unsigned char *text) { return reinterpret_cast<const char *>(text); }

    static int on_null(void *ctx) { return (handler_of(ctx).*Null)(); }
    static int on_boolean(void *ctx, int flag) { return (handler_of(ctx).*Boolean)(flag != 0); }
    static int on_number(void *ctx, const char *text, size_t length) { return (handler_of(ctx).*Number)(text, length); }
    static int on_string(void *ctx, const unsigned char *text, size_t length) { return (handler_of(ctx).*String)(chars(text), length); }
    static int on_start_map(void *ctx) { return (handler_of(ctx).*Start_Map)(); }
    static int on_map_key(void *ctx, const unsigned char *text, size_t length) { return (handler_of(ctx).*Map_Key)(chars(text), length); }
    static int on_end_map(void *ctx) { return (handler_of(ctx).*End_Map)(); }
    static int on_start_array(void *ctx) { return (handler_of(ctx).*Start_Array)(); }
    static int on_end_array(void *ctx) { return (handler_of(ctx).*End_Array)(); }
  };

  // Runs yajl over one whole text. offset gets where a failure lies: yajl
  // counts the bytes of its last call only, so what the final call finds
  // lies at the end of the text.
  yajl_status yajl_parse_whole(yajl_handle handle, const char *text, size_t length, size_t &offset);

  // yajl's short message, without the excerpt of the text that its verbose
  // form would quote (the text may hold a password), nor its trailing period.
  std::string yajl_message(yajl_handle handle);

  // True when a JSON number's text has no fraction and no exponent.
  bool is_integer_text(const char *text, size_t length);

  // strtod in the "C" locale, whatever locale the process has chosen.
  double c_locale_strtod(const std::string &text);
}

#endif
