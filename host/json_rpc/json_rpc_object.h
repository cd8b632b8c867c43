#ifndef JSON_RPC_JSON_RPC_OBJECT_H
#define JSON_RPC_JSON_RPC_OBJECT_H

#include "json_spirit/json_spirit_value.h"

#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Refcounted_Auto_Ptr.h>

#include <string>

// One JSON-RPC 2.0 message: a request, a notification, a result or an error
// answer. On a pipe each message travels as one line of compact JSON text.
class JSON_RPC_Object
{
public:
  enum Type
  {
    TYPE_NONE = 0,
    TYPE_NOTIFY = 1,
    TYPE_REQUEST = 2,
    TYPE_RESPONSE = 3,
    TYPE_RESPONSE_ERROR = 4
  };

  virtual ~JSON_RPC_Object();

  virtual Type type() const = 0;

  // A string, an integer or null; a notification has none.
  const json_spirit::Value &id() const { return id_; }
  void id(json_spirit::Value id) { id_ = std::move(id); }

  // The message as it is sent, with "jsonrpc": "2.0".
  virtual void write(json_spirit::Object &out) const = 0;
  // Compact JSON text on one line (no newline at its end); empty when the
  // message cannot be written (a string that is not UTF-8).
  std::string to_string() const;

  // Reads one message. Null, with the reason in error, when the value is not
  // a JSON-RPC 2.0 message: a missing or misspelt "jsonrpc", an id that is not
  // a string, integer or null, a method that is not a string, params that are
  // neither object nor array, an answer with both or neither of "result" and
  // "error", an error without an integer "code" and a string "message".
  // Allocates without throwing; out of memory gives null with ENOMEM.
  static JSON_RPC_Object *read(const json_spirit::Value &value, std::string &error);
  // The same from text, which must hold exactly one JSON value.
  static JSON_RPC_Object *read(const std::string &text, std::string &error);

protected:
  JSON_RPC_Object() = default;
  explicit JSON_RPC_Object(json_spirit::Value id) : id_(std::move(id)) {}

  // "jsonrpc" and, unless the message is a notification, "id".
  void write_envelope(json_spirit::Object &out, bool with_id) const;

  json_spirit::Value id_;
};

typedef ACE_Refcounted_Auto_Ptr<JSON_RPC_Object, ACE_Recursive_Thread_Mutex> JSON_RPC_Object_var;

#endif
