#ifndef JSON_SPIRIT_FILTER_H
#define JSON_SPIRIT_FILTER_H

// Walking the elements of one kind in an array:
//
//   for (const Object &row : rows | get_obj) ...
//   for (const std::string &name : names | get_str) ...
//
// Elements of any other kind (null included) are passed over. Nothing is
// copied: get_obj yields references to the objects inside the array (mutable
// ones when the array is), valid while the array is unchanged. The range is
// lazy and may be walked any number of times.
//
// Integer converters never throw: like the extraction chains they read the
// 64-bit value and cut it to their width.

#include "json_spirit/json_spirit_value.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>

namespace json_spirit
{
  struct Type_Checker
  {
    const Value_type type;
    bool operator()(const Value &v) const { return v.type() == type; }
  };

  namespace filter_detail
  {
    // The stored bits of an integer, whichever signedness it was made with.
    inline uint64_t integer_bits(const Value &v)
    {
      return v.is_uint64() ? v.get_uint64() : static_cast<uint64_t>(v.get_int64());
    }
  }

  struct Get_Object_Helper
  {
    typedef Object value_type;
    const Object &operator()(const Value &v) const { return v.get_obj(); }
    Object &operator()(Value &v) const { return v.get_obj(); }
  };

  struct Get_Array_Helper
  {
    typedef Array value_type;
    const Array &operator()(const Value &v) const { return v.get_array(); }
    Array &operator()(Value &v) const { return v.get_array(); }
  };

  struct Get_String_type_Helper
  {
    typedef String_type value_type;
    const String_type &operator()(const Value &v) const { return v.get_str(); }
  };

  struct Get_secure_string_Helper
  {
    typedef Secure_String value_type;
    const Secure_String &operator()(const Value &v) const { return v.get_secure_str(); }
  };

  struct Get_bool_Helper
  {
    typedef bool value_type;
    bool operator()(const Value &v) const { return v.get_bool(); }
  };

  struct Get_int_Helper
  {
    typedef int value_type;
    int operator()(const Value &v) const { return static_cast<int>(filter_detail::integer_bits(v)); }
  };

  struct Get_uint_Helper
  {
    typedef unsigned int value_type;
    unsigned int operator()(const Value &v) const
    {
      return static_cast<unsigned int>(filter_detail::integer_bits(v));
    }
  };

  struct Get_int64_Helper
  {
    typedef int64_t value_type;
    int64_t operator()(const Value &v) const { return static_cast<int64_t>(filter_detail::integer_bits(v)); }
  };

  struct Get_uint64_Helper
  {
    typedef uint64_t value_type;
    uint64_t operator()(const Value &v) const { return filter_detail::integer_bits(v); }
  };

  struct Get_real_Helper
  {
    typedef double value_type;
    double operator()(const Value &v) const { return v.get_real(); }
  };

  // The right operand of the pipe: which elements, and what each becomes.
  template <class Pred, class Conv>
  struct Pred_Conv_Pair
  {
    Pred pred;
    Conv conv;
  };

  inline const Pred_Conv_Pair<Type_Checker, Get_Object_Helper> get_obj{Type_Checker{obj_type}, {}};
  inline const Pred_Conv_Pair<Type_Checker, Get_Array_Helper> get_array{Type_Checker{array_type}, {}};
  inline const Pred_Conv_Pair<Type_Checker, Get_String_type_Helper> get_str{Type_Checker{str_type}, {}};
  inline const Pred_Conv_Pair<Type_Checker, Get_secure_string_Helper> get_secure_str{
    Type_Checker{secure_str_type}, {}};
  inline const Pred_Conv_Pair<Type_Checker, Get_bool_Helper> get_bool{Type_Checker{bool_type}, {}};
  inline const Pred_Conv_Pair<Type_Checker, Get_int_Helper> get_int{Type_Checker{int_type}, {}};
  inline const Pred_Conv_Pair<Type_Checker, Get_uint_Helper> get_uint{Type_Checker{int_type}, {}};
  inline const Pred_Conv_Pair<Type_Checker, Get_int64_Helper> get_int64{Type_Checker{int_type}, {}};
  inline const Pred_Conv_Pair<Type_Checker, Get_uint64_Helper> get_uint64{Type_Checker{int_type}, {}};
  inline const Pred_Conv_Pair<Type_Checker, Get_real_Helper> get_real{Type_Checker{real_type}, {}};

