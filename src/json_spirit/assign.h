#ifndef JSON_SPIRIT_ASSIGN_H
#define JSON_SPIRIT_ASSIGN_H

// Writing JSON in one expression:
//
//   insert(obj)("state", s)("size", n);                  // into an existing object
//   Value v = Object_Maker()("state", s)("uid", uid | skip_if(!uid));
//   Value a = Array_Maker()("x")(names);                 // names' elements appended
//   arr << v1 << v2;  arr += names;
//
// A repeated key replaces the earlier value. Only two tags leave a key out:
// `value | skip_if(cond)` with cond true, and `ptr | skip_null` with ptr null;
// empty strings, 0, false and empty containers are written like any value.

#include "json_spirit/json_spirit_value.h"

#include <cstddef>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

namespace json_spirit
{
  // The size of a container, as the type the container counts in.
  template <class Container, class Size = typename Container::size_type>
  struct size_method_helper
  {
    static Size size(const Container &c) { return c.size(); }
  };

  struct Skip_Inserting_Helper
  {
    bool valid;
  };

  // A value that is written only when valid is true. It refers to the value,
  // which must live until the end of the chain (a full expression does).
  template <class T>
  struct Skip_Inserting_Tag
  {
    const T &value;
    const bool valid;
  };

  struct Skip_NULL_Helper
  {
  };

  inline constexpr Skip_NULL_Helper skip_null{};

  // The pointee is written, as a copy, only when ptr is not null.
  template <class T>
  struct Skip_NULL_Tag
  {
    const T *const ptr;
  };

  inline Skip_Inserting_Helper skip_if(bool cond)
  {
    return Skip_Inserting_Helper{!cond};
  }

  template <class T>
  Skip_Inserting_Tag<T> operator|(const T &value, Skip_Inserting_Helper h)
  {
    return Skip_Inserting_Tag<T>{value, h.valid};
  }

  template <class T>
  Skip_NULL_Tag<T> operator|(const T *ptr, Skip_NULL_Helper)
  {
    return Skip_NULL_Tag<T>{ptr};
  }

  namespace assign_detail
  {
    template <class T>
    struct is_skip_inserting_tag : std::false_type
    {
    };
    template <class T>
    struct is_skip_inserting_tag<Skip_Inserting_Tag<T>> : std::true_type
    {
    };

    template <class T>
    struct is_skip_null_tag : std::false_type
    {
    };
    template <class T>
    struct is_skip_null_tag<Skip_NULL_Tag<T>> : std::true_type
    {
    };

    // A key literal goes through the C-string constructor, so it ends at its
    // first NUL; a String_type is used as it is.
    template <class Key>
    String_type make_key(Key &&key)
    {
      if constexpr (std::is_array<std::remove_reference_t<Key>>::value)
        return String_type(static_cast<const char *>(key));
      else
        return String_type(std::forward<Key>(key));
    }

    // The copy of a skip_null pointee. A pointer to characters is a C string,
    // not one character.
    template <class T>
    Value pointee_value(const T *ptr)
    {
      if constexpr (std::is_same<std::remove_cv_t<T>, char>::value)
        return Value(ptr);
      else
        return Value(*ptr);
    }

    template <class V>
    void insert_one(Object &obj, String_type &&key, V &&v)
    {
      using Plain = std::remove_cv_t<std::remove_reference_t<V>>;
      if constexpr (is_skip_inserting_tag<Plain>::value)
      {
        if (v.valid)
          obj[std::move(key)] = Value(v.value);
      }
      else if constexpr (is_skip_null_tag<Plain>::value)
      {
        if (v.ptr != nullptr)
          obj[std::move(key)] = pointee_value(v.ptr);
      }
      else
      {
        obj[std::move(key)] = Value(std::forward<V>(v));
      }
    }

    template <class T, class = void>
    struct is_container : std::false_type
    {
    };
    // Anything with begin() and size() whose elements are not characters and
    // that is not an Object (whose pairs have no JSON form of their own).
    template <class T>
    struct is_container<T, std::void_t<decltype(std::declval<const T &>().begin()),
                                       decltype(std::declval<const T &>().size())>>
      : std::bool_constant<!std::is_same<T, String_type>::value && !std::is_same<T, Object>::value &&
                           !std::is_base_of<Value, T>::value>
    {
    };

    template <class C>
    void append_copies(Array &arr, const C &c)
    {
      size_t const n = size_method_helper<C>::size(c);
      if (n == 0)
        return;
      arr.reserve(arr.size() + n);
      // Counted, and begin() taken after reserving, so that appending an
      // array to itself copies each element once.
      auto it = std::begin(c);
      for (size_t i = 0; i < n; ++i, ++it)
        arr.emplace_back(*it);
    }

    template <class C>
    void append_moved(Array &arr, C &&c)
    {
      arr.reserve(arr.size() + size_method_helper<C>::size(c));
      for (auto &element : c)
        arr.emplace_back(std::move(element));
    }
  }

  // Writes (key, value) pairs into an object it does not own; it must not
  // outlive the object.
  class Object_Inserter
  {
  public:
    explicit Object_Inserter(Object &obj) : obj(obj) {}

    Object_Inserter &operator()(const String_type &key, Value v) &
    {
      obj[key] = std::move(v);
      return *this;
    }

    template <class T>
    Object_Inserter &operator()(const String_type &key, const Skip_Inserting_Tag<T> &tag) &
    {
      assign_detail::insert_one(obj, String_type(key), tag);
      return *this;
    }

