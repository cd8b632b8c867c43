/*
 * Feeds each parse event to the value builder and returns its verdict through settle; a false one
 * stops the parse.
 */
#include "json_parser/json_parser.h"

#include <utility>

JSON_Parser::JSON_Parser() : target_(nullptr) {}

JSON_Parser::~JSON_Parser() = default;

// Runs after each event and hands over the document once it is complete: the text 5 is finished by
// its single event, [5] only by the closing bracket. A refused event skips the reset.
bool JSON_Parser::settle(bool accepted)
{
  if (accepted && builder_.complete())
  {
    if (target_ != nullptr)
      *target_ = std::move(builder_.value());
    // Ready for the next document, which the builder would otherwise refuse.
    builder_.reset();
  }
  return accepted;
}

bool JSON_Parser::handle_null_i()
{
  return settle(builder_.null());
}

bool JSON_Parser::handle_boolean_i(bool value)
{
  return settle(builder_.boolean(value));
}

bool JSON_Parser::handle_integer_i(long long value)
{
  return settle(builder_.integer(value));
}

bool JSON_Parser::handle_double_i(double value)
{
  return settle(builder_.real(value));
}

// Replaces the base's split into integers and doubles: the builder gets the number's own text.
bool JSON_Parser::handle_number_i(const char *text, size_t length)
{
  return settle(builder_.number(text, length));
}

bool JSON_Parser::handle_string_i(const char *text, size_t length)
{
  return settle(builder_.string(text, length));
}

bool JSON_Parser::handle_start_map_i()
{
  return settle(builder_.start_map());
}

bool JSON_Parser::handle_map_key_i(const char *text, size_t length)
{
  return settle(builder_.map_key(text, length));
}

bool JSON_Parser::handle_end_map_i()
{
  return settle(builder_.end_map());
}

bool JSON_Parser::handle_start_array_i()
{
  return settle(builder_.start_array());
}

bool JSON_Parser::handle_end_array_i()
{
  return settle(builder_.end_array());
}
