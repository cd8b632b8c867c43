#ifndef JSON_RPC_JSON_RPC_HANDLER_H
#define JSON_RPC_JSON_RPC_HANDLER_H

#include "json_rpc/json_rpc_channel.h"
#include "json_rpc/json_rpc_object.h"

// A service that serves the JSON-RPC messages its host routes to it by
// method name. The host makes it through the library's exported factory,
// calls init with the configured arguments, hands it messages, and calls
// fini before the factory's destroyer.
class JSON_RPC_Handler
{
public:
  virtual ~JSON_RPC_Handler();

  // 0 on success; a non-zero result keeps the service from being used.
  virtual int init(int argc, char *argv[]);
  virtual int fini();

  // Serves one message: handle_object, then handle_object_post with its
  // result, which is returned.
  virtual int handle(JSON_RPC_Channel_Weak_Ptr channel, JSON_RPC_Object_var object);
  virtual int handle_object(JSON_RPC_Channel_Weak_Ptr channel, JSON_RPC_Object_var object) = 0;
  virtual int handle_object_post(JSON_RPC_Channel_Weak_Ptr channel, JSON_RPC_Object_var object, int result);
};

#endif
