/*
 * Serves the requests that register, remove and look up a vSphere Client plug-in on a vCenter. The
 * handler checks the shape of the request and picks a function by "subtype". That function reads
 * its parameters, turns the uuid into a login, and makes its call through a WebService_Util built
 * for this one request. Replies go out through a List_Reply, either as a result or as an error.
 */
#include "vmware/websvcs_agent/json_rpc_vmware_extension_handler.h"

#include "vmware/common/service_factory.h"
#include "vmware/common/utils.h"
#include "vmware/common/websvcs_utils.h"
#include "vmware/websvcs_agent/list_reply.h"

#include "http/uri.h"
#include "identity/websocket_options.h"
#include "json_rpc/json_rpc_request.h"
#include "json_spirit/extract.h"

#include <ace/Log_Msg.h>

#include <exception>
#include <string>

using json_spirit::Object;

namespace
{
  const char DEFAULT_KEY[] = "com.quorvan.vsphere.plug.remote";
  const char DEFAULT_LABEL[] = "Kestrum3 vSphere Client plugin";

  // The initial values stand in for optional keys the request leaves out. "url" and "uuid" have
  // none, because register_extension reads them with extract_or_throw.
  struct Extension_Params
  {
    std::string uuid;
    std::string url;
    std::string key = DEFAULT_KEY;
    std::string version = "1.0.0";
    std::string company = "Quorvan Corporation";
    bool shown_in_solution = true;
    std::string label = DEFAULT_LABEL;
    std::string summary = DEFAULT_LABEL;
    std::string admin_email = "None";
  };

  // The vCenter's credentials; an error is answered when they cannot be had.
  bool fetch_login(List_Reply &reply, const std::string &uuid, VMware_Login &login)
  {
    login = VMware_Login("", 0, "", "", false, 6);
    // On failure the error has already been answered, so callers just return -1 and must not send
    // a second reply.
    if (get_host_info(uuid, login))
      return true;
    reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to get VMware resource");
    return false;
  }

