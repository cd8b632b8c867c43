// WebService_Util: datastores of a machine, a host, a cluster or the
// inventory, one datastore's description, and the hosts that mount one.

#include "vmware/common/websvcs_utils.h"

#include "json_spirit/assign.h"
#include "vmware/common/name_filter.h"
#include "zolm/check_macros.h"
#include "zolm/smart_ptr_macros.h"

#include <ace/Log_Msg.h>

namespace
{
  // Answers questions about datastores from vSphere properties and turns the replies into plain
  // records or JSON. The two JSON listings meet in append_datastore_rows, which filters summaries
  // by name and has datastore_row shape each hit; they differ in how they fetch, one from a host
  // or cluster, the other through a temporary container view. A machine's own datastores come
  // either from its environment browser or from its datastore property. is_nfs_datastore builds on
  // dump_datastore_info and needs the type key that description carries. Results are added to the
  // caller's containers, except that get_datastore_hosts empties its vector first.
  const char NFS_TYPE[] = "NFS";
  const char NFS41_TYPE[] = "NFS41";

  // Exact, case-sensitive match against both names. dump_datastore_info and is_nfs_datastore share
  // it, so the two cannot disagree on what counts as NFS.
  bool is_nfs_type(const std::string &type)
  {
    return type == NFS_TYPE || type == NFS41_TYPE;
  }

  // The listing row; capacity and url only where the listing carries them.
  json_spirit::Value datastore_row(const std::string &moid, const ns1__DatastoreSummary &summary,
                                   bool with_capacity_and_url)
  {
    // The key here is free_space, while dump_datastore_info writes freeSpace, so a reader of one
    // output cannot be reused unchanged for the other.
    json_spirit::Object row = json_spirit::Object_Maker()("type", DATASTORE_STR)("moid", moid)(
        "name", summary.name)("accessible", summary.accessible)("free_space", static_cast<int64_t>(summary.freeSpace));
    if (with_capacity_and_url)
      json_spirit::insert(row)("capacity", static_cast<int64_t>(summary.capacity))("url", summary.url);
    return row;
  }

  // Appends a row for every datastore summary of the answer that passes the needle.
  void append_datastore_rows(const std::vector<ns1__ObjectContent *> &contents, const char *needle,
                             bool with_capacity_and_url, json_spirit::Array &arr)
  {
    for (const ns1__ObjectContent *content : contents)
    {
      // Without the object reference there is no moid for the row, so the entry is dropped and the
      // listing goes on.
      if (content == nullptr || content->obj == nullptr)
        continue;
      for (const ns1__DynamicProperty *property : content->propSet)
      {
        if (property == nullptr || property->name != "summary")
          continue;
        // The cast gives null for an absent value as well as for one of another type, so the next
        // test covers both before the name is read.
        const auto *summary = dynamic_cast<const ns1__DatastoreSummary *>(property->val);
        if (summary == nullptr || !name_matches_needle(needle, summary->name))
          continue;
        arr.push_back(datastore_row(content->obj->__item, *summary, with_capacity_and_url));
      }
    }
  }
}

// Goes from the machine to its environment browser and on to the config target, and lists the
// datastores offered there. These can include ones the machine has no files on, unlike
// get_vm_datastores, which reads the machine's own datastore property. Records are appended, and a
// failed step returns before any is added.
bool WebService_Util::get_datastore_list(const char *vm_uuid, std::vector<VM_Datastore> &datastores)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);
  ns1__ManagedObjectReference *vm_moref = nullptr;
  if (!get_vm_moref(vm_uuid, vm_moref, nullptr, true))
    return false;
  ns1__DynamicProperty browser;
  if (!get_dynamic_property(vm_moref, "environmentBrowser", browser))
    return false;
  auto *environment_browser = dynamic_cast<ns1__ManagedObjectReference *>(browser.val);
  ZOLM_RETURN_VAL_IF_NULL(environment_browser, false);

  ns1__QueryConfigTargetRequestType req;
  req._USCOREthis = environment_browser;
  req.host = nullptr;
  _ns1__QueryConfigTargetResponse res;
  if (!query_config_target(&req, res) || res.returnval == nullptr)
    return false;
  for (const ns1__VirtualMachineDatastoreInfo *info : res.returnval->datastore)
  {
    // Inaccessible datastores are left out, so accessible is true in each record added here. The
    // null tests stand first because the later ones read through those pointers.
    if (info == nullptr || info->datastore == nullptr || !info->datastore->accessible ||
        info->datastore->datastore == nullptr)
      continue;
    VM_Datastore datastore;
    datastore.name = info->datastore->name;
    datastore.moid = info->datastore->datastore->__item;
    datastore.accessible = info->datastore->accessible;
    datastore.free_space = static_cast<uint64_t>(info->datastore->freeSpace);
    datastores.push_back(datastore);
  }
  return true;
}

