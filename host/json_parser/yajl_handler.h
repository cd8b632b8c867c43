#ifndef JSON_PARSER_YAJL_HANDLER_H
#define JSON_PARSER_YAJL_HANDLER_H

#include <cstddef>
#include <memory>
#include <string>

class Job_Def_Object;

// A handler of the streaming JSON reader's events. The reader (parse) runs
// yajl over a text and calls one hook per event; a hook that returns false
// stops the parse. Numbers arrive as their text through handle_number_i,
// whose default hands integers to handle_integer_i and other numbers to
// handle_double_i. Every other default accepts the event and does nothing.
class YAJL_Handler
{
public:
  YAJL_Handler() = default;
  virtual ~YAJL_Handler();

  YAJL_Handler(const YAJL_Handler &) = delete;
  YAJL_Handler &operator=(const YAJL_Handler &) = delete;

  virtual bool handle_null_i();
  virtual bool handle_boolean_i(bool value);
  virtual bool handle_integer_i(long long value);
  virtual bool handle_double_i(double value);
  virtual bool handle_number_i(const char *text, size_t length);
  virtual bool handle_string_i(const char *text, size_t length);
  virtual bool handle_start_map_i();
  virtual bool handle_map_key_i(const char *text, size_t length);
  virtual bool handle_end_map_i();
  virtual bool handle_start_array_i();
  virtual bool handle_end_array_i();

  // The job definition object this handler built (a source or options), for
  // the definition loader, which cannot name the handler's result type;
  // empty when the handler builds no such object.
  virtual std::shared_ptr<Job_Def_Object> built_object();

  // Feeds one whole JSON text to the hooks. False, with a reason in error
  // (which never quotes the text), when the text is not JSON or a hook
  // stopped the parse.
  bool parse(const char *text, size_t length, std::string *error = nullptr);
  bool parse(const std::string &text, std::string *error = nullptr);
};

#endif
