// The inventory tree in its four views and the object lists of the
// definition pickers.

#include "vmware/websvcs_agent/list_subtypes.h"

#include "vmware/common/automation_restful_client.h"
#include "vmware/common/vm_version.h"
#include "vmware/common/websvcs_utils.h"
#include "vmware/websvcs_agent/list_reply.h"

#include "json_rpc/json_rpc_request.h"
#include "json_spirit/extract.h"

#include <ace/Log_Msg.h>

#include <exception>
#include <map>
#include <string>
#include <vector>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace
{
  // Hosts the inventory leaves out below a stand-alone compute resource, and
  // the resource pools below compute resources.
  const unsigned EXCLUDE_STANDALONE_HOST_LIST = 8;
  // Both constants go into the last parameter of get_children: list_inventory passes the one for
  // stand-alone hosts, list_host_system this one.
  const unsigned EXCLUDE_RESOURCE_POOLS = 64;

  // "type" and "moid", both required strings (empty ones are accepted).
  bool read_type_and_moid(const JSON_RPC_Request *request, std::string &type, std::string &moid)
  {
    try
    {
      // A missing key is thrown as an exception, which is turned into false here so that each list
      // can answer with its own text. The two strings may be partly filled then.
      json_spirit::extract_or_throw(request->params().get_obj())("type", type)("moid", moid);
      return true;
    }
    catch (const std::exception &e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid params: %C\n"), e.what()));
      return false;
    }
  }

  // The shape of the seven single-call lists: params, an empty array, a
  // session, one call into the array.
  template <class Call>
  int list_one_call(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login,
                    const char *missing_params, const char *failed, Call call)
  {
    // The order matters: params first, so that a malformed request opens no session; then create,
    // because the call writes straight into reply.array(); then the login. What a failing call has
    // already written is dropped by reply.error.
    List_Reply reply(channel, request);
    std::string type, moid;
    if (!read_type_and_moid(request, type, moid))
      return reply.error(JSON_RPC_INTERNAL_ERROR, missing_params);
    if (!reply.create(Array()))
      return -1;
    WebService_Util soap(login);
    if (!soap.login_status())
      return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to login VMware");
    if (!call(soap, type, moid, reply.array()))
      return reply.error(JSON_RPC_INTERNAL_ERROR, failed);
    return reply.send();
  }

  // Declared ahead because list_inventory calls it and its definition follows further down. Both
  // unnamed namespace blocks are the same namespace within one source file, so declaration and
  // definition match.
  int list_tag_view(List_Reply &reply, WebService_Util &soap, const VMware_Login &login, const std::string &type,
                    const std::string &moid);
}

int list_inventory(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login)
{
  List_Reply reply(channel, request);
  std::string type, moid, view_name;
  try
  {
    // All three keys must be present, also for the root of the tree, where type and moid are sent
    // as empty strings.
    json_spirit::extract_or_throw(request->params().get_obj())("type", type)("moid", moid)("view", view_name);
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid params: %C\n"), e.what()));
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to list Inventory, missing params");
  }
  if (!reply.create(Array()))
    return -1;
  WebService_Util soap(login);
  if (!soap.login_status())
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to login VMware");

  // The tag view branches off because its tree comes from another service; the other views are all
  // served by get_children. The open session is handed on, since the tag view needs it to tell a
  // vCenter from a host and to look up names.
  VMware_View const view = view_name_to_type(view_name.c_str());
  if (view == VIEW_TAGS)
    return list_tag_view(reply, soap, login, type, moid);
  if (!soap.get_children(type, moid, reply.array(), view, EXCLUDE_STANDALONE_HOST_LIST))
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to list VM inventory");
  return reply.send();
}

namespace
{
  // Categories, tags and tagged objects share this shape. The first two are given has_children
  // true without looking whether anything lies below them, tagged objects always false.
  Value tree_node(const std::string &type, const std::string &moid, const std::string &name, bool has_children)
  {
    Object node;
    node["type"] = type;
    node["moid"] = moid;
    node["name"] = name;
    node["has_children"] = has_children;
    return node;
  }