// Lists the datastores of one host or cluster. An empty moid means the whole inventory: the type
// is then not looked at, and the rows come from get_all_datastore without capacity and url. With a
// moid, a type other than HOST_STR or CLUSTER_STR is refused before a request is made.
bool WebService_Util::get_datastore_list(std::string type, const std::string &moid, json_spirit::Array &arr,
                                         const char *needle)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  if (moid.empty())
    return get_all_datastore(nullptr, arr, needle);
  if (type != HOST_STR && type != CLUSTER_STR)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Getting datastores from type %C is not supported.\n"), type.c_str()));
    return false;
  }

  // Type and moid are enough to address the object. Nothing is looked up beforehand, so the moid
  // is first put to the test by the retrieve below.
  ns1__ManagedObjectReference container;
  container.__item = moid;
  container.type = type;

  _ns1__RetrievePropertiesResponse res;
  if (!retrieve_from_object(&container, type.c_str(), "datastore", {{DATASTORE_STR, {"summary"}}}, res))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get datastores from %C %C\n"), type == HOST_STR ? "host" : "cluster",
               moid.c_str()));
    return false;
  }
  append_datastore_rows(res.returnval, needle, true, arr);
  return true;
}

// A null moref starts from the inventory's root folder; a given one limits the search to a view
// made on that object. Finding no datastore, or none that passes the needle, still returns true
// and leaves arr unchanged.
bool WebService_Util::get_all_datastore(ns1__ManagedObjectReference *moref, json_spirit::Array &arr,
                                        const char *needle)
{
  if (!inited_)
    return false;
  ns1__ManagedObjectReference *view =
      make_container_view(moref != nullptr ? moref : service_content_->rootFolder, DATASTORE_STR);
  if (view == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create container view\n")));
    return false;
  }
  // Set up after the null test, so there is a view to destroy, and it runs on both returns below.
  // The view lives on the server, where it would otherwise stay until the session ends.
  auto destroy_view = make_deleter([this, view] { destroy_container_view(view); });

  _ns1__RetrievePropertiesResponse res;
  if (!retrieve_view_properties(view, DATASTORE_STR, {"summary"}, res))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get ResourcePool properties\n")));
    return false;
  }
  append_datastore_rows(res.returnval, needle, false, arr);
  return true;
}

