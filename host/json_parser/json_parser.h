#ifndef JSON_PARSER_JSON_PARSER_H
#define JSON_PARSER_JSON_PARSER_H

#include "json_parser/yajl_handler.h"

#include "json_spirit/json_spirit_builder.h"
#include "json_spirit/json_spirit_value.h"

#include <string>

// The generic handler: assembles the events into one json_spirit document.
// The finished document is moved into the value named by result(target);
// until the document is complete (or when it is refused) the target keeps
// what it held. With no target the events are still checked and built, and
// the document is dropped.
class JSON_Parser : public YAJL_Handler
{
public:
  JSON_Parser();
  ~JSON_Parser() override;

  bool handle_null_i() override;
  bool handle_boolean_i(bool value) override;
  bool handle_integer_i(long long value) override;
  bool handle_double_i(double value) override;
  bool handle_number_i(const char *text, size_t length) override;
  bool handle_string_i(const char *text, size_t length) override;
  bool handle_start_map_i() override;
  bool handle_map_key_i(const char *text, size_t length) override;
  bool handle_end_map_i() override;
  bool handle_start_array_i() override;
  bool handle_end_array_i() override;

  void result(json_spirit::Value *target) { target_ = target; }
  json_spirit::Value *result() const { return target_; }

  // How many objects and arrays are open.
  size_t levels() const { return builder_.levels(); }
  // The key of the member being read in the innermost open object.
  const std::string &key() const { return builder_.key(); }
  // Why the document was refused, or empty.
  const std::string &error() const { return builder_.error(); }

private:
  bool settle(bool accepted);

  json_spirit::Value_Builder builder_;
  json_spirit::Value *target_;
};

#endif