    template <class T>
    Object_Inserter &operator()(const String_type &key, const Skip_NULL_Tag<T> &tag) &
    {
      assign_detail::insert_one(obj, String_type(key), tag);
      return *this;
    }

    // Any key and value of a chain: a plain value is converted by Value's
    // constructor, a tag goes to the matching conditional form.
    template <class K, class V>
    Object_Inserter &operator()(K &&key, V &&value) &
    {
      assign_detail::insert_one(obj, assign_detail::make_key(std::forward<K>(key)), std::forward<V>(value));
      return *this;
    }

    template <class K, class V>
    Object_Inserter &&operator()(K &&key, V &&value) &&
    {
      static_cast<Object_Inserter &>(*this)(std::forward<K>(key), std::forward<V>(value));
      return std::move(*this);
    }

    // The end of a chain passes for the object.
    operator Object &() const { return obj; }
    operator Object *() const { return &obj; }

  protected:
    Object &obj;
  };

  inline Object_Inserter insert(Object &obj)
  {
    return Object_Inserter(obj);
  }

  // A Value holding a new object, filled by a chain of (key, value) calls.
  class Object_Maker : public Value, public Object_Inserter
  {
  public:
    Object_Maker() : Value(Object()), Object_Inserter(Value::get_obj()) {}
    // The copy or the moved-to maker writes into its own object.
    Object_Maker(const Object_Maker &other) : Value(static_cast<const Value &>(other)), Object_Inserter(Value::get_obj())
    {
    }
    Object_Maker(Object_Maker &&other) noexcept
      : Value(std::move(static_cast<Value &>(other))), Object_Inserter(Value::get_obj())
    {
    }
    // A maker stays an object: it is filled, not assigned.
    Object_Maker &operator=(const Object_Maker &) = delete;
    Object_Maker &operator=(Object_Maker &&) = delete;

    template <class K, class V>
    Object_Maker &operator()(K &&key, V &&value) &
    {
      assign_detail::insert_one(obj, assign_detail::make_key(std::forward<K>(key)), std::forward<V>(value));
      return *this;
    }

    template <class K, class V>
    Object_Maker &&operator()(K &&key, V &&value) &&
    {
      static_cast<Object_Maker &>(*this)(std::forward<K>(key), std::forward<V>(value));
      return std::move(*this);
    }
  };

  // A Value holding a new array, filled by a chain of calls; a container
  // argument has its elements appended, any other argument becomes one
  // element.
  class Array_Maker : public Value
  {
  public:
    Array_Maker() : Value(Array()), arr(Value::get_array()) {}
    Array_Maker(const Array_Maker &other) : Value(static_cast<const Value &>(other)), arr(Value::get_array()) {}
    Array_Maker(Array_Maker &&other) noexcept : Value(std::move(static_cast<Value &>(other))), arr(Value::get_array())
    {
    }
    Array_Maker &operator=(const Array_Maker &) = delete;
    Array_Maker &operator=(Array_Maker &&) = delete;

    Array_Maker &operator()(Value v) &
    {
      arr.push_back(std::move(v));
      return *this;
    }

    template <class X>
    Array_Maker &operator()(X &&x) &
    {
      using Plain = std::remove_cv_t<std::remove_reference_t<X>>;
      if constexpr (assign_detail::is_container<Plain>::value)
      {
        if constexpr (std::is_rvalue_reference<X &&>::value && !std::is_const<std::remove_reference_t<X>>::value)
          assign_detail::append_moved(arr, std::forward<X>(x));
        else
          assign_detail::append_copies(arr, x);
      }
      else
      {
        arr.emplace_back(std::forward<X>(x));
      }
      return *this;
    }

    template <class X>
    Array_Maker &&operator()(X &&x) &&
    {
      static_cast<Array_Maker &>(*this)(std::forward<X>(x));
      return std::move(*this);
    }

    operator Array &() const { return arr; }
    operator Array *() const { return &arr; }

  private:
    Array &arr;
  };

  inline Array &operator<<(Array &arr, Value v)
  {
    arr.push_back(std::move(v));
    return arr;
  }

  template <class C, std::enable_if_t<assign_detail::is_container<C>::value, int> = 0>
  Array &operator+=(Array &arr, const C &c)
  {
    assign_detail::append_copies(arr, c);
    return arr;
  }

  template <class C, std::enable_if_t<assign_detail::is_container<C>::value && !std::is_lvalue_reference<C>::value, int> = 0>
  Array &operator+=(Array &arr, C &&c)
  {
    assign_detail::append_moved(arr, std::move(c));
    return arr;
  }

  // Whatever v held is dropped.
  inline Object &to_new_object(Value &v)
  {
    v = Object();
    return v.get_obj();
  }

  inline Array &to_new_array(Value &v)
  {
    v = Array();
    return v.get_array();
  }

  // v's own object when it holds one, else a new empty one in its place.
  inline Object &to_object(Value &v)
  {
    return v.type() == obj_type ? v.get_obj() : to_new_object(v);
  }

  inline Array &to_array(Value &v)
  {
    return v.type() == array_type ? v.get_array() : to_new_array(v);
  }

  // The reference is to the new last element; a later append may move the
  // array's storage.
  inline Object &append_new_object(Array &arr)
  {
    arr.emplace_back(Object());
    return arr.back().get_obj();
  }
}

#endif
