#ifndef ZOLM_INTRUSIVE_REFCOUNTABLE_T_H
#define ZOLM_INTRUSIVE_REFCOUNTABLE_T_H

// An embedded reference count for ACE_Intrusive_Auto_Ptr:
//   class HTTP_Session : public ACE_Intrusive_Refcountable_T<HTTP_Session, ACE_Thread_Mutex>
// The object is deleted, through its virtual destructor, by whichever
// thread drops the last reference.

#include <ace/Atomic_Op.h>
#include <ace/Thread_Mutex.h>

template <class T, class ACE_LOCK>
class ACE_Intrusive_Refcountable_T
{
public:
  explicit ACE_Intrusive_Refcountable_T(long refcount = 0) : refcount_(refcount) {}
  virtual ~ACE_Intrusive_Refcountable_T() {}

  long refcount() const { return refcount_.value(); }

  static void intrusive_add_ref(T *object)
  {
    if (object != nullptr)
      ++base(object)->refcount_;
  }

  // A count already at 0 is left alone: the object is not deleted twice.
  static void intrusive_remove_ref(T *object)
  {
    if (object == nullptr)
      return;
    ACE_Intrusive_Refcountable_T *counted = base(object);
    if (counted->refcount_.value() > 0 && --counted->refcount_ == 0)
      delete counted;
  }

protected:
  ACE_Atomic_Op<ACE_LOCK, long> refcount_;

private:
  static ACE_Intrusive_Refcountable_T *base(T *object) { return object; }
};

#endif
