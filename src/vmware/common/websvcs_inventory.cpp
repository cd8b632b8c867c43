// WebService_Util: one step down the vSphere inventory tree at a time, as the
// management interface browses it.

#include "vmware/common/websvcs_utils.h"

#include "json_spirit/assign.h"
#include "zolm/check_macros.h"

#include <ace/Log_Msg.h>

#include <set>
#include <strings.h>

namespace
{
  const char FOLDER_STR[] = "Folder";
  const char RESOURCE_POOL_STR[] = "ResourcePool";
  const char VAPP_STR[] = "VirtualApp";

  // The properties a one-level query asks for, by collected type.
  std::vector<std::string> paths_for(const char *ps_type)
  {
    // The name is asked for whatever the type, since append_new_names and the rows of the web
    // interface rely on it. A cluster gets just the name, a host the name and runtime.
    std::vector<std::string> paths{"name"};
    std::string const type = ps_type;
    if (type == VM_STR)
    {
      // What a machine's child entry holds, not its whole configuration.
      for (const std::vector<std::string> *list :
           {&VM_Listing_Properties::config_paths(), &VM_Listing_Properties::runtime_paths()})
        paths.insert(paths.end(), list->begin(), list->end());
    }
    else if (type == HOST_STR)
      paths.push_back("runtime");
    else if (type == DATASTORE_STR)
      paths.push_back("summary");
    return paths;
  }

  // Appends to parent the children of merged whose names parent's children do
  // not already carry.
  void append_new_names(VM_Managed_Entity &parent, VM_Managed_Entity &merged)
  {
    // The set is filled before anything is appended and is not updated afterwards, so two new
    // children that share a name are both added.
    std::set<std::string> names;
    for (const VM_Managed_Entity &child : parent.children)
      names.insert(child.name);
    for (VM_Managed_Entity &child : merged.children)
      if (names.find(child.name) == names.end())
        parent.children.push_back(std::move(child));
  }

  bool starts_with_keyword(const std::string &child_type, const char *keyword)
  {
    return strncasecmp(child_type.c_str(), keyword, std::char_traits<char>::length(keyword)) == 0;
  }
}

// ---- the one-level query and its fixed forms ----

bool WebService_Util::get_children_from_parent(VM_Managed_Entity &parent, const char *ts_type,
                                               const char *ts_path, const char *ps_type)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_NULL(parent.moref, false);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(ts_type, false);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(ts_path, false);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(ps_type, false);

  _ns1__RetrievePropertiesResponse res;
  // Starts at parent, follows the ts_path property declared on ts_type and collects the objects of
  // type ps_type found there. With Folder, childEntity and VirtualMachine it lists the machines of
  // a folder.
  if (!retrieve_from_object(parent.moref, ts_type, ts_path, {{ps_type, paths_for(ps_type)}}, res))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get [%C:name] from [%C:%C]\n"), ps_type, ts_type, ts_path));
    return false;
  }
  // Children are appended to those parent already has, which lets several of these queries add to
  // one parent. Their moref is still read after res is gone, so what it points at has to outlive
  // this function.
  get_object_info(res.returnval, parent, ps_type);
  return true;
}

// Turns each returned object that has a reference into a child. Properties are told apart by name
// first and then by the class of their value, because a machine and a host both have one called
// runtime. A missing or null property leaves the child's field at its default.
void WebService_Util::get_object_info(std::vector<ns1__ObjectContent *> &obj_contents, VM_Managed_Entity &parent,
                                      const char *child_type)
{
  for (ns1__ObjectContent *content : obj_contents)
  {
    // A child without a reference could be neither shown nor opened.
    if (content == nullptr || content->obj == nullptr)
      continue;
    // The child takes the type that was asked for, not the one in content->obj. A vApp collected
    // as ResourcePool is thus labelled ResourcePool, which is why the merges below run the
    // narrower query first.
    VM_Managed_Entity child(child_type, "", content->obj);
    // Gathers the machine properties that take accepts. They are applied after the loop, when
    // their order in propSet no longer matters.
    VM_Listing_Properties vm;
    for (ns1__DynamicProperty *property : content->propSet)
    {
      if (property == nullptr || property->val == nullptr)
        continue;
      if (property->name == "name")
      {
        if (auto *name = dynamic_cast<const xsd__string *>(property->val))
          child.name = name->__item;
      }
      else if (vm.take(*property))
        continue;
      else if (property->name == "config")
      {
        if (auto *config = dynamic_cast<const ns1__VirtualMachineConfigInfo *>(property->val))
        {
          child.uuid = config->uuid;
          if (config->instanceUuid != nullptr)
            child.instance_uuid = *config->instanceUuid;
          if (config->template_)
            child.state = VM_STATE_TEMPLATE;
          child.size += calc_disks_size(config);
        }
      }
      else if (auto *vm_runtime = dynamic_cast<const ns1__VirtualMachineRuntimeInfo *>(property->val))
      {
        // A template stays a template whichever property came first.
        if (child.state == VM_STATE_UNKNOWN)
          child.state = get_vm_state(vm_runtime);
      }
      else if (auto *host_runtime = dynamic_cast<const ns1__HostRuntimeInfo *>(property->val))
        child.host_state = get_host_state(host_runtime);
      else if (auto *summary = dynamic_cast<const ns1__DatastoreSummary *>(property->val))
        child.datastore_accessible = summary->accessible;
    }
    if (const ns1__VirtualMachineConfigInfo *config = vm.config())
    {
      child.uuid = config->uuid;
      if (config->instanceUuid != nullptr)
        child.instance_uuid = *config->instanceUuid;
      // This comes before the runtime state is looked at, so the test for VM_STATE_UNKNOWN further
      // down leaves a template alone.
      if (config->template_)
        child.state = VM_STATE_TEMPLATE;
      child.size += calc_disks_size(config);
    }
    // A template stays a template.
    if (vm.runtime() != nullptr && child.state == VM_STATE_UNKNOWN)
      child.state = get_vm_state(vm.runtime());
    parent.children.push_back(std::move(child));
  }
}

