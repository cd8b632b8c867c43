#ifndef TESTS_SUPPORT_SERVANT_HANDLER_FACTORY_H
#define TESTS_SUPPORT_SERVANT_HANDLER_FACTORY_H

// The factory a service configuration line names ("<library>:_make_X()")
// for a test's JSON-RPC handler: a new Handler, and the gobbler the host
// calls to delete it. A failed allocation gives null with ENOMEM, as the
// module's own factories do.

#include "json_rpc/json_rpc_handler.h"

#include <ace/Global_Macros.h>

#include <cerrno>
#include <new>

template <class Handler>
void gobble_servant_handler(void *p)
{
  delete static_cast<JSON_RPC_Handler *>(p);
}

template <class Handler>
JSON_RPC_Handler *make_servant_handler(ACE_Service_Object_Exterminator *gobbler)
{
  if (gobbler != nullptr)
    *gobbler = gobble_servant_handler<Handler>;
  JSON_RPC_Handler *handler = new (std::nothrow) Handler;
  if (handler == nullptr)
    errno = ENOMEM;
  return handler;
}

#endif
