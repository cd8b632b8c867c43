/*
 * Answers a request for object URLs by sorting the requested references into three groups.
 * Machines and hosts need a lookup at the endpoint, so they are gathered and asked for in one
 * batch each; other types become a URL at once from their own type and moid. handle_object_i
 * checks the message, get_url does the work, and both batch helpers append to the array of the
 * same List_Reply. The answer therefore holds other types first, then hosts, then machines,
 * whatever the order of the request.
 */
#include "vmware/websvcs_agent/json_rpc_vmware_moid_url_handler.h"

#include "vmware/common/service_factory.h"
#include "vmware/common/utils.h"
#include "vmware/common/websvcs_utils.h"
#include "vmware/websvcs_agent/list_reply.h"

#include "json_rpc/json_rpc_request.h"
#include "zolm/string_sprintf.h"

#include <ace/Log_Msg.h>

#include <memory>
#include <string>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace
{
  Value url_entry(const std::string &type, const std::string &moid, const std::string &url_type,
                  const std::string &url_id)
  {
    Object entry;
    entry["type"] = type;
    entry["moid"] = moid;
    entry["url"] = string_sprintf("vmware://%s/%s", url_type.c_str(), url_id.c_str());
    return entry;
  }

  // Null covers a value that is not an object as well as a missing key, so callers need one check
  // for both.
  const std::string *string_member(const Value &value, const char *key)
  {
    return value.type() == json_spirit::obj_type ? json_spirit::object_get_str(value.get_obj(), key) : nullptr;
  }

  // A stand-alone host is reached through its compute resource as well.
  bool add_host_urls(WebService_Util &soap, const Array &hosts, Array &out)
  {
    Array parents;
    if (!soap.get_managed_objects_parent_type_and_moid(hosts, parents))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get %d hosts parent type.\n"), static_cast<int>(hosts.size())));
      return false;
    }
    for (const Value &parent : parents)
    {
      const std::string *moid = string_member(parent, "moid");
      const std::string *parent_type = string_member(parent, "parent_type");
      const std::string *parent_moid = string_member(parent, "parent_moid");
      if (moid == nullptr || parent_type == nullptr || parent_moid == nullptr)
        continue;
      // Only the exact type counts: a host whose parent is a "ClusterComputeResource" gets just
      // its own URL. A stand-alone host gives two entries with the same moid, the compute
      // resource's first.
      if (*parent_type == "ComputeResource")
        out.push_back(url_entry("HostSystem", *moid, "ComputeResource", *parent_moid));
      out.push_back(url_entry("HostSystem", *moid, "HostSystem", *moid));
    }
    return true;
  }

  bool add_vm_urls(WebService_Util &soap, const Array &vms, Array &out)
  {
    Array uuids;
    if (!soap.get_vms_instance_uuid(vms, uuids))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get %d VMs instance uuid.\n"), static_cast<int>(vms.size())));
      return false;
    }
    for (const Value &vm : uuids)
    {
      const std::string *moid = string_member(vm, "moid");
      const std::string *instance_uuid = string_member(vm, "instance_uuid");
      // A machine reported without an instance uuid is left out, so the reply can hold fewer
      // entries than were asked for.
      if (moid != nullptr && instance_uuid != nullptr)
        out.push_back(url_entry("VirtualMachine", *moid, "VirtualMachine", *instance_uuid));
    }
    return true;
  }

  int get_url(JSON_RPC_Channel *channel, JSON_RPC_Request *request)
  {
    List_Reply reply(channel, request);
    const Object &params = request->params().get_obj();
    VMware_Login login("", 0, "", "", false, 6);
    if (!get_host_info(params, login))
      return reply.error(JSON_RPC_INVALID_PARAMS, "Get login info error");
    // The loop below writes into reply.array(), so the response must exist first. When create
    // fails it has already sent the error.
    if (!reply.create(Array()))
      return -1;
    const Array *items = json_spirit::object_get_array(params, "items");
    if (items == nullptr)
      return reply.error(JSON_RPC_INVALID_PARAMS, "Invalid params");

    Array hosts, vms;
    for (const Value &item : *items)
    {
      const std::string *type = string_member(item, "type");
      const std::string *moid = string_member(item, "moid");
      if (type == nullptr || moid == nullptr)
        continue;
      Object reference;
      reference["type"] = *type;
      reference["moid"] = *moid;
      if (*type == "VirtualMachine")
        vms.push_back(std::move(reference));
      else if (*type == "HostSystem")
        hosts.push_back(std::move(reference));
      else
        reply.array().push_back(url_entry(*type, *moid, *type, *moid));
    }
    // Nothing is left to ask the endpoint, so the answer goes out without a session.
    if (hosts.empty() && vms.empty())
      return reply.send();

    // A failed login shows as failed reads below.
    WebService_Util soap(login);
    // An error here also drops the entries already added for other types.
    if (!hosts.empty() && !add_host_urls(soap, hosts, reply.array()))
      return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to get host parent type");
    if (!vms.empty() && !add_vm_urls(soap, vms, reply.array()))
      return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to get VMs instance uuid");
    return reply.send();
  }
}

JSON_RPC_VMware_Moid_Url_Handler::~JSON_RPC_VMware_Moid_Url_Handler()
{
  // Workers still serving call into this object's overrides.
  wait_workers();
}

int JSON_RPC_VMware_Moid_Url_Handler::handle_object_i(JSON_RPC_Channel_Ptr channel, JSON_RPC_Object_var object)
{
  // The cast below is unchecked, so the type test must come first. Without a request there is no
  // id to answer to, hence only the log line.
  if (object.get() == nullptr || object->type() != JSON_RPC_Object::TYPE_REQUEST)
  {
    ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, obj is not JSON-RPC request!\n")));
    return -1;
  }
  JSON_RPC_Request *request = static_cast<JSON_RPC_Request *>(object.get());
  // get_url takes the params as an object without looking, so their type is settled here.
  if (request->params().type() != json_spirit::obj_type)
    return channel->send_error(JSON_RPC_INVALID_PARAMS, request->id(), "Invalid params");
  return get_url(channel.get(), request);
}

VMWARE_FACTORY_DEFINE(JSON_RPC_Handler, JSON_RPC_VMware_Moid_Url_Handler)
