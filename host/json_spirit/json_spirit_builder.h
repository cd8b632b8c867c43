#ifndef JSON_SPIRIT_BUILDER_H
#define JSON_SPIRIT_BUILDER_H

#include "json_spirit/json_spirit_value.h"

#include <cstddef>
#include <string>
#include <vector>

namespace json_spirit
{
  // The deepest nesting of objects and arrays that is read. The yajl
  // generator refuses more than 127 levels; staying below that leaves room to
  // write a document that was read back inside a few enclosing levels.
  constexpr size_t max_nesting_depth = 100;

  // Assembles one Value from the events of a streaming JSON reader (yajl's
  // callbacks, or any handler that forwards them). Every event returns false,
  // with error() telling why, when the document cannot be built: nesting
  // deeper than max_nesting_depth, a number that fits no JSON number, or
  // events out of order. A repeated key keeps its last value.
  class Value_Builder
  {
  public:
    explicit Value_Builder(size_t max_depth = max_nesting_depth);

    bool null();
    bool boolean(bool flag);
    bool integer(long long number);
    bool real(double number);
    // A number as written in the text: integers that overflow 64 bits signed
    // become unsigned, beyond that reals; a real beyond double's range fails.
    bool number(const char *text, size_t length);
    bool string(const char *text, size_t length);
    bool start_map();
    bool map_key(const char *text, size_t length);
    bool end_map();
    bool start_array();
    bool end_array();

    // How many objects and arrays are open.
    size_t levels() const { return open_.size(); }
    // The key of the member being read in the innermost open object.
    const String_type &key() const { return key_; }
    // True once a whole top-level value has been built.
    bool complete() const { return complete_; }
    const std::string &error() const { return error_; }

    Value &value() { return root_; }
    const Value &value() const { return root_; }

    // Starts over for the next document.
    void reset();

  private:
    bool add(Value &&v);
    bool open(Value &&container);
    bool close(Value_type kind);
    bool fail(const std::string &error);

    size_t max_depth_;
    Value root_;
    // The open containers, outermost first. Only the innermost one grows, so
    // the pointers to its ancestors stay valid.
    std::vector<Value *> open_;
    String_type key_;
    bool complete_;
    std::string error_;
  };
}

#endif
