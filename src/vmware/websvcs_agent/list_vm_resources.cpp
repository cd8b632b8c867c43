// What the restore and definition pages ask about single machines and
// datastores: placement targets and controllers, disks, datastore folders,
// name searches and name clashes before a restore.

#include "vmware/websvcs_agent/list_subtypes.h"

#include "vmware/common/automation_restful_client.h"
#include "vmware/common/name_filter.h"
#include "vmware/common/vm_version.h"
#include "vmware/common/websvcs_records.h"
#include "vmware/common/websvcs_utils.h"
#include "vmware/websvcs_agent/list_reply.h"

#include "json_rpc/json_rpc_request.h"
#include "json_spirit/extract.h"

#include <ace/Log_Msg.h>

#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace
{
  // "vm_uuid" as a non-empty string; null otherwise.
  const std::string *vm_uuid_of(const JSON_RPC_Request *request)
  {
    // An empty uuid counts as missing, so both callers refuse it as invalid params before asking
    // the endpoint about a machine.
    const std::string *uuid = json_spirit::object_get_str(request->params().get_obj(), "vm_uuid");
    return uuid != nullptr && !uuid->empty() ? uuid : nullptr;
  }

  const char *controller_name(CONTROLLER_TYPE type)
  {
    if (is_SCSI(type))
      return "SCSI";
    if (is_SATA(type))
      return "SATA";
    if (is_NVME(type))
      return "NVME";
    if (is_IDE(type))
      return "IDE";
    // A controller of another type is still listed, under this name, and not dropped.
    return "UNKNOWN";
  }
}

int list_vm_resources(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login)
{
  List_Reply reply(channel, request);
  WebService_Util soap(login);
  // The login is checked before the params here, so a request that has both a bad login and no
  // vm_uuid is answered with the login failure.
  if (!soap.login_status())
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to list virtual machine resources");
  const std::string *vm_uuid = vm_uuid_of(request);
  if (vm_uuid == nullptr)
    return reply.error(JSON_RPC_INVALID_PARAMS, "Invalid params, missing vm_uuid");

  std::vector<VM_Datastore> datastores;
  if (!soap.get_datastore_list(vm_uuid->c_str(), datastores))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to list datastores of VM %C\n"), vm_uuid->c_str()));
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to list virtual machine datastores");
  }
  std::vector<VM_Controller> controllers;
  if (!soap.get_controllers(vm_uuid->c_str(), controllers))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to list controllers of VM %C\n"), vm_uuid->c_str()));
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to list virtual machine controllers");
  }

  // Both lists are read before the response is created, so a failed read leaves nothing half
  // filled behind.
  if (!reply.create(Object()))
    return -1;
  // The reference leads into the response, so the loop fills the answer itself. It is no longer
  // used once "controllers" is added to the same object below.
  Array &datastore_out = (reply.object()["datastores"] = Array()).get_array();
  for (const VM_Datastore &datastore : datastores)
  {
    Object entry;
    entry["type"] = "Datastore";
    entry["name"] = datastore.name;
    entry["moid"] = datastore.moid;
    entry["accessible"] = datastore.accessible;
    entry["free_space"] = datastore.free_space;
    datastore_out.push_back(std::move(entry));
  }
  Array &controller_out = (reply.object()["controllers"] = Array()).get_array();
  controller_out.reserve(controllers.size());
  for (const VM_Controller &controller : controllers)
  {
    Object entry = controller.dump();
    // Set after dump(), so this name stands even if dump() has written one.
    entry["name"] = controller_name(controller.type);
    controller_out.push_back(std::move(entry));
  }
  return reply.send();
}

int list_vm_disks(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login)
{
  List_Reply reply(channel, request);
  WebService_Util soap(login);
  if (!soap.login_status())
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to list VM disks");
  const std::string *vm_uuid = vm_uuid_of(request);
  if (vm_uuid == nullptr)
    return reply.error(JSON_RPC_INVALID_PARAMS, "Invalid params, missing vm_uuid");

  std::vector<VM_Disk_Info> disks;
  if (!soap.get_disk_info(vm_uuid->c_str(), 0, disks))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get disks info of VM %C\n"), vm_uuid->c_str()));
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to list VM disks");
  }
  if (!reply.create(Array()))
    return -1;
  for (const VM_Disk_Info &disk : disks)
  {
    // The key "uuid" has two meanings: the LUN's uuid for a raw device mapping in physical mode,
    // the disk's own uuid for everything else, including a mapping in virtual mode. "prdm" tells
    // the reader which one it is.
    bool const prdm = disk.rdm == RDM_PHYSICAL;
    Object entry;
    entry["name"] = disk.disk_name;
    entry["size"] = disk.disk_size;
    entry["prdm"] = prdm;
    entry["uuid"] = prdm ? disk.lun_uuid : disk.disk_uuid;
    reply.array().push_back(std::move(entry));
  }
  return reply.send();
}