// The folder helpers from here on follow the same childEntity property and differ only in the type
// collected. That property can hold mixed types, so it is the collected type, not the path, that
// leaves the folder's other objects out.
bool WebService_Util::get_folders_from_folder(VM_Managed_Entity &parent)
{
  return get_children_from_parent(parent, FOLDER_STR, "childEntity", FOLDER_STR);
}

bool WebService_Util::get_datacenters_from_folder(VM_Managed_Entity &parent)
{
  return get_children_from_parent(parent, FOLDER_STR, "childEntity", DATACENTER_STR);
}

bool WebService_Util::get_cluster_compute_resources_from_folder(VM_Managed_Entity &parent)
{
  return get_children_from_parent(parent, FOLDER_STR, "childEntity", CLUSTER_STR);
}

bool WebService_Util::get_all_compute_resources_from_folder(VM_Managed_Entity &parent)
{
  return get_children_from_parent(parent, FOLDER_STR, "childEntity", COMPUTE_RESOURCE_STR);
}

bool WebService_Util::get_vapps_from_folder(VM_Managed_Entity &parent)
{
  return get_children_from_parent(parent, FOLDER_STR, "childEntity", VAPP_STR);
}

bool WebService_Util::get_vms_from_folder(VM_Managed_Entity &parent)
{
  return get_children_from_parent(parent, FOLDER_STR, "childEntity", VM_STR);
}

bool WebService_Util::get_datastores_from_folder(VM_Managed_Entity &parent)
{
  return get_children_from_parent(parent, FOLDER_STR, "childEntity", DATASTORE_STR);
}

bool WebService_Util::get_host_from_compute_resource(VM_Managed_Entity &parent)
{
  return get_children_from_parent(parent, COMPUTE_RESOURCE_STR, "host", HOST_STR);
}

// A vApp is a kind of resource pool, so ResourcePool as the starting type also serves a parent
// that is itself a vApp. The three pool helpers rely on this.
bool WebService_Util::get_vapp_from_resource_pool(VM_Managed_Entity &parent)
{
  return get_children_from_parent(parent, RESOURCE_POOL_STR, "resourcePool", VAPP_STR);
}

bool WebService_Util::get_all_resource_pool_from_resource_pool(VM_Managed_Entity &parent)
{
  return get_children_from_parent(parent, RESOURCE_POOL_STR, "resourcePool", RESOURCE_POOL_STR);
}

bool WebService_Util::get_vm_from_resource_pool(VM_Managed_Entity &parent)
{
  return get_children_from_parent(parent, RESOURCE_POOL_STR, "vm", VM_STR);
}

// ---- merges by name ----

bool WebService_Util::get_compute_resources_from_folder(VM_Managed_Entity &parent)
{
  // Clusters go first so that they keep the cluster type. With cluster c1 and stand-alone resource
  // h1, this query gives c1; the wider one gives c1 and h1 as ComputeResource, and only h1 is
  // appended.
  if (!get_cluster_compute_resources_from_folder(parent))
    return false;
  // Collecting "ComputeResource" also returns the clusters, as their
  // supertype: only the stand-alone ones are new.
  VM_Managed_Entity all = parent;
  if (!get_all_compute_resources_from_folder(all))
    return false;
  append_new_names(parent, all);
  return true;
}

