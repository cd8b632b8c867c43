#ifndef JSON_SPIRIT_EXTRACT_H
#define JSON_SPIRIT_EXTRACT_H

// Reading an object in one chain, one call per key:
//
//   extract(obj)("host", host)("port", port);            // lenient: a missing or
//                                                         // mistyped key leaves its
//                                                         // variable as it was
//   extract_or_throw(obj)("address", host)("ssl", ssl);  // strict: it throws
//   extract_or_throw(obj)("a", a)("b", b, FG_NOTHROW);   // "b" optional
//
// A strict failure stops the chain at that key: the variables of the earlier
// keys are written, those of the later keys are not. Pointer destinations
// point into the object and are always written (null on a lenient miss).

#include "json_spirit/json_spirit_helper.h"
#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <type_traits>

namespace json_spirit
{
  typedef uint32_t Flags;

  // Only FG_THROW's bit is looked at: set means strict.
  enum Flag
  {
    FG_NOTHROW = 0,
    FG_THROW = 1
  };

  template <class Extractor>
  class Callbackable_T
  {
  };

  template <class Extractor>
  class Container_Loader
  {
  };

  // The value destinations of a chain: strings, booleans, reals, copies of
  // arrays, objects and values, and every integer or enumeration type.
  template <class Extractor, bool Movable>
  class Object_Value_Extractor : public Container_Loader<Extractor>
  {
  public:
    Extractor &operator()(const String_type &key, String_type &dest, Flags flags)
    {
      if (flags & FG_THROW)
        dest = object_get_str_or_throw(object(), key);
      else
        object_get(object(), key, dest);
      return self();
    }

    Extractor &operator()(const String_type &key, bool &dest, Flags flags)
    {
      if (flags & FG_THROW)
        dest = object_get_bool_or_throw(object(), key);
      else
        object_get(object(), key, dest);
      return self();
    }

    Extractor &operator()(const String_type &key, double &dest, Flags flags)
    {
      if (flags & FG_THROW)
        dest = object_get_real_or_throw(object(), key);
      else
        object_get(object(), key, dest);
      return self();
    }

    // Copied through a temporary: dest may live inside the object itself.
    Extractor &operator()(const String_type &key, Array &dest, Flags flags)
    {
      if (flags & FG_THROW)
      {
        Array copy(object_get_array_or_throw(object(), key));
        dest = std::move(copy);
      }
      else
      {
        object_get(object(), key, dest);
      }
      return self();
    }

    Extractor &operator()(const String_type &key, Object &dest, Flags flags)
    {
      if (flags & FG_THROW)
      {
        Object copy(object_get_object_or_throw(object(), key));
        dest = std::move(copy);
      }
      else
      {
        object_get(object(), key, dest);
      }
      return self();
    }

    Extractor &operator()(const String_type &key, Value &dest, Flags flags)
    {
      if (flags & FG_THROW)
      {
        Value copy(object_get_value_or_throw(object(), key));
        dest = std::move(copy);
      }
      else
      {
        object_get(object(), key, dest);
      }
      return self();
    }

    template <class T, std::enable_if_t<helper_detail::is_integral_destination<T>::value, int> = 0>
    Extractor &operator()(const String_type &key, T &dest, Flags flags)
    {
      object_get_may_throw(object(), key, dest, (flags & FG_THROW) != 0);
      return self();
    }

  private:
    Extractor &self() { return static_cast<Extractor &>(*this); }
    const Object &object() { return self().obj_; }
  };

  // The pointer destinations: pointers to const strings, arrays and objects
  // on every extractor, and to non-const ones when the object is not const.
  template <class Extractor, bool Const>
  class Object_Pointer_Extractor
  {
  public:
    Extractor &operator()(const String_type &key, const String_type *&dest, Flags flags)
    {
      const Object &obj = self().obj_;
      dest = (flags & FG_THROW) ? &object_get_str_or_throw(obj, key) : object_get_str(obj, key);
      return self();
    }

    Extractor &operator()(const String_type &key, const Array *&dest, Flags flags)
    {
      const Object &obj = self().obj_;
      dest = (flags & FG_THROW) ? &object_get_array_or_throw(obj, key) : object_get_array(obj, key);
      return self();
    }

    Extractor &operator()(const String_type &key, const Object *&dest, Flags flags)
    {
      const Object &obj = self().obj_;
      dest = (flags & FG_THROW) ? &object_get_object_or_throw(obj, key) : object_get_object(obj, key);
      return self();
    }

    template <bool C = Const, std::enable_if_t<!C, int> = 0>
    Extractor &operator()(const String_type &key, String_type *&dest, Flags flags)
    {
      Object &obj = self().obj_;
      dest = (flags & FG_THROW) ? &object_get_str_or_throw(obj, key) : object_get_str(obj, key);
      return self();
    }

    template <bool C = Const, std::enable_if_t<!C, int> = 0>
    Extractor &operator()(const String_type &key, Array *&dest, Flags flags)
    {
      Object &obj = self().obj_;
      dest = (flags & FG_THROW) ? &object_get_array_or_throw(obj, key) : object_get_array(obj, key);
      return self();
    }

