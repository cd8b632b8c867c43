#ifndef ZOLM_YAJL_PARSER_H
#define ZOLM_YAJL_PARSER_H

#include "json_parser/yajl_handler.h"
#include "job_def/job_def_object.h"

#include <ace/Refcounted_Auto_Ptr.h>
#include <ace/Thread_Mutex.h>

#include <cerrno>
#include <memory>
#include <new>
#include <type_traits>

// The base of every streaming handler that builds a T from a job
// definition's JSON text: the reader's events come in through the
// YAJL_Handler hooks, and result() hands out the object built.
template <class T>
class YAJL_Parser : public YAJL_Handler
{
public:
  typedef T value_type;
  typedef ACE_Refcounted_Auto_Ptr<T, ACE_Thread_Mutex> pointer;

  virtual pointer result() = 0;

  // The host keeps a definition's source and options as Job_Def_Object; it
  // gets them here, sharing the object with result().
  std::shared_ptr<Job_Def_Object> built_object() override
  {
    return share_as_def_object(std::is_base_of<Job_Def_Object, T>());
  }

private:
  std::shared_ptr<Job_Def_Object> share_as_def_object(std::false_type)
  {
    return std::shared_ptr<Job_Def_Object>();
  }

  std::shared_ptr<Job_Def_Object> share_as_def_object(std::true_type)
  {
    pointer built = result();
    T *object = built.get();
    if (object == nullptr)
      return std::shared_ptr<Job_Def_Object>();
    try
    {
      // The deleter holds a reference of the counted pointer: the object
      // lives while either side still uses it.
      return std::shared_ptr<Job_Def_Object>(object, [built](Job_Def_Object *) {});
    }
    catch (const std::bad_alloc &)
    {
      errno = ENOMEM;
      return std::shared_ptr<Job_Def_Object>();
    }
  }
};

#endif