// Works like the compute resource merge: a vApp named web is found first and keeps its VirtualApp
// type, then web and a pool named db come back as ResourcePool and only db is added. Swapping the
// queries would label web as a plain pool.
bool WebService_Util::get_resource_pool_from_resource_pool(VM_Managed_Entity &parent)
{
  if (!get_vapp_from_resource_pool(parent))
    return false;
  // Collecting "ResourcePool" also returns the vApps, as their supertype.
  VM_Managed_Entity all = parent;
  if (!get_all_resource_pool_from_resource_pool(all))
    return false;
  append_new_names(parent, all);
  return true;
}

// ---- per-container rules ----

bool WebService_Util::get_folder_child_type(ns1__ManagedObjectReference *moref, std::vector<std::string> &types)
{
  ZOLM_RETURN_VAL_IF_NULL(moref, false);
  ns1__DynamicProperty property;
  if (!get_dynamic_property(moref, "childType", property))
    return false;
  auto *child_types = dynamic_cast<const ns1__ArrayOfString *>(property.val);
  if (child_types == nullptr)
    return false;
  // Replaces the caller's list instead of adding to it; on the failures above, types is left as it
  // was.
  types = child_types->string;
  return true;
}

// Asks the folder which child types it may hold and runs the matching query for each type the
// table knows, all of them adding to the same parent. A failed query ends the walk with false,
// while the children found so far stay in parent.
bool WebService_Util::get_children_from_folder(VM_Managed_Entity &parent)
{
  std::vector<std::string> child_types;
  if (!get_folder_child_type(parent.moref, child_types))
    return false;

  typedef bool (WebService_Util::*Step)(VM_Managed_Entity &);
  // The first keyword that matches wins. VirtualMachine passes over four entries and reaches
  // get_vms_from_folder; a child type with no entry is skipped without an error.
  static const struct
  {
    const char *keyword;
    Step step;
  } steps[] = {
    {"Folder", &WebService_Util::get_folders_from_folder},
    {"Datacenter", &WebService_Util::get_datacenters_from_folder},
    {"ComputeResource", &WebService_Util::get_compute_resources_from_folder},
    {"VirtualApp", &WebService_Util::get_vapps_from_folder},
    {"VirtualMachine", &WebService_Util::get_vms_from_folder},
    {"Datastore", &WebService_Util::get_datastores_from_folder},
  };
  for (const std::string &child_type : child_types)
  {
    for (const auto &candidate : steps)
    {
      if (!starts_with_keyword(child_type, candidate.keyword))
        continue;
      if (!(this->*candidate.step)(parent))
        return false;
      break;
    }
  }
  return true;
}

// A datacenter keeps hosts, machines and datastores under separate folders, and view picks the one
// to open. The folder's content replaces parent.children, whereas the folder queries append. On
// failure parent is unchanged.
bool WebService_Util::get_children_from_datacenter(VM_Managed_Entity &parent, VMware_View view)
{
  const char *folder_property = nullptr;
  switch (view)
  {
  case VIEW_HOSTS:
    folder_property = "hostFolder";
    break;
  case VIEW_VMS:
    folder_property = "vmFolder";
    break;
  case VIEW_STORAGES:
    folder_property = "datastoreFolder";
    break;
  default:
    ACE_ERROR((LM_ERROR, ACE_TEXT("Unknown view type %d.\n"), static_cast<int>(view)));
    return false;
  }

  // A separate entity receives the folder, so that the folder itself does not land among parent's
  // children. An answer of other than exactly one folder is a failure.
  VM_Managed_Entity datacenter(parent.type, parent.name, parent.moref);
  if (!get_children_from_parent(datacenter, DATACENTER_STR, folder_property, FOLDER_STR) ||
      datacenter.children.size() != 1)
    return false;
  VM_Managed_Entity &folder = datacenter.children.front();
  if (!get_children_from_folder(folder))
    return false;
  // The datacenter's hidden folder is never shown: its content takes its place.
  parent.children = std::move(folder.children);
  return true;
}

// Places the hosts first and then the content of the root pool. EXCLUDE_COMPUTE_POOLS ends the
// method after the hosts; otherwise exclude is handed on to the pool step, which applies its own
// flag.
bool WebService_Util::get_children_from_compute_resource(VM_Managed_Entity &parent, unsigned exclude)
{
  VM_Managed_Entity compute_resource(parent.type, parent.name, parent.moref);
  bool const is_cluster = parent.type == CLUSTER_STR;
  // EXCLUDE_STANDALONE_HOST has no effect on a cluster, whose hosts are asked for whatever exclude
  // says.
  if (is_cluster || (exclude & EXCLUDE_STANDALONE_HOST) == 0)
    get_host_from_compute_resource(parent);
  if ((exclude & EXCLUDE_COMPUTE_POOLS) != 0)
    return true;

  if (!get_children_from_parent(compute_resource, COMPUTE_RESOURCE_STR, "resourcePool", RESOURCE_POOL_STR) ||
      compute_resource.children.size() != 1)
    return false;
  VM_Managed_Entity &root_pool = compute_resource.children.front();
  if (!get_children_from_resource_pool(root_pool, exclude))
    return false;
  // The root resource pool is never shown: its content follows the hosts.
  for (VM_Managed_Entity &child : root_pool.children)
    parent.children.push_back(std::move(child));
  return true;
}