int list_datastore_files(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login)
{
  List_Reply reply(channel, request);
  std::string path, moid;
  bool query_folder = false;
  try
  {
    const Object &params = request->params().get_obj();
    // path and moid are required, and moid is that of the datastore. query_folder is optional and
    // stays false when the request does not name it.
    json_spirit::extract_or_throw(params)("path", path)("moid", moid);
    json_spirit::extract(params)("query_folder", query_folder);
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid params: %C\n"), e.what()));
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to list datastore folders, missing params");
  }
  WebService_Util soap(login);
  if (!soap.login_status())
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to login VMware");

  // Files are searched through a host, so one must be chosen that both has the datastore and is
  // connected. The connected hosts are gathered first and then matched against the datastore's
  // own.
  Array hosts;
  if (!soap.get_hosts(hosts, nullptr))
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to get hosts");
  std::set<std::string> connected;
  for (const Value &host : hosts)
  {
    if (host.type() != json_spirit::obj_type)
      continue;
    const std::string *host_moid = json_spirit::object_get_str(host.get_obj(), "moid");
    const std::string *state = json_spirit::object_get_str(host.get_obj(), "state");
    // Only the exact state "connected" qualifies. A host reported without moid or state is treated
    // as not connected.
    if (host_moid != nullptr && state != nullptr && *state == "connected")
      connected.insert(*host_moid);
  }

  std::vector<std::string> datastore_hosts;
  // A failed read and an empty list get the same answer, since either way there is no host to
  // browse through.
  if (!soap.get_datastore_hosts(moid, datastore_hosts) || datastore_hosts.empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get hosts of datastore %C.\n"), moid.c_str()));
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to get datastore's hosts");
  }
  // The datastore browser of a disconnected host does not answer.
  std::string browsing_host;
  // The first match in the datastore's order wins: with hosts "host-9" and "host-12", of which
  // only "host-12" is connected, "host-12" is used.
  for (const std::string &host : datastore_hosts)
    if (connected.count(host) != 0)
    {
      browsing_host = host;
      break;
    }

  if (!reply.create(Array()))
    return -1;
  // The search writes straight into the response, which is why create comes first. Entries written
  // before a failure are dropped by reply.error.
  if (!soap.search_datastore_files(browsing_host, path, "*", query_folder, false, false, reply.array()))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to list datastore folders, host: %C, path: %C\n"), browsing_host.c_str(),
               path.c_str()));
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to list datastore folders");
  }
  return reply.send();
}

namespace
{
  // Categories or tags whose names hold the needle.
  int search_tagging(List_Reply &reply, WebService_Util &soap, const VMware_Login &login, bool categories,
                     const std::string &needle)
  {
    VM_Version version(0, 0);
    if (!soap.get_vsphere_version(version))
      return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to get vSphere version.");
    // The tagging calls used here take no needle, so the full list is fetched and the names are
    // compared on this side.
    Automation_RESTful_Client tagging(login, version);
    if (!tagging.connected())
      return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to create Automation session.");
    // Shared by both branches, so categories and tags come out with the same three keys. It holds
    // references to the reply and the needle and must not outlive this function.
    auto add = [&](const char *type, const std::string &id, const std::string &name) {
      if (!name_matches_needle(needle.c_str(), name))
        return;
      Object entry;
      entry["type"] = type;
      entry["moid"] = id;
      entry["name"] = name;
      reply.array().push_back(std::move(entry));
    };
    if (categories)
    {
      std::vector<Category> list;
      if (!tagging.list_category(list, true))
        return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to list category.");
      for (const Category &category : list)
        add("Category", category.id, category.name);
    }
    else
    {
      std::vector<Tag> list;
      // A search is not bound to one category, hence list_all_tag and not list_tag, which the tag
      // view uses for the tags of a single category.
      if (!tagging.list_all_tag(list, true))
        return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to list tag.");
      for (const Tag &tag : list)
        add("Tag", tag.id, tag.name);
    }
    return reply.send();
  }

  // One inventory search by object type: its call and its failure text.
  struct Search_Kind
  {
    // The text is sent when call gives false. A plain function pointer takes only lambdas without
    // captures, so whatever a search needs has to come through its parameters.
    const char *failed;
    bool (*call)(WebService_Util &, const std::string &, const std::string &, Array &, const char *);
  };

