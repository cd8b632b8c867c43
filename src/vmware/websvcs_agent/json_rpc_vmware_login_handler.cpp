/*
 * Tests VMware credentials that a request supplies and tells which kind of server accepted them.
 * The parameters are validated first, then the password is deciphered with the local key and used
 * for one login. The reply is a plain string naming the kind of endpoint.
 */
#include "vmware/websvcs_agent/json_rpc_vmware_login_handler.h"

#include "vmware/common/service_factory.h"
#include "vmware/common/websvcs_utils.h"
#include "vmware/websvcs_agent/list_reply.h"

#include "json_rpc/json_rpc_request.h"
#include "json_spirit/extract.h"
#include "runtime/password_cipher.h"

#include <ace/Log_Msg.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace
{
  // All five values must be in the request, since read_params extracts them with extract_or_throw;
  // the initial values are not defaults for the caller.
  struct Credential_Params
  {
    std::string address;
    uint16_t port = 0;
    std::string username;
    std::string password; // enciphered
    bool ssl = false;
  };

  bool read_params(const json_spirit::Object &params, Credential_Params &out)
  {
    try
    {
      // Read as 64 bits so that the range check sees the whole number: 65979 is refused here,
      // whereas the cast alone would turn it into 443.
      int64_t port = -1;
      json_spirit::extract_or_throw(params)("address", out.address)("port", port)("username", out.username)(
        "password", out.password)("ssl", out.ssl);
      // Cut to 16 bits, another number would name some other port.
      if (port < 1 || port > 65535)
        throw std::runtime_error("\"port\" is out of range");
      out.port = static_cast<uint16_t>(port);
      return true;
    }
    catch (const std::exception &e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid params: %C\n"), e.what()));
      return false;
    }
  }

  // "vmware_vcenter", "vmware_esxi", or "" when the login failed.
  std::string endpoint_kind(const Credential_Params &params)
  {
    std::string key;
    std::string password;
    // Both a key that cannot be read and a password that cannot be deciphered end in the same
    // empty result as a refused login; only the log tells them apart.
    if (!read_password_key(key) || !decrypt_string(params.password, key.data(), key.size(), password))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to decipher the password of %C.\n"), params.address.c_str()));
      return std::string();
    }
    if (!params.ssl)
      ACE_ERROR((LM_WARNING,
                 ACE_TEXT("Testing VMware credentials of %C:%d over plain HTTP: the password travels unencrypted.\n"),
                 params.address.c_str(), static_cast<int>(params.port)));
    VMware_Login const login(params.address.c_str(), params.port, params.username.c_str(), password.c_str(),
                             params.ssl, 6);
    // Wipes the plain text once the login has been built from it. OPENSSL_cleanse is used because
    // a compiler may drop a memset on a buffer that is not read again.
    OPENSSL_cleanse(&password[0], password.size());
    WebService_Util soap(login);
    // The kind of server is asked for only after the login has succeeded.
    if (!soap.login_status())
      return std::string();
    return soap.is_vcenter() ? "vmware_vcenter" : "vmware_esxi";
  }

  int test_user_login(JSON_RPC_Channel *channel, JSON_RPC_Request *request)
  {
    List_Reply reply(channel, request);
    Credential_Params params;
    if (!read_params(request->params().get_obj(), params))
      return reply.error(JSON_RPC_INVALID_PARAMS, "Invalid params");
    if (!reply.create(std::string()))
      return -1;
    // A failed login is still a successful reply, with "" as its result; error replies are kept
    // for bad parameters.
    reply.result() = endpoint_kind(params);
    return reply.send();
  }
}

JSON_RPC_VMware_Login_Handler::~JSON_RPC_VMware_Login_Handler()
{
  // Workers still serving call into this object's overrides.
  wait_workers();
}

int JSON_RPC_VMware_Login_Handler::handle_object_i(JSON_RPC_Channel_Ptr channel, JSON_RPC_Object_var object)
{
  if (object.get() == nullptr || object->type() != JSON_RPC_Object::TYPE_REQUEST)
  {
    ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, obj is not JSON-RPC request!\n")));
    return -1;
  }
  JSON_RPC_Request *request = static_cast<JSON_RPC_Request *>(object.get());
  // test_user_login calls get_obj on the params outside any try block, so a value of another type
  // has to be refused before it.
  if (request->params().type() != json_spirit::obj_type)
    return channel->send_error(JSON_RPC_INVALID_PARAMS, request->id(), "Invalid params");
  return test_user_login(channel.get(), request);
}

VMWARE_FACTORY_DEFINE(JSON_RPC_Handler, JSON_RPC_VMware_Login_Handler)