// Children come in the order vApps, pools, then machines unless EXCLUDE_POOL_VMS is set. It serves
// the hidden root pool of a compute resource as well as a pool or vApp that is opened directly.
bool WebService_Util::get_children_from_resource_pool(VM_Managed_Entity &parent, unsigned exclude)
{
  if (!get_resource_pool_from_resource_pool(parent))
    return false;
  if ((exclude & EXCLUDE_POOL_VMS) != 0)
    return true;
  return get_vm_from_resource_pool(parent);
}

// Picks the rule for the container by parent.type. Hosts and machines succeed with no children,
// while a type not named here, a datastore for instance, is an error.
bool WebService_Util::get_children_from_parent(VM_Managed_Entity &parent, VMware_View view, unsigned exclude)
{
  const std::string &type = parent.type;
  if (type == FOLDER_STR)
    return get_children_from_folder(parent);
  if (type == DATACENTER_STR)
    return get_children_from_datacenter(parent, view);
  if (type == CLUSTER_STR || type == COMPUTE_RESOURCE_STR)
    return get_children_from_compute_resource(parent, exclude);
  if (type == RESOURCE_POOL_STR || type == VAPP_STR)
    return get_children_from_resource_pool(parent, exclude);
  if (type == HOST_STR || type == VM_STR)
    return true;
  ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get children from type %C\n"), type.c_str()));
  return false;
}

// ---- the tree step of the web interface ----

bool WebService_Util::get_children(std::string type, const std::string &moid, json_spirit::Array &res,
                                   VMware_View view, unsigned exclude)
{
  if (!inited_)
    return false;
  // Declared outside the branch because parent.moref may point at it until the children have been
  // fetched.
  ns1__ManagedObjectReference reference;
  VM_Managed_Entity parent;
  // An empty type asks for the top of the tree; moid is then ignored and the root folder is used.
  if (type.empty())
  {
    parent.type = FOLDER_STR;
    parent.moref = service_content_->rootFolder;
  }
  else
  {
    reference.__item = moid;
    reference.type = type;
    parent.type = type;
    parent.moref = &reference;
  }
  if (!get_children_from_parent(parent, view, exclude))
    return false;

  for (const VM_Managed_Entity &child : parent.children)
  {
    // has_children follows from type and view alone, so an empty folder still counts as
    // expandable. A vApp is a leaf in the machine view but can be opened in the other views.
    bool const leaf = child.type == VM_STR || child.type == HOST_STR || child.type == DATASTORE_STR ||
                      (child.type == VAPP_STR && view == VIEW_VMS);
    json_spirit::Object row;
    json_spirit::insert(row)("type", child.type)("name", child.name)("moid", child.moref->__item)(
      "has_children", !leaf);
    if (child.type == VM_STR)
    {
      const char *state = vm_state_type_to_name(child.state);
      json_spirit::insert(row)("uuid", child.uuid)("instance_uuid", child.instance_uuid)("size", child.size)(
        "state", state != nullptr ? state : "");
    }
    else if (child.type == HOST_STR)
    {
      const char *state = host_state_type_to_name(child.host_state);
      json_spirit::insert(row)("state", state != nullptr ? state : "");
    }
    else if (child.type == DATASTORE_STR)
      json_spirit::insert(row)("accessible", child.datastore_accessible);
    else if (child.type == CLUSTER_STR)
      json_spirit::insert(row)("drs_enable", get_cluster_drs_enable(child.moref->__item));
    res.push_back(std::move(row));
  }
  return true;
}

// Returns false both when DRS is off and when the setting could not be read, so false alone does
// not tell the two apart. The callers that build cluster rows pay for one property request a call.
bool WebService_Util::get_cluster_drs_enable(std::string moid)
{
  ns1__ManagedObjectReference cluster;
  cluster.__item = moid;
  cluster.type = CLUSTER_STR;
  ns1__DynamicProperty property;
  if (!get_dynamic_property(&cluster, "configuration", property))
    return false;
  // The configuration may arrive as either of two classes, and drs stays null when it is neither.
  // enabled is an optional pointer as well, so a value that is missing at either level counts as
  // off.
  const ns1__ClusterDrsConfigInfo *drs = nullptr;
  if (auto *config = dynamic_cast<const ns1__ClusterConfigInfo *>(property.val))
    drs = config->drsConfig;
  else if (auto *config_ex = dynamic_cast<const ns1__ClusterConfigInfoEx *>(property.val))
    drs = config_ex->drsConfig;
  return drs != nullptr && drs->enabled != nullptr && *drs->enabled;
}