  // Keyed by the request's "search_type"; a further kind of object needs only a row here. All rows
  // share one signature, but the ones for HostSystem and VirtualMachine ignore the type and moid
  // of the request. The map is const, so requests served at the same time can read it without a
  // lock.
  const std::map<std::string, Search_Kind> search_kinds = {
    {"HostSystem",
     {"Failed to get hosts",
      [](WebService_Util &soap, const std::string &, const std::string &, Array &out, const char *needle) {
        return soap.get_hosts(out, needle);
      }}},
    {"ResourcePool",
     {"Failed to get resource pools",
      [](WebService_Util &soap, const std::string &type, const std::string &moid, Array &out, const char *needle) {
        return soap.get_all_resource_pool(type, moid, out, needle);
      }}},
    {"Datastore",
     {"Failed to get datastores",
      [](WebService_Util &soap, const std::string &type, const std::string &moid, Array &out, const char *needle) {
        return soap.get_datastore_list(type, moid, out, needle);
      }}},
    {"Folder",
     {"Failed to get vmFolders",
      [](WebService_Util &soap, const std::string &type, const std::string &moid, Array &out, const char *needle) {
        return soap.get_all_folders(type, moid, out, needle);
      }}},
    {"Network",
     {"Failed to get Networks",
      [](WebService_Util &soap, const std::string &type, const std::string &moid, Array &out, const char *needle) {
        return soap.get_network(type, moid, out, needle);
      }}},
    {"VirtualMachine",
     {"Failed to get VirtualMachines",
      [](WebService_Util &soap, const std::string &, const std::string &, Array &out, const char *needle) {
        return soap.get_vms("", "", out, needle);
      }}},
    {"ClusterComputeResource",
     {"Failed to get clusters",
      [](WebService_Util &soap, const std::string &type, const std::string &moid, Array &out, const char *needle) {
        return soap.get_cluster_compute_resource(type, moid, out, needle);
      }}},
  };
}

int search_item(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login)
{
  List_Reply reply(channel, request);
  std::string type, search_type, name, moid;
  try
  {
    const Object &params = request->params().get_obj();
    // "type" and "moid" name the object to start from, "search_type" what to look for and "name"
    // the needle: type "Datacenter" with search_type "Datastore" asks for datastores under a
    // datacenter. The moid may be absent and is then left empty.
    json_spirit::extract_or_throw(params)("type", type)("search_type", search_type)("name", name);
    json_spirit::extract(params)("moid", moid);
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid params: %C\n"), e.what()));
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to search item, missing params");
  }
  if (!reply.create(Array()))
    return -1;
  WebService_Util soap(login);
  if (!soap.login_status())
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to login VMware");

  // Categories and tags are not in the map because they need the tagging client, which is built
  // from the login and not from the SOAP session alone.
  if (search_type == "Category" || search_type == "Tag")
    return search_tagging(reply, soap, login, search_type == "Category", name);
  // The match is exact and case-sensitive: "Datastore" is found, "datastore" is answered as
  // unknown. find leaves the const map as it is, where operator[] would not compile.
  auto kind = search_kinds.find(search_type);
  if (kind == search_kinds.end())
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Unknown search item type");
  // The call and its failure text come from the same row, so the two cannot get mixed up.
  if (!kind->second.call(soap, type, moid, reply.array(), name.c_str()))
    return reply.error(JSON_RPC_INTERNAL_ERROR, kind->second.failed);
  return reply.send();
}

int verify_vms(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login)
{
  // The answer lists those names from "vms" that are already taken in their target folder; an
  // empty array means that no clash was found.
  List_Reply reply(channel, request);
  if (!reply.create(Array()))
    return -1;
  WebService_Util soap(login);
  if (!soap.login_status())
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to login VMware");

  // Folder moid -> (machine name -> moid), read once per folder.
  std::map<std::string, std::map<std::string, std::string>> folders;
  // The try spans the whole loop because the list as well as each entry can throw. A bad entry in
  // the middle ends the request with an error, and clashes found before it are dropped.
  try
  {
    const Array &vms = json_spirit::object_get_array_or_throw(request->params().get_obj(), "vms");
    for (const Value &vm : vms)
    {
      if (vm.type() != json_spirit::obj_type)
        throw std::runtime_error("an entry of \"vms\" is not an object");
      std::string folder_moid, pool_moid, vm_name;
      // Each entry must have all three keys, the resource pool too, since it decides below whether
      // the folder matters at all.
      json_spirit::extract_or_throw(vm.get_obj())("folder_moid", folder_moid)("resource_pool_moid", pool_moid)(
        "vm_name", vm_name);
      // Ten machines bound for one folder cause a single read. A folder whose read failed stays in
      // the map as empty, so it is not asked for again within this request.
      auto folder = folders.find(folder_moid);
      if (folder == folders.end())
      {
        // The empty map is put in place first and then filled through the iterator. Later
        // insertions do not disturb it, as std::map keeps its iterators valid.
        folder = folders.emplace(folder_moid, std::map<std::string, std::string>()).first;
        // A folder that cannot be read counts as empty.
        if (!soap.get_all_vms(folder_moid, folder->second))
          folder->second.clear();
      }
      // A machine restored into a vApp is registered in the vApp, not the folder.
      if (soap.is_in_vapp(pool_moid))
        continue;
      // vCenter keeps the name of a machine made as "a/b" as "a%2fb": that
      // one is in the way as much.
      if (folder->second.count(vm_name) != 0 || folder->second.count(escaped_entity_name(vm_name)) != 0)
        reply.array().push_back(vm_name);
    }
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid params: %C\n"), e.what()));
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to verify VMs, missing params");
  }
  // Names are compared with what the endpoint holds, not with each other: a taken name that is
  // asked for twice in the same folder is listed twice.
  return reply.send();
}
