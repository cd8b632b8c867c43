/*
 * Supplies defaults for a handler: init and fini succeed without doing anything, and handle passes
 * the result of handle_object through handle_object_post, which returns it unchanged.
 */
#include "json_rpc/json_rpc_handler.h"

JSON_RPC_Handler::~JSON_RPC_Handler() = default;

int JSON_RPC_Handler::init(int, char *[])
{
  return 0;
}

int JSON_RPC_Handler::fini()
{
  return 0;
}

int JSON_RPC_Handler::handle(JSON_RPC_Channel_Weak_Ptr channel, JSON_RPC_Object_var object)
{
  int const result = handle_object(channel, object);
  return handle_object_post(channel, object, result);
}

int JSON_RPC_Handler::handle_object_post(JSON_RPC_Channel_Weak_Ptr, JSON_RPC_Object_var, int result)
{
  return result;
}
