#ifndef TESTS_SUPPORT_TEST_SERVANT_HANDLER_H
#define TESTS_SUPPORT_TEST_SERVANT_HANDLER_H

// What the tests' servant services share: the factory a service
// configuration line names ("<library>:_make_X()"), the params of a request,
// and a crash that leaves no core file.

#include "json_rpc/json_rpc_handler.h"
#include "json_rpc/json_rpc_request.h"
#include "json_spirit/json_spirit_value.h"

#include <ace/Global_Macros.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <new>

template <class Handler>
void gobble_servant_handler(void *p)
{
  delete static_cast<JSON_RPC_Handler *>(p);
}

// A new Handler, and the gobbler the host calls to delete it. A failed
// allocation gives null with ENOMEM, as the module's own factories do.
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

// The request's params; none when they are no object.
inline json_spirit::Object request_params_of(const JSON_RPC_Request &request)
{
  return request.params().type() == json_spirit::obj_type ? request.params().get_obj() : json_spirit::Object();
}

// Dies of SIGSEGV without a core file, even where a handler was installed (a
// sanitizer's, which would report and exit instead).
[[noreturn]] inline void crash_without_core()
{
  struct rlimit no_core = {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
  ::_exit(99);
}

#endif