  // Objects carrying one tag, named, and machines with their details.
  int list_tagged_objects(List_Reply &reply, WebService_Util &soap, Automation_RESTful_Client &tagging,
                          const std::string &tag_id)
  {
    // The tagging service gives only type and id of each object. Names and machine details are
    // read through the SOAP session in two batches and joined to the associations by moid.
    std::vector<Tag_Association> associations;
    if (!tagging.list_tag_association(tag_id, associations))
      return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to list tags.");
    // A tag nobody uses is answered with the empty array, which also spares the two reads below an
    // empty list.
    if (associations.empty())
      return reply.send();

    Array objects;
    for (const Tag_Association &association : associations)
    {
      Object object;
      object["type"] = association.type;
      object["moid"] = association.id;
      objects.push_back(std::move(object));
    }
    Array names, infos;
    // Both reads get the whole list, machines or not. Details are used further down only for
    // associations of type "VirtualMachine".
    if (!soap.get_managed_objects_name(objects, names))
      return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to get names.");
    if (!soap.get_vms_info(objects, infos))
      return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to get VMs info.");

    // Joining through maps keeps the order of the associations in the answer and makes it
    // independent of the order in which the two reads return their entries.
    std::map<std::string, std::string> name_of;
    for (const Value &entry : names)
    {
      if (entry.type() != json_spirit::obj_type)
        continue;
      const std::string *moid = json_spirit::object_get_str(entry.get_obj(), "moid");
      const std::string *name = json_spirit::object_get_str(entry.get_obj(), "name");
      if (moid != nullptr && name != nullptr)
        name_of[*moid] = *name;
    }
    // The map holds pointers into infos instead of copies, so infos must stay alive and unchanged
    // until the loop over the associations has ended.
    std::map<std::string, const Object *> info_of;
    for (const Value &entry : infos)
    {
      if (entry.type() != json_spirit::obj_type)
        continue;
      const std::string *moid = json_spirit::object_get_str(entry.get_obj(), "moid");
      if (moid != nullptr)
        info_of[*moid] = &entry.get_obj();
    }

    for (const Tag_Association &association : associations)
    {
      // An object without a name is left out, so there can be fewer nodes than associations. A
      // machine without details is still listed, with the four basic keys alone.
      auto name = name_of.find(association.id);
      if (name == name_of.end())
        continue;
      Value node = tree_node(association.type, association.id, name->second, false);
      auto info = info_of.find(association.id);
      if (association.type == "VirtualMachine" && info != info_of.end())
      {
        // This refers into node, so the details have to be set before node is moved into the
        // reply.
        Object &out = node.get_obj();
        const Object &details = *info->second;
        // A detail that is missing stays absent from the node; it is not written as null.
        for (const char *key : {"instance_uuid", "state"})
          if (const Value *value = json_spirit::object_get_value(details, key))
            out[key] = *value;
        // The detail "vm_uuid" goes out under the key "uuid", while "instance_uuid" keeps its
        // name.
        if (const Value *value = json_spirit::object_get_value(details, "vm_uuid"))
          out["uuid"] = *value;
        // Only a non-negative integer is passed on: 5368709120 goes out, -1 or a text does not.
        // is_uint64() is asked first, so that a number beyond the signed range is not judged by
        // its signed reading.
        const Value *size = json_spirit::object_get_value(details, "size");
        if (size != nullptr && size->type() == json_spirit::int_type && (size->is_uint64() || size->get_int64() >= 0))
          out["size"] = *size;
      }
      reply.array().push_back(std::move(node));
    }
    return reply.send();
  }

