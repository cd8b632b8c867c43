#ifndef ZOLM_OBJECT_CREATOR_IMPL_T_H
#define ZOLM_OBJECT_CREATOR_IMPL_T_H

#include "zolm/object_creator_t.h"

#include <cerrno>
#include <new>

// The factory service that hands the host a new U (a parser, say) each time
// it asks: T is the host's creator base, Object_Creator_T<YAJL_Handler>.
template <class T, class U>
class Object_Creator_Impl_T : public T
{
public:
  typedef typename T::object_type object_type;
  typedef U impl_type;

  Object_Creator_Impl_T() = default;
  ~Object_Creator_Impl_T() override = default;

  // A new U, or null with errno ENOMEM when memory runs out.
  object_type *create() override
  {
    U *object = new (std::nothrow) U();
    if (object == nullptr)
      errno = ENOMEM;
    return object;
  }

  void destroy(object_type *object) override
  {
    delete object;
  }
};

#endif