  // A url that is a bare path lies on the agent's own web-socket endpoint.
  bool complete_url(const std::string &url, std::string &out)
  {
    if (url.compare(0, 4, "http") == 0)
    {
      out = url;
      return true;
    }
    WebSocket_Options *endpoint = WebSocket_Options::instance();
    if (endpoint->host().empty())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("No web-socket endpoint is configured to complete the plug-in path %C.\n"),
                 url.c_str()));
      return false;
    }
    out = URI(endpoint->ssl() ? "https" : "http", endpoint->host(), endpoint->port(), url).str();
    return true;
  }

  // Kept as the administrator configured it, but nobody should learn only
  // from a packet trace that a secret or a plug-in went out unencrypted.
  void warn_plain_http(const VMware_Login &login, const std::string &url)
  {
    // The two warnings are independent: this one concerns the agent's connection to the vCenter,
    // the next the address from which the plug-in is served. A single registration can log both,
    // and neither stops it.
    if (!login.ssl)
      ACE_ERROR((LM_WARNING,
                 ACE_TEXT("Registering the vSphere Client plug-in with vCenter %C:%d over plain HTTP: the password "
                          "travels unencrypted.\n"),
                 login.host.c_str(), static_cast<int>(login.port)));
    // Seven characters are compared, including "://", so an https address does not match.
    if (url.compare(0, 7, "http://") == 0)
      ACE_ERROR((LM_WARNING,
                 ACE_TEXT("The vSphere Client plug-in registered with vCenter %C:%d is served over plain HTTP: "
                          "%C.\n"),
                 login.host.c_str(), static_cast<int>(login.port), url.c_str()));
  }

  // Parameters, login and url are settled in that order before the vCenter is asked to register
  // anything, so a failure in one of them leaves its registrations unchanged.
  int register_extension(JSON_RPC_Channel *channel, JSON_RPC_Request *request)
  {
    List_Reply reply(channel, request);
    Extension_Params params;
    try
    {
      const Object &obj = request->params().get_obj();
      // A missing required key throws and ends in the catch below, as does get_obj on a value that
      // is not an object.
      json_spirit::extract_or_throw(obj)("url", params.url)("uuid", params.uuid);
      json_spirit::extract(obj)("key", params.key)("version", params.version)("company", params.company)(
        "shown_in_solution", params.shown_in_solution)("label", params.label)("summary", params.summary)(
        "admin_email", params.admin_email);
    }
    catch (const std::exception &e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to register VMware extension, %C\n"), e.what()));
      return reply.error(JSON_RPC_INVALID_PARAMS, "Invalid params");
    }
    VMware_Login login;
    if (!fetch_login(reply, params.uuid, login))
      return -1;
    std::string url;
    if (!complete_url(params.url, url))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to register VMware extension %C\n"), params.url.c_str()));
      return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to register extension");
    }
    warn_plain_http(login, url);
    WebService_Util soap(login);
    if (!soap.register_extension(url, params.company, params.label, params.summary, params.key, params.version,
                                 params.admin_email, params.shown_in_solution))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to register VMware extension %C\n"), url.c_str()));
      return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to register extension");
    }
    // The result is the key actually used, which tells a caller that sent none which default was
    // registered.
    if (!reply.create(params.key))
      return -1;
    return reply.send();
  }

  // "uuid" strictly, "key" leniently.
  bool read_uuid_and_key(const JSON_RPC_Request *request, std::string &uuid, std::string &key, const char *failure)
  {
    // The caller sets key to its default beforehand, and a request without "key" leaves it in
    // place. The failure text is only a prefix for the log line; the caller sends the error reply.
    try
    {
      const Object &obj = request->params().get_obj();
      json_spirit::extract_or_throw(obj)("uuid", uuid);
      json_spirit::extract(obj)("key", key);
      return true;
    }
    catch (const std::exception &e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("%C%C\n"), failure, e.what()));
      return false;
    }
  }

  // Answers true once the vCenter has accepted the removal. Without a "key" the default plug-in is
  // the one removed.
  int unregister_extension(JSON_RPC_Channel *channel, JSON_RPC_Request *request)
  {
    List_Reply reply(channel, request);
    std::string uuid, key = DEFAULT_KEY;
    if (!read_uuid_and_key(request, uuid, key, "Failed to unregister VMware extension, "))
      return reply.error(JSON_RPC_INVALID_PARAMS, "Invalid params");
    VMware_Login login;
    if (!fetch_login(reply, uuid, login))
      return -1;
    WebService_Util soap(login);
    if (!soap.unregister_extension(key))
      return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to unregister extension");
    if (!reply.create(true))
      return -1;
    return reply.send();
  }

  // Answers an object such as {"key": "some.key", "exists": false}. Unlike the other two subtypes,
  // a negative outcome of the vCenter call is a normal result here, not an error.
  int find_extension(JSON_RPC_Channel *channel, JSON_RPC_Request *request)
  {
    List_Reply reply(channel, request);
    std::string uuid, key = DEFAULT_KEY;
    if (!read_uuid_and_key(request, uuid, key, ""))
      return reply.error(JSON_RPC_INVALID_PARAMS, "Invalid params");
    VMware_Login login;
    if (!fetch_login(reply, uuid, login))
      return -1;
    WebService_Util soap(login);
    if (!reply.create(Object()))
      return -1;
    // A failed login or call reads as "not registered".
    reply.object()["key"] = key;
    reply.object()["exists"] = soap.find_extension(key);
    return reply.send();
  }
}

JSON_RPC_VMware_Extension_Handler::~JSON_RPC_VMware_Extension_Handler()
{
  // Workers still serving call into this object's overrides.
  wait_workers();
}

int JSON_RPC_VMware_Extension_Handler::handle_object_i(JSON_RPC_Channel_Ptr channel, JSON_RPC_Object_var object)
{
  // With no request there is no id to answer to, so this case is only logged. The check also makes
  // the static_cast below valid.
  if (object.get() == nullptr || object->type() != JSON_RPC_Object::TYPE_REQUEST)
  {
    ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, obj is not JSON-RPC request!\n")));
    return -1;
  }
  JSON_RPC_Request *request = static_cast<JSON_RPC_Request *>(object.get());
  // The functions chosen below call get_obj on the params without testing the type themselves, so
  // anything but an object is turned away here.
  if (request->params().type() != json_spirit::obj_type)
    return channel->send_error(JSON_RPC_INVALID_PARAMS, request->id(), "Invalid params");
  const std::string *subtype = json_spirit::object_get_str(request->params().get_obj(), "subtype");
  // A missing or empty subtype is answered as "Invalid params", an unknown one as "Invalid
  // subtype" at the end.
  if (subtype == nullptr || subtype->empty())
    return channel->send_error(JSON_RPC_INVALID_PARAMS, request->id(), "Invalid params");
  // The functions receive raw pointers; the channel and object parameters of this method keep both
  // alive until the call returns.
  if (*subtype == "register")
    return register_extension(channel.get(), request);
  if (*subtype == "unregister")
    return unregister_extension(channel.get(), request);
  if (*subtype == "find")
    return find_extension(channel.get(), request);
  return channel->send_error(JSON_RPC_INVALID_PARAMS, request->id(), "Invalid subtype");
}

VMWARE_FACTORY_DEFINE(JSON_RPC_Handler, JSON_RPC_VMware_Extension_Handler)
