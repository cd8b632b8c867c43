/*
 * Builds a Value tree from the events of a parser. Scalars pass through add(), containers through
 * open() and close(); the innermost open container decides where a new value goes: under key_ in
 * an object, at the end of an array, or into root_ when nothing is open. So map_key() has to come
 * before the value of each member. The first error sticks: later events return false and change
 * nothing until reset().
 */
#include "json_spirit/json_spirit_builder.h"

#include "json_spirit/yajl_events.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

namespace json_spirit
{
  Value_Builder::Value_Builder(size_t max_depth) : max_depth_(max_depth), complete_(false) {}

  void Value_Builder::reset()
  {
    root_ = Value();
    open_.clear();
    key_.clear();
    complete_ = false;
    error_.clear();
  }

  bool Value_Builder::fail(const std::string &error)
  {
    if (error_.empty())
      error_ = error;
    return false;
  }

  bool Value_Builder::add(Value &&v)
  {
    if (!error_.empty())
      return false;
    if (open_.empty())
    {
      if (complete_)
        return fail("more than one top-level JSON value");
      root_ = std::move(v);
      complete_ = true;
      return true;
    }
    Value &top = *open_.back();
    if (top.type() == obj_type)
      top.get_obj()[key_] = std::move(v);
    else
      top.get_array().push_back(std::move(v));
    return true;
  }

  bool Value_Builder::open(Value &&container)
  {
    if (!error_.empty())
      return false;
    // Checked before anything is placed: with a limit of 100, the 100th nested container still
    // finds 99 open and passes, the 101st is refused.
    if (open_.size() >= max_depth_)
      return fail("JSON nesting is deeper than " + std::to_string(max_depth_) + " levels");
    // Must point at the container stored in the tree, not at the argument it was moved from,
    // because the following events fill it through this pointer.
    Value *slot = nullptr;
    if (open_.empty())
    {
      if (complete_)
        return fail("more than one top-level JSON value");
      root_ = std::move(container);
      slot = &root_;
    }
    else
    {
      Value &top = *open_.back();
      if (top.type() == obj_type)
      {
        Value &member = top.get_obj()[key_];
        member = std::move(container);
        slot = &member;
      }
      else
      {
        Array &array = top.get_array();
        array.push_back(std::move(container));
        slot = &array.back();
      }
    }
    open_.push_back(slot);
    // The key has been used up by the container itself; a new object waits for its own first key.
    key_.clear();
    return true;
  }

  bool Value_Builder::close(Value_type kind)
  {
    if (!error_.empty())
      return false;
    if (open_.empty() || open_.back()->type() != kind)
      return fail("unbalanced end of JSON object or array");
    open_.pop_back();
    key_.clear();
    // A container counts as a finished document only when the outermost one closes, while a
    // top-level scalar is finished at once in add().
    if (open_.empty())
      complete_ = true;
    return true;
  }

  bool Value_Builder::null()
  {
    return add(Value());
  }

  bool Value_Builder::boolean(bool flag)
  {
    return add(Value(flag));
  }

  bool Value_Builder::integer(long long number)
  {
    return add(Value(number));
  }

  bool Value_Builder::real(double number)
  {
    if (!std::isfinite(number))
      return fail("JSON number is not finite");
    return add(Value(number));
  }

  // Tries signed, then unsigned, then real: 9223372036854775807 stays signed, 9223372036854775808
  // becomes unsigned, and 18446744073709551616 becomes a real. Each attempt counts only if it
  // consumed the text up to its end.
  bool Value_Builder::number(const char *text, size_t length)
  {
    const char *const end = text + length;
    if (is_integer_text(text, length))
    {
      int64_t signed_number = 0;
      std::from_chars_result r = std::from_chars(text, end, signed_number);
      if (r.ec == std::errc() && r.ptr == end)
        return add(Value(static_cast<long long>(signed_number)));
      // A negative number too wide for the signed type cannot fit the unsigned one either and goes
      // on to the real.
      if (r.ec == std::errc::result_out_of_range && text[0] != '-')
      {
        uint64_t unsigned_number = 0;
        r = std::from_chars(text, end, unsigned_number);
        if (r.ec == std::errc() && r.ptr == end)
          return add(Value(static_cast<unsigned long long>(unsigned_number)));
      }
      // Too wide for any 64-bit integer: kept as a real, as precise as it goes.
    }
    double real_number = 0;
    std::from_chars_result const r = std::from_chars(text, end, real_number);
    if (r.ec == std::errc() && r.ptr == end)
      return real(real_number);
    if (r.ec == std::errc::result_out_of_range)
    {
      // from_chars reports a number too close to zero in the same way as one too large. The second
      // conversion separates them: a finite result is kept, any other is refused.
      real_number = c_locale_strtod(std::string(text, length));
      if (std::isfinite(real_number))
        return real(real_number);
      return fail("JSON number " + std::string(text, length < 64 ? length : 64) + " is out of range");
    }
    return fail("invalid JSON number");
  }

  bool Value_Builder::string(const char *text, size_t length)
  {
    return add(Value(String_type(text, length)));
  }

  bool Value_Builder::start_map()
  {
    return open(Value(Object()));
  }

  bool Value_Builder::map_key(const char *text, size_t length)
  {
    if (!error_.empty())
      return false;
    if (open_.empty() || open_.back()->type() != obj_type)
      return fail("JSON object key outside an object");
    key_.assign(text, length);
    return true;
  }

  bool Value_Builder::end_map()
  {
    return close(obj_type);
  }

  bool Value_Builder::start_array()
  {
    return open(Value(Array()));
  }

  bool Value_Builder::end_array()
  {
    return close(array_type);
  }
}