// The type of the returned value tells the outcome: an object is a description, false means the
// service is not initialised, and null means a property could not be read or was not of the
// expected type. Callers must test for an object before reading keys, as is_nfs_datastore does.
json_spirit::Value WebService_Util::dump_datastore_info(std::string datastore_moid)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, json_spirit::Value(false));
  ns1__ManagedObjectReference datastore;
  datastore.__item = datastore_moid;
  datastore.type = DATASTORE_STR;

  ns1__DynamicProperty property;
  if (!get_dynamic_property(&datastore, "summary", property))
    return json_spirit::Value();
  const auto *summary = dynamic_cast<const ns1__DatastoreSummary *>(property.val);
  if (summary == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get datastore summary.\n")));
    return json_spirit::Value();
  }

  json_spirit::Object description = json_spirit::Object_Maker()("name", summary->name)("url", summary->url)(
      "capacity", static_cast<int64_t>(summary->capacity))("freeSpace", static_cast<int64_t>(summary->freeSpace))(
      "accessible", summary->accessible)("type", summary->type)("maintenanceMode",
                                                                summary->maintenanceMode | json_spirit::skip_null);
  if (!is_nfs_type(summary->type))
    return description;

  // An NFS datastore is described with its export or not at all.
  ns1__DynamicProperty info;
  if (!get_dynamic_property(&datastore, "info", info))
    return json_spirit::Value();
  const auto *nas_info = dynamic_cast<const ns1__NasDatastoreInfo *>(info.val);
  if (nas_info == nullptr || nas_info->nas == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get NAS Datastore info.\n")));
    return json_spirit::Value();
  }
  // Nested under its own key because the export has a type too; the top-level type must stay the
  // summary's, which is_nfs_datastore reads.
  json_spirit::insert(description)("nas_info", json_spirit::Object_Maker()("remoteHost", nas_info->nas->remoteHost)(
                                                   "remotePath", nas_info->nas->remotePath)("type", nas_info->nas->type));
  return description;
}

// False means either another type or no usable description. An NFS datastore whose export cannot
// be read has no description, so it ends in false as well.
bool WebService_Util::is_nfs_datastore(const std::string &datastore_moid)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  json_spirit::Value const description = dump_datastore_info(datastore_moid);
  if (description.type() != json_spirit::obj_type)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get datastore %C info.\n"), datastore_moid.c_str()));
    return false;
  }
  const std::string *type = json_spirit::object_get_str(description.get_obj(), "type");
  if (type == nullptr || type->empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get datastore %C type.\n"), datastore_moid.c_str()));
    return false;
  }
  return is_nfs_type(*type);
}

// Collects the moids of the hosts that mount the datastore. The vector is emptied before the
// request, so after a failed one it holds nothing from an earlier call. An empty mount list gives
// true and an empty vector.
bool WebService_Util::get_datastore_hosts(std::string datastore_moid, std::vector<std::string> &host_moids)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  host_moids.clear();
  ns1__ManagedObjectReference datastore;
  datastore.__item = datastore_moid;
  datastore.type = DATASTORE_STR;
  ns1__DynamicProperty property;
  if (!get_dynamic_property(&datastore, "host", property))
    return false;
  const auto *mounts = dynamic_cast<const ns1__ArrayOfDatastoreHostMount *>(property.val);
  if (mounts == nullptr)
    return false;
  for (const ns1__DatastoreHostMount *mount : mounts->DatastoreHostMount)
  {
    if (mount != nullptr && mount->key != nullptr)
      host_moids.push_back(mount->key->__item);
  }
  return true;
}

// Fills a map from datastore name to moid. Entries already in the map stay unless their name comes
// up again, when the later moid replaces the earlier: ds1 read as m1 and then as m2 ends up mapped
// to m2.
bool WebService_Util::get_vm_datastores(const char *vm_uuid, std::map<std::string, std::string> &datastores)
{
  if (vm_uuid == nullptr || !inited_)
    return false;
  ns1__ManagedObjectReference *vm_moref = nullptr;
  if (!get_vm_moref(vm_uuid, vm_moref, nullptr, true))
    return false;

  _ns1__RetrievePropertiesResponse res;
  if (!retrieve_from_object(vm_moref, VM_STR, "datastore", {{DATASTORE_STR, {"name"}}}, res))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get datastores from VM %C\n"), vm_uuid));
    return false;
  }
  for (const ns1__ObjectContent *content : res.returnval)
  {
    if (content == nullptr || content->obj == nullptr)
      continue;
    for (const ns1__DynamicProperty *property : content->propSet)
    {
      if (property == nullptr || property->val == nullptr || property->name != "name")
        continue;
      // Property values can be of many types, and strings arrive wrapped in xsd__string; a value
      // of another type is passed over.
      if (const auto *name = dynamic_cast<const xsd__string *>(property->val))
        datastores[name->__item] = content->obj->__item;
    }
  }
  return true;
}
