/*
 * Turns JSON into message objects and back. Reading goes from text to a value, through the checks
 * common to all messages, then to read_request or read_answer depending on whether "method" is
 * present; read_answer passes an error on to read_error. Failure gives null with the reason in
 * error, and success gives a new object that the caller must own. Writing runs the other way:
 * to_string calls the subclass's write, which starts from write_envelope.
 */
#include "json_rpc/json_rpc_object.h"

#include "json_rpc/json_rpc_request.h"
#include "json_rpc/json_rpc_response.h"
#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_writer.h"

#include <cerrno>
#include <new>

namespace
{
  const char JSON_RPC_VERSION[] = "2.0";

  bool valid_id(const json_spirit::Value &id)
  {
    return id.type() == json_spirit::str_type || id.type() == json_spirit::int_type ||
           id.type() == json_spirit::null_type;
  }

  bool valid_params(const json_spirit::Value &params)
  {
    return params.type() == json_spirit::obj_type || params.type() == json_spirit::array_type;
  }

  // Reports through errno as well as the text, so a caller can tell a lack of memory from a
  // malformed message.
  JSON_RPC_Object *out_of_memory(std::string &error)
  {
    errno = ENOMEM;
    error = "out of memory";
    return nullptr;
  }

  JSON_RPC_Object *read_request(const json_spirit::Object &obj, std::string &error)
  {
    // Not tested for null: read comes here only after it has found "method".
    const json_spirit::Value *method = json_spirit::object_get_value(obj, "method");
    if (method->type() != json_spirit::str_type)
    {
      error = "\"method\" is not a string";
      return nullptr;
    }
    const json_spirit::Value *params = json_spirit::object_get_value(obj, "params");
    // Leaving "params" out is allowed, but an explicit null is refused, as its type is neither
    // object nor array.
    if (params != nullptr && !valid_params(*params))
    {
      error = "\"params\" is neither an object nor an array";
      return nullptr;
    }
    const json_spirit::Value *id = json_spirit::object_get_value(obj, "id");
    JSON_RPC_Request *request = new (std::nothrow) JSON_RPC_Request(
        method->get_str(), params != nullptr ? *params : json_spirit::Value(),
        id != nullptr ? *id : json_spirit::Value());
    if (request == nullptr)
      return out_of_memory(error);
    // Only a missing id makes a notification. With "id": null the message stays a request,
    // although id() is null in both cases; type() tells them apart.
    request->notify(id == nullptr);
    return request;
  }

  JSON_RPC_Object *read_error(const json_spirit::Value &id, const json_spirit::Value &err, std::string &error)
  {
    if (err.type() != json_spirit::obj_type)
    {
      error = "\"error\" is not an object";
      return nullptr;
    }
    const json_spirit::Object &fields = err.get_obj();
    const json_spirit::Value *code = json_spirit::object_get_value(fields, "code");
    const json_spirit::Value *message = json_spirit::object_get_value(fields, "message");
    int code_number = 0;
    if (code == nullptr || !json_spirit::object_get(fields, "code", code_number))
    {
      error = "\"error\" has no integer \"code\"";
      return nullptr;
    }
    if (message == nullptr || message->type() != json_spirit::str_type)
    {
      error = "\"error\" has no string \"message\"";
      return nullptr;
    }
    // Missing data is stored as null, which JSON_RPC_Response::write leaves out again.
    const json_spirit::Value *data = json_spirit::object_get_value(fields, "data");
    JSON_RPC_Response *response = new (std::nothrow) JSON_RPC_Response(
        id, code_number, message->get_str(), data != nullptr ? *data : json_spirit::Value());
    if (response == nullptr)
      return out_of_memory(error);
    return response;
  }

  JSON_RPC_Object *read_answer(const json_spirit::Object &obj, std::string &error)
  {
    const json_spirit::Value *id = json_spirit::object_get_value(obj, "id");
    if (id == nullptr)
    {
      error = "the answer has no \"id\"";
      return nullptr;
    }
    const json_spirit::Value *result = json_spirit::object_get_value(obj, "result");
    const json_spirit::Value *err = json_spirit::object_get_value(obj, "error");
    // Equal null tests mean both members are present or both are missing. A "result": null still
    // counts as present, because the pointer is tested and not the value.
    if ((result == nullptr) == (err == nullptr))
    {
      error = "the answer must hold exactly one of \"result\" and \"error\"";
      return nullptr;
    }
    if (err != nullptr)
      return read_error(*id, *err, error);
    JSON_RPC_Response *response = new (std::nothrow) JSON_RPC_Response();
    if (response == nullptr)
      return out_of_memory(error);
    // A default-constructed response is a result with null id and value, so filling in these two
    // completes it.
    response->id(*id);
    response->result(*result);
    return response;
  }
}

JSON_RPC_Object::~JSON_RPC_Object() = default;

// write is virtual, so the text follows the message's actual type.
std::string JSON_RPC_Object::to_string() const
{
  json_spirit::Object out;
  write(out);
  std::string text;
  if (!json_spirit::write(json_spirit::Value(std::move(out)), text))
    return std::string();
  return text;
}

// With with_id set, a null id is still written as "id": null; only a notification omits the
// member.
void JSON_RPC_Object::write_envelope(json_spirit::Object &out, bool with_id) const
{
  out["jsonrpc"] = JSON_RPC_VERSION;
  if (with_id)
    out["id"] = id_;
}

JSON_RPC_Object *JSON_RPC_Object::read(const json_spirit::Value &value, std::string &error)
{
  if (value.type() != json_spirit::obj_type)
  {
    error = "the message is not a JSON object";
    return nullptr;
  }
  const json_spirit::Object &obj = value.get_obj();
  const json_spirit::Value *version = json_spirit::object_get_value(obj, "jsonrpc");
  if (version == nullptr || version->type() != json_spirit::str_type || version->get_str() != JSON_RPC_VERSION)
  {
    error = "\"jsonrpc\" is not \"2.0\"";
    return nullptr;
  }
  const json_spirit::Value *id = json_spirit::object_get_value(obj, "id");
  // A missing id passes here because it is legal for a notification; read_answer refuses it for
  // answers.
  if (id != nullptr && !valid_id(*id))
  {
    error = "\"id\" is neither a string, an integer nor null";
    return nullptr;
  }
  // "method" decides alone: a message that also holds "result" is read as a request and the extra
  // member is ignored.
  if (json_spirit::object_get_value(obj, "method") != nullptr)
    return read_request(obj, error);
  return read_answer(obj, error);
}

JSON_RPC_Object *JSON_RPC_Object::read(const std::string &text, std::string &error)
{
  json_spirit::Value value;
  std::string reason;
  if (!json_spirit::read(text, value, reason))
  {
    error = "not valid JSON: " + reason;
    return nullptr;
  }
  // The value overload reports its own reason, so "not valid JSON" is kept for text that does not
  // parse.
  return read(value, error);
}