  int list_tag_view(List_Reply &reply, WebService_Util &soap, const VMware_Login &login, const std::string &type,
                    const std::string &moid)
  {
    // Tags live in vCenter's Automation service; a stand-alone host has none.
    if (!soap.is_vcenter())
      return reply.send();
    // The tagging client takes the version along with the login, so the version has to be read
    // through the SOAP session first.
    VM_Version version(0, 0);
    if (!soap.get_vsphere_version(version))
      return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to get vSphere version.");
    Automation_RESTful_Client tagging(login, version);
    if (!tagging.connected())
      return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to create Automation session.");

    // The type tells the level of the tree: nothing chosen gives the categories, a Category its
    // tags, a Tag its objects. One empty value is enough to count as the root, so "Tag" with an
    // empty moid lists the categories as well.
    if (type.empty() || moid.empty())
    {
      std::vector<Category> categories;
      if (!tagging.list_category(categories, true))
        return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to list categories.");
      for (const Category &category : categories)
        reply.array().push_back(tree_node("Category", category.id, category.name, true));
      return reply.send();
    }
    if (type == "Category")
    {
      std::vector<Tag> tags;
      // The moid of a category node is the category's id as given out by the level above; tag
      // nodes work the same way.
      if (!tagging.list_tag(moid, tags, true))
        return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to list tags.");
      for (const Tag &tag : tags)
        reply.array().push_back(tree_node("Tag", tag.id, tag.name, true));
      return reply.send();
    }
    if (type == "Tag")
      return list_tagged_objects(reply, soap, tagging, moid);
    // Any other type has nothing below it in this view; that is an empty list, not an error.
    return reply.send();
  }
}

int list_vms(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login)
{
  return list_one_call(channel, request, login, "Failed to list VMs, missing params", "Failed to list VMs",
                       [](WebService_Util &soap, const std::string &type, const std::string &moid, Array &out) {
                         return soap.get_vms_with_details(type, moid, out, nullptr);
                       });
}

int list_hosts(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login)
{
  List_Reply reply(channel, request);
  // No type or moid is read, as the hosts of the whole endpoint are listed. list_one_call would
  // refuse a request without these two keys.
  if (!reply.create(Array()))
    return -1;
  WebService_Util soap(login);
  if (!soap.login_status())
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to login VMware");
  if (!soap.get_hosts(reply.array(), nullptr))
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to get hosts");
  return reply.send();
}

int list_host_system(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login)
{
  return list_one_call(channel, request, login, "Failed to list HostSystem, missing params",
                       "Failed to list HostSystem",
                       [](WebService_Util &soap, const std::string &type, const std::string &moid, Array &out) {
                         // The same call as for the inventory tree, but the view is fixed to hosts
                         // and the other exclusion is passed.
                         return soap.get_children(type, moid, out, VIEW_HOSTS, EXCLUDE_RESOURCE_POOLS);
                       });
}

int list_resource_pool(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login)
{
  return list_one_call(channel, request, login, "Failed to list ResourcePool, missing params",
                       "Failed to list ResourcePool",
                       [](WebService_Util &soap, const std::string &type, const std::string &moid, Array &out) {
                         // search_item goes through get_all_resource_pool instead, so a change to
                         // one of the two calls does not reach the other.
                         return soap.get_resource_pool(type, moid, out);
                       });
}

int list_datastore(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login)
{
  return list_one_call(channel, request, login, "Failed to list Datastore, missing params",
                       "Failed to list Datastore",
                       [](WebService_Util &soap, const std::string &type, const std::string &moid, Array &out) {
                         // The last argument is where search_item passes the name to look for;
                         // this list has none to give. The same holds for list_hosts and
                         // list_network.
                         return soap.get_datastore_list(type, moid, out, nullptr);
                       });
}

int list_vmfolder(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login)
{
  return list_one_call(channel, request, login, "Failed to list vmFolder, missing params", "Failed to list vmFolder",
                       [](WebService_Util &soap, const std::string &type, const std::string &moid, Array &out) {
                         return soap.get_vm_folders(type, moid, out);
                       });
}

int list_network(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login)
{
  return list_one_call(channel, request, login, "Failed to list Network, missing params", "Failed to list Network",
                       [](WebService_Util &soap, const std::string &type, const std::string &moid, Array &out) {
                         return soap.get_network(type, moid, out, nullptr);
                       });
}
