#ifndef JSON_RPC_JSON_RPC_CHANNEL_H
#define JSON_RPC_JSON_RPC_CHANNEL_H

#include "json_rpc/json_rpc_object.h"

#include <ace/Bound_Ptr.h>
#include <ace/Thread_Mutex.h>

#include <string>

// The way back to the peer that sent a message.
class JSON_RPC_Channel
{
public:
  virtual ~JSON_RPC_Channel();

  // Sends one message; 0 when it went out, -1 (with a log line) otherwise.
  virtual int send(const JSON_RPC_Object &object) = 0;
  int send(const JSON_RPC_Object_var &object);
  // Sends an error answer for the id.
  int send_error(int code, const json_spirit::Value &id, const char *message,
                 const json_spirit::Value &data = json_spirit::Value::null);

  // The name under which the backup server routes messages to this channel's
  // far end: an agent's channel to the server carries the agent host's uuid,
  // the id servants forward their requests to. Empty for a channel that has
  // no such name (a servant's pipe, a local connection), so a handler can tell
  // requests that came through this host's own server channel from others.
  virtual std::string channel_id() const;
};

// The channel's owner holds the strong pointer; handlers get a weak one, so a
// channel closed by its peer is not kept alive by a slow handler.
typedef ACE_Strong_Bound_Ptr<JSON_RPC_Channel, ACE_Thread_Mutex> JSON_RPC_Channel_Ptr;
typedef ACE_Weak_Bound_Ptr<JSON_RPC_Channel, ACE_Thread_Mutex> JSON_RPC_Channel_Weak_Ptr;

#endif
