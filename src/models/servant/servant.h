#ifndef MODELS_SERVANT_SERVANT_H
#define MODELS_SERVANT_SERVANT_H

#include "ace_ext/log_msg_callback_var.h"
#include "servant/servant.h"

#include <ace/Event_Handler.h>

#include <cerrno>
#include <new>
#include <utility>

// Makes a servant of class T (a Servant) for one call. It is allocated
// through its service handler's own operator new, so that it knows it lives
// on the heap and deletes itself when its channel closes; reference counting
// is off, so the returned holder never deletes it. Empty, with ENOMEM, when
// memory runs out.
template <typename T>
ACE_Event_Handler_var make_servant(ACE_Log_Msg_Callback_var log_msg_callback, int flags)
{
  T *servant = new (std::nothrow) T(std::move(log_msg_callback), flags);
  if (servant == nullptr)
  {
    errno = ENOMEM;
    return ACE_Event_Handler_var();
  }
  servant->reference_counting_policy().value(ACE_Event_Handler::Reference_Counting_Policy::DISABLED);
  return ACE_Event_Handler_var(servant);
}

#endif