    template <bool C = Const, std::enable_if_t<!C, int> = 0>
    Extractor &operator()(const String_type &key, Object *&dest, Flags flags)
    {
      Object &obj = self().obj_;
      dest = (flags & FG_THROW) ? &object_get_object_or_throw(obj, key) : object_get_object(obj, key);
      return self();
    }

  private:
    Extractor &self() { return static_cast<Extractor &>(*this); }
  };

  // The two-argument call of a chain: the extractor's own strictness.
  template <class Extractor>
  class Flaggable_T
  {
  public:
    template <class T>
    Extractor &operator()(const String_type &key, T &dest)
    {
      Extractor &self = static_cast<Extractor &>(*this);
      return self(key, dest, self.flags_);
    }
  };

  // Reads a const object. A small value (a reference and the flags): it must
  // not outlive the object.
  class Const_Object_Extractor : public Object_Value_Extractor<Const_Object_Extractor, false>,
                                 public Object_Pointer_Extractor<Const_Object_Extractor, true>,
                                 public Callbackable_T<Const_Object_Extractor>,
                                 public Flaggable_T<Const_Object_Extractor>
  {
  public:
    Const_Object_Extractor(const Object &obj, Flags flags) : obj_(obj), flags_(flags) {}

    using Object_Value_Extractor<Const_Object_Extractor, false>::operator();
    using Object_Pointer_Extractor<Const_Object_Extractor, true>::operator();
    using Flaggable_T<Const_Object_Extractor>::operator();

  private:
    friend class Object_Value_Extractor<Const_Object_Extractor, false>;
    friend class Object_Pointer_Extractor<Const_Object_Extractor, true>;
    friend class Flaggable_T<Const_Object_Extractor>;

    const Object &obj_;
    Flags flags_;
  };

  // Reads a non-const object; may also hand out non-const pointers into it.
  class Object_Extractor : public Object_Value_Extractor<Object_Extractor, false>,
                           public Object_Pointer_Extractor<Object_Extractor, false>,
                           public Callbackable_T<Object_Extractor>,
                           public Flaggable_T<Object_Extractor>
  {
  public:
    Object_Extractor(Object &obj, Flags flags) : obj_(obj), flags_(flags) {}

    using Object_Value_Extractor<Object_Extractor, false>::operator();
    using Object_Pointer_Extractor<Object_Extractor, false>::operator();
    using Flaggable_T<Object_Extractor>::operator();

  private:
    friend class Object_Value_Extractor<Object_Extractor, false>;
    friend class Object_Pointer_Extractor<Object_Extractor, false>;
    friend class Flaggable_T<Object_Extractor>;

    Object &obj_;
    Flags flags_;
  };

  inline Const_Object_Extractor extract(const Object &obj)
  {
    return Const_Object_Extractor(obj, FG_NOTHROW);
  }

  inline Object_Extractor extract(Object &obj)
  {
    return Object_Extractor(obj, FG_NOTHROW);
  }

  inline Const_Object_Extractor extract_or_throw(const Object &obj)
  {
    return Const_Object_Extractor(obj, FG_THROW);
  }

  inline Object_Extractor extract_or_throw(Object &obj)
  {
    return Object_Extractor(obj, FG_THROW);
  }

  // The string, Array or Object stored under key; throws when it is missing
  // or of another kind.
  template <class T>
  const T &object_get_any(const Object &obj, const String_type &key)
  {
    static_assert(std::is_same<T, String_type>::value || std::is_same<T, Array>::value ||
                    std::is_same<T, Object>::value,
                  "object_get_any reads a string, an Array or an Object");
    if constexpr (std::is_same<T, String_type>::value)
      return object_get_str_or_throw(obj, key);
    else if constexpr (std::is_same<T, Array>::value)
      return object_get_array_or_throw(obj, key);
    else
      return object_get_object_or_throw(obj, key);
  }

  template <class T>
  T &object_get_any(Object &obj, const String_type &key)
  {
    static_assert(std::is_same<T, String_type>::value || std::is_same<T, Array>::value ||
                    std::is_same<T, Object>::value,
                  "object_get_any reads a string, an Array or an Object");
    if constexpr (std::is_same<T, String_type>::value)
      return object_get_str_or_throw(obj, key);
    else if constexpr (std::is_same<T, Array>::value)
      return object_get_array_or_throw(obj, key);
    else
      return object_get_object_or_throw(obj, key);
  }

  // A pointer to the string, Array or Object stored under key, or null.
  template <class T>
  const T *object_get_any_ptr(const Object &obj, const String_type &key)
  {
    const T *p = nullptr;
    extract(obj)(key, p);
    return p;
  }

  template <class T>
  T *object_get_any_ptr(Object &obj, const String_type &key)
  {
    T *p = nullptr;
    extract(obj)(key, p);
    return p;
  }
}

#endif