  // A forward iterator over the elements the predicate accepts, dereferencing
  // to what the converter makes of them.
  template <class Iter, class Pred, class Conv>
  class Filter_Transform_Iterator
  {
  public:
    typedef std::forward_iterator_tag iterator_category;
    typedef decltype(std::declval<const Conv &>()(*std::declval<Iter>())) reference;
    typedef std::remove_cv_t<std::remove_reference_t<reference>> value_type;
    typedef std::ptrdiff_t difference_type;
    typedef std::add_pointer_t<std::remove_reference_t<reference>> pointer;

    Filter_Transform_Iterator() = default;
    Filter_Transform_Iterator(Iter current, Iter end, const Pred &pred, const Conv &conv)
      : current_(current), end_(end), pred_(pred), conv_(conv)
    {
      skip_rejected();
    }
    Filter_Transform_Iterator(const Filter_Transform_Iterator &other) = default;

    // The predicate's kind is a constant: an assignment makes a new one.
    Filter_Transform_Iterator &operator=(const Filter_Transform_Iterator &other)
    {
      current_ = other.current_;
      end_ = other.end_;
      pred_.reset();
      if (other.pred_)
        pred_.emplace(*other.pred_);
      conv_ = other.conv_;
      return *this;
    }

    reference operator*() const { return conv_(*current_); }

    Filter_Transform_Iterator &operator++()
    {
      ++current_;
      skip_rejected();
      return *this;
    }

    Filter_Transform_Iterator operator++(int)
    {
      Filter_Transform_Iterator before = *this;
      ++*this;
      return before;
    }

    bool operator==(const Filter_Transform_Iterator &other) const { return current_ == other.current_; }
    bool operator!=(const Filter_Transform_Iterator &other) const { return current_ != other.current_; }

  private:
    void skip_rejected()
    {
      while (current_ != end_ && !(*pred_)(*current_))
        ++current_;
    }

    Iter current_{};
    Iter end_{};
    std::optional<Pred> pred_;
    Conv conv_{};
  };

  template <class Iter, class Pred, class Conv>
  class Filtered_Range
  {
  public:
    typedef Filter_Transform_Iterator<Iter, Pred, Conv> iterator;
    typedef iterator const_iterator;
    typedef typename iterator::value_type value_type;
    typedef typename iterator::reference reference;

    Filtered_Range(Iter first, Iter last, const Pred_Conv_Pair<Pred, Conv> &f)
      : begin_(first, last, f.pred, f.conv), end_(last, last, f.pred, f.conv)
    {
    }

    iterator begin() const { return begin_; }
    iterator end() const { return end_; }
    bool empty() const { return begin_ == end_; }

  private:
    iterator begin_;
    iterator end_;
  };

  template <class Pred, class Conv>
  Filtered_Range<Array::const_iterator, Pred, Conv> operator|(const Array &r, const Pred_Conv_Pair<Pred, Conv> &f)
  {
    return Filtered_Range<Array::const_iterator, Pred, Conv>(r.begin(), r.end(), f);
  }

  template <class Pred, class Conv>
  Filtered_Range<Array::iterator, Pred, Conv> operator|(Array &r, const Pred_Conv_Pair<Pred, Conv> &f)
  {
    return Filtered_Range<Array::iterator, Pred, Conv>(r.begin(), r.end(), f);
  }

  // The range refers into the array: a temporary one would be gone before the
  // range is walked.
  template <class Pred, class Conv>
  void operator|(Array &&r, const Pred_Conv_Pair<Pred, Conv> &f) = delete;
}

#endif
