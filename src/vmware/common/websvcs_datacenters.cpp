// WebService_Util: datacenters, VM folders and networks. The datacenter of an
// object is found by one property-collector walk up its "parent" references;
// its inventory path is the "dcPath" of datastore file transfers.

#include "vmware/common/websvcs_utils.h"

#include "vmware/common/name_filter.h"
#include "json_spirit/assign.h"
#include "zolm/check_macros.h"

#include <ace/Log_Msg.h>

#include <deque>

namespace
{
  const char FOLDER_STR[] = "Folder";
  const char VAPP_STR[] = "VirtualApp";
  const char PORTGROUP_STR[] = "DistributedVirtualPortgroup";
  const char NETWORK_STR[] = "Network";

  // No real inventory nests folders this deep; a longer chain is a broken
  // answer.
  const int MAX_FOLDER_DEPTH = 256;

  // A property-collector walk from one object: a chain of steps, optionally
  // ending in a named step that repeats itself, collecting the name of one
  // type. Every part of the request lives in this object.
  class Walk
  {
  public:
    // The request structs hold plain pointers, so the constructor wires the object's own members
    // together: the filter points at one property spec and one object spec. The start reference is
    // only borrowed and must outlive the request.
    Walk(ns1__ManagedObjectReference *start, const char *collected_type)
    {
      object_spec_.obj = start;
      // The start object is left out of the answer. This matters when it has the collected type: a
      // walk from a folder to its parent folder would otherwise return both, and a caller that
      // keeps the last match could take the child for its own parent.
      object_spec_.skip = &yes_;
      property_spec_.type = collected_type;
      property_spec_.all = &no_;
      property_spec_.pathSet.push_back("name");
      filter_.propSet.push_back(&property_spec_);
      filter_.objectSet.push_back(&object_spec_);
    }
    // A copy would carry pointers into the original's flags, steps and names, so copying is ruled
    // out.
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;

    // Adds one hop, taken from objects of the given type along the given property. The order of
    // calls is the order of the walk, as each step hangs off the one before it.
    void step(const char *type, const char *path) { append(type, path); }

    // The step that follows path from each object reached, again and again.
    void repeat(const char *name, const char *type, const char *path)
    {
      // The recursion works by name: the traversal spec gets a name, and its own select set holds
      // a selection spec with that same name. On reaching an object, the server applies the named
      // step again, and it stops where the object's type no longer fits the step.
      ns1__TraversalSpec &spec = append(type, path);
      names_.emplace_back(name);
      spec.name = &names_.back();
      recursions_.emplace_back();
      recursions_.back().name = &names_.back();
      spec.selectSet.push_back(&recursions_.back());
    }

    // The returned pointer leads into this object, so the Walk has to stay alive until the request
    // has been sent.
    ns1__PropertyFilterSpec *spec() { return &filter_; }

  private:
    ns1__TraversalSpec &append(const char *type, const char *path)
    {
      steps_.emplace_back();
      ns1__TraversalSpec &spec = steps_.back();
      spec.type = type;
      spec.path = path;
      // Objects reached by a step are offered for collection, and the property spec then keeps
      // those of the collected type. A walk from a host to its datacenter thus passes folders
      // without returning them.
      spec.skip = &no_;
      // The first step is attached to the start object and each later one to the step before it.
      // With host, compute resource and folder steps, the object spec selects the host step, which
      // selects the compute resource step, which selects the folder step.
      if (steps_.size() == 1)
        object_spec_.selectSet.push_back(&spec);
      else
        steps_[steps_.size() - 2].selectSet.push_back(&spec);
      return spec;
    }

    // The request takes its flags by pointer, so both values need an address that lives as long as
    // the filter.
    bool yes_ = true;
    bool no_ = false;
    // Deques are needed here because appending at the end leaves references to existing elements
    // valid. A vector could move its elements as it grows, and the pointers already stored in
    // select sets and name fields would dangle.
    std::deque<ns1__TraversalSpec> steps_;
    std::deque<std::string> names_;
    std::deque<ns1__SelectionSpec> recursions_;
    ns1__ObjectSpec object_spec_;
    ns1__PropertySpec property_spec_;
    ns1__PropertyFilterSpec filter_;
  };

  // The upward climb through folders; it ends at the datacenter, which is no
  // folder.
  void climb_folders(Walk &walk)
  {
    walk.repeat("FOLDER_TS", FOLDER_STR, "parent");
  }

  // Returns a pointer into the property's own value, or null when the property is missing, is not
  // "name" or does not hold a string. The text is not copied, so it lives only as long as the
  // response.
  const std::string *name_of(const ns1__DynamicProperty *property)
  {
    if (property == nullptr || property->name != "name")
      return nullptr;
    auto *text = dynamic_cast<const xsd__string *>(property->val);
    return text != nullptr ? &text->__item : nullptr;
  }

  // The last datacenter of the answer; true when it has both a moid and a name.
  bool take_datacenter(const std::vector<ns1__ObjectContent *> &contents, std::string &dc_moid,
                       std::string &dc_name)
  {
    // The output strings are not cleared first, so callers pass them in empty. Otherwise an answer
    // without objects would leave the old values to be reported as found.
    for (ns1__ObjectContent *content : contents)
    {
      if (content == nullptr || content->obj == nullptr)
        continue;
      dc_moid = content->obj->__item;
      for (ns1__DynamicProperty *property : content->propSet)
        if (const std::string *name = name_of(property))
          dc_name = *name;
    }
    return !dc_moid.empty() && !dc_name.empty();
  }
}

// ---- the datacenter of a host or cluster ----

bool WebService_Util::get_datacenter_from_host(const std::string &host_moid, std::string &dc_moid,
                                               std::string &dc_name)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ns1__ManagedObjectReference host;
  host.__item = host_moid;
  host.type = HOST_STR;
  // The path climbs from the host to its compute resource, on to the folder holding that, and then
  // through any further folders to the datacenter.
  Walk walk(&host, DATACENTER_STR);
  walk.step(HOST_STR, "parent");
  // In the vSphere model a cluster is a kind of compute resource, so this one step serves both
  // standalone hosts and cluster members.
  walk.step(COMPUTE_RESOURCE_STR, "parent");
  climb_folders(walk);

  _ns1__RetrievePropertiesResponse res;
  if (!retrieve_filter(walk.spec(), res))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get DataCenter from host %C\n"), host_moid.c_str()));
    return false;
  }
  // An answer without a usable datacenter returns false with no log entry here; the callers in the
  // folder methods log it.
  return take_datacenter(res.returnval, dc_moid, dc_name);
}

// Works like the host lookup but starts one level higher: the cluster's parent is already a
// folder, so a single step comes before the climb.
bool WebService_Util::get_datacenter_from_cluster(const std::string &cluster_moid, std::string &dc_moid,
                                                  std::string &dc_name)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ns1__ManagedObjectReference cluster;
  cluster.__item = cluster_moid;
  cluster.type = CLUSTER_STR;
  Walk walk(&cluster, DATACENTER_STR);
  walk.step(CLUSTER_STR, "parent");
  climb_folders(walk);

  _ns1__RetrievePropertiesResponse res;
  if (!retrieve_filter(walk.spec(), res))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get DataCenter from cluster %C\n"), cluster_moid.c_str()));
    return false;
  }
  return take_datacenter(res.returnval, dc_moid, dc_name);
}

// ---- VM folders ----

bool WebService_Util::get_vm_folders(std::string type, const std::string &moid, json_spirit::Array &arr)
{
  // One level of the folder tree per call. A host or cluster yields a single row for its
  // datacenter, a datacenter yields what its "vmFolder" leads to, and a folder yields its
  // subfolders. The moid and type of a returned row are the input for the next level.
  if (!inited_ || type.empty() || moid.empty())
    return false;

  if (type == HOST_STR || type == CLUSTER_STR)
  {
    std::string dc_moid;
    std::string dc_name;
    bool const found = type == HOST_STR ? get_datacenter_from_host(moid, dc_moid, dc_name)
                                        : get_datacenter_from_cluster(moid, dc_moid, dc_name);
    if (!found)
    {
      if (type == HOST_STR)
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get Datacenter from Host(moid: %C)\n"), moid.c_str()));
      else
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get Datacenter from Cluster(moid: %C)\n"), moid.c_str()));
      return false;
    }
    // The has_children flag is set without asking the server, here and for the folder rows below.
    // A row marked this way may turn out to be empty when it is opened.
    arr.push_back(json_spirit::Object_Maker()("moid", dc_moid)("name", dc_name)("has_children", true)(
      "type", DATACENTER_STR));
    return true;
  }

  ns1__ManagedObjectReference reference;
  reference.__item = moid;
  reference.type = type;
  // The node refers to the local reference above, so both stay within this call. The helpers below
  // fill node.children, which is then turned into rows.
  VM_Managed_Entity node(type, "", &reference);
  if (type == DATACENTER_STR)
  {
    if (!get_children_from_parent(node, DATACENTER_STR, "vmFolder", FOLDER_STR))
      return false;
  }
  else if (type == FOLDER_STR)
  {
    if (!get_folders_from_folder(node))
      return false;
  }
  else
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get vmFolder from type %C\n"), type.c_str()));
    return false;
  }
  for (const VM_Managed_Entity &folder : node.children)
    arr.push_back(json_spirit::Object_Maker()("type", FOLDER_STR)("has_children", true)(
      "moid", folder.moref->__item)("name", folder.name));
  return true;
}

// Flat counterpart of get_vm_folders: it lists folders of all levels at once, filtered by name.
// For a host or cluster the search covers the VM folders of its datacenter; any other type is
// accepted only without a moid.
bool WebService_Util::get_all_folders(const std::string &type, const std::string &moid, json_spirit::Array &arr,
                                      const char *needle)
{
  if (type == HOST_STR || type == CLUSTER_STR)
    return get_all_vm_folders(type, moid, arr, needle);
  // The type plays no part in this branch and may be empty. The listing is given a null container
  // instead of a datacenter.
  if (moid.empty())
    return get_name_from_container(nullptr, FOLDER_STR, arr, needle);
  ACE_ERROR((LM_ERROR, ACE_TEXT("Getting folders from type %C is not supported.\n"), type.c_str()));
  return false;
}

// Works in two requests: the first finds the datacenter above the host or cluster, the second
// walks down from it. The check that the service is initialised happens inside the datacenter
// lookups, so one of them has to run first.
bool WebService_Util::get_all_vm_folders(const std::string &type, const std::string &moid, json_spirit::Array &arr,
                                         const char *needle)
{
  std::string dc_moid;
  std::string dc_name;
  if (type == CLUSTER_STR)
  {
    if (!get_datacenter_from_cluster(moid, dc_moid, dc_name))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get Datacenter from Cluster(moid: %C)\n"), moid.c_str()));
      return false;
    }
  }
  else if (type == HOST_STR)
  {
    if (!get_datacenter_from_host(moid, dc_moid, dc_name))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get Datacenter from Host(moid: %C)\n"), moid.c_str()));
      return false;
    }
  }
  else
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Getting folders from type %C is not supported.\n"), type.c_str()));
    return false;
  }

  ns1__ManagedObjectReference datacenter;
  datacenter.__item = dc_moid;
  datacenter.type = DATACENTER_STR;
  Walk walk(&datacenter, FOLDER_STR);
  // This step leads to the datacenter's root VM folder, which is itself of the collected type and
  // so appears among the results if its name matches.
  walk.step(DATACENTER_STR, "vmFolder");
  // Children that are not folders, such as virtual machines, are reached but neither collected nor
  // followed, since both the step and the property spec name the folder type.
  walk.repeat("VMFOLDER_TS", FOLDER_STR, "childEntity");

  _ns1__RetrievePropertiesResponse res;
  if (!retrieve_filter(walk.spec(), res))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get Datacenter properties\n")));
    return false;
  }
  for (ns1__ObjectContent *content : res.returnval)
  {
    if (content == nullptr || content->obj == nullptr)
      continue;
    for (ns1__DynamicProperty *property : content->propSet)
    {
      const std::string *name = name_of(property);
      // The needle filters rows, not the walk: a matching folder is listed even when the folders
      // above it do not match.
      if (name == nullptr || !name_matches_needle(needle, *name))
        continue;
      arr.push_back(json_spirit::Object_Maker()("type", FOLDER_STR)("moid", content->obj->__item)("name", *name));
    }
  }
  return true;
}

// ---- networks ----

bool WebService_Util::get_network(std::string type, const std::string &moid, json_spirit::Array &arr,
                                  const char *needle)
{
  if (!inited_ || (type != HOST_STR && type != CLUSTER_STR) || moid.empty())
    return false;

  ns1__ManagedObjectReference reference;
  reference.__item = moid;
  reference.type = type;

  _ns1__RetrievePropertiesResponse res;
  // Two property sets are requested in one call: the name for plain networks, and the whole
  // configuration for distributed port groups, which supplies the key, the switch and the uplink
  // flag.
  if (!retrieve_from_object(&reference, type.c_str(), "network",
                            {{NETWORK_STR, {"name"}}, {PORTGROUP_STR, {"config"}}}, res))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get Network from %C %C\n"), type == HOST_STR ? "host" : "cluster",
               moid.c_str()));
    return false;
  }

  for (ns1__ObjectContent *content : res.returnval)
  {
    if (content == nullptr || content->obj == nullptr)
      continue;
    const std::string &object_type = content->obj->type;
    for (ns1__DynamicProperty *property : content->propSet)
    {
      if (property == nullptr || property->val == nullptr)
        continue;
      if (property->name == "name")
      {
        // A port group answers the "Network" spec too; its row comes from
        // its configuration.
        const std::string *name = name_of(property);
        // An object without a type is dropped as well, because it could not be told apart from a
        // port group.
        if (object_type.empty() || object_type == PORTGROUP_STR || name == nullptr ||
            !name_matches_needle(needle, *name))
          continue;
        arr.push_back(json_spirit::Object_Maker()("moid", content->obj->__item)("type", NETWORK_STR)("name", *name));
      }
      else if (property->name == "config")
      {
        auto *config = dynamic_cast<const ns1__DVPortgroupConfigInfo *>(property->val);
        if (config == nullptr)
          continue;
        // Uplink port groups carry the host's physical adapters: no machine
        // is attached to them.
        bool const uplink = config->uplink != nullptr
                              ? *config->uplink
                              : is_uplink_port_group(config->distributedVirtualSwitch, content->obj->__item);
        // This test comes after the uplink decision, so when the flag is absent the switch is
        // queried even for port groups that the needle then rejects.
        if (uplink || !name_matches_needle(needle, config->name))
          continue;
        // Port groups are reported with the same type as plain networks; what sets their rows
        // apart is the extra key and switch_moid. The switch_moid is an empty string when the
        // configuration names no switch.
        arr.push_back(json_spirit::Object_Maker()("moid", content->obj->__item)("type", NETWORK_STR)(
          "name", config->name)("key", config->key)(
          "switch_moid", config->distributedVirtualSwitch != nullptr ? config->distributedVirtualSwitch->__item
                                                                     : std::string()));
      }
    }
  }
  return true;
}

// Fallback for port groups whose configuration lacks the uplink flag: it looks for the group in
// the switch's own list of uplink groups. It costs a request per call. A failed lookup also
// returns false, so get_network then lists the group as an ordinary network.
bool WebService_Util::is_uplink_port_group(ns1__ManagedObjectReference *virtual_switch_moref,
                                           const std::string &port_group_moid)
{
  if (virtual_switch_moref == nullptr || port_group_moid.empty())
    return false;
  ns1__DynamicProperty property;
  if (!get_dynamic_property(virtual_switch_moref, "config", property))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get virtual switch config.\n")));
    return false;
  }
  auto *config = dynamic_cast<const ns1__VMwareDVSConfigInfo *>(property.val);
  if (config == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get config from virtual switch %C, invalid response type.\n"),
               virtual_switch_moref->__item.c_str()));
    return false;
  }
  for (const ns1__ManagedObjectReference *uplink : config->uplinkPortgroup)
    if (uplink != nullptr && uplink->__item == port_group_moid)
      return true;
  return false;
}

// ---- the datacenter of a machine or datastore, and its path ----

bool WebService_Util::get_dc_moref(ns1__ManagedObjectReference *vm_moref, VM_Managed_Entity &dc_entity)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_NULL(vm_moref, false);
  ZOLM_RETURN_VAL_IF_NULL(vm_moref->type, false);
  // The result is cleared up front, so that an earlier value in dc_entity cannot pass the final
  // test when the server returns no datacenter.
  dc_entity.moref = nullptr;
  dc_entity.name.clear();

  ns1__ManagedObjectReference *start = vm_moref;
  const char *first_type = VM_STR;
  const char *first_path = "parent";
  // The vApp lookup is made only for objects that are not datastores. The three variables set here
  // choose where the walk starts and which property its first step follows; the climb afterwards
  // is the same for all cases.
  if (vm_moref->type == DATASTORE_STR)
    first_type = DATASTORE_STR;
  else if (ns1__ManagedObjectReference *vapp = get_root_vapp_from_vm(vm_moref))
  {
    // A machine inside a vApp has no folder of its own: the outermost vApp's
    // folder places it.
    start = vapp;
    first_type = VAPP_STR;
    // A vApp's "parent" leads into the resource pool tree, which would miss the folders. Its place
    // in the folder tree is held in "parentFolder", which is set for a root vApp only, hence the
    // need for the outermost one.
    first_path = "parentFolder";
  }
  Walk walk(start, DATACENTER_STR);
  walk.step(first_type, first_path);
  climb_folders(walk);

  _ns1__RetrievePropertiesResponse res;
  if (!retrieve_filter(walk.spec(), res))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get DataCenter from %C\n"), start->__item.c_str()));
    return false;
  }
  for (ns1__ObjectContent *content : res.returnval)
  {
    if (content == nullptr || content->obj == nullptr)
      continue;
    dc_entity.type = DATACENTER_STR;
    dc_entity.moref = content->obj;
    for (ns1__DynamicProperty *property : content->propSet)
      if (const std::string *name = name_of(property))
        dc_entity.name = *name;
  }
  // Both parts are required: get_dc_path starts from the reference and uses the name as the last
  // part of the path.
  return !dc_entity.name.empty() && dc_entity.moref != nullptr;
}

// Climbs exactly one level. If the direct parent is not of parent_type, nothing is collected and
// the result is false, so a caller can also use it to test what kind of parent an object has.
bool WebService_Util::get_parent_from_children(ns1__ManagedObjectReference *moref, const char *type,
                                               const char *parent_type, VM_Managed_Entity &parent)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_NULL(moref, false);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(type, false);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(parent_type, false);
  // parent may be the child itself: keep what the request needs first.
  std::string const child_type = type;
  std::string const collected_type = parent_type;
  // Resetting the output does not lose the child: moref is a separate pointer, and the type was
  // copied above. The reset keeps the child's own values from being returned as its parent's.
  parent.moref = nullptr;
  parent.name.clear();

  Walk walk(moref, collected_type.c_str());
  walk.step(child_type.c_str(), "parent");
  _ns1__RetrievePropertiesResponse res;
  if (!retrieve_filter(walk.spec(), res))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get parent from %C, type %C\n"), moref->__item.c_str(),
               child_type.c_str()));
    return false;
  }
  for (ns1__ObjectContent *content : res.returnval)
  {
    if (content == nullptr || content->obj == nullptr)
      continue;
    for (ns1__DynamicProperty *property : content->propSet)
    {
      const std::string *name = name_of(property);
      if (name == nullptr)
        continue;
      parent.moref = content->obj;
      parent.type = collected_type;
      parent.name = *name;
    }
  }
  return !parent.name.empty() && parent.moref != nullptr;
}

// Builds the path from the bottom up, one request per level, until it meets the inventory's root
// folder. A datacenter DC1 in folder Europe below the root gives "Europe/DC1"; directly below the
// root it gives "DC1".
bool WebService_Util::get_dc_path(VM_Managed_Entity dc_entity, std::string &dc_path)
{
  if (!inited_ || dc_entity.moref == nullptr || service_content_->rootFolder == nullptr)
    return false;
  std::deque<std::string> names{dc_entity.name};
  VM_Managed_Entity entity = dc_entity;
  // With n folders between the datacenter and the root, n + 1 lookups are needed, the last one
  // finding the root. The limit of 256 therefore allows 255 folders in between, and it ends the
  // loop if the answers form a cycle.
  for (int depth = 0;; ++depth)
  {
    if (depth == MAX_FOLDER_DEPTH)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get the path of datacenter %C: too many folders\n"),
                 dc_entity.name.c_str()));
      return false;
    }
    ns1__ManagedObjectReference *child = entity.moref;
    std::string const child_type = entity.type;
    // The same entity is child on the way in and parent on the way out, which is how the loop
    // moves up.
    if (!get_parent_from_children(child, child_type.c_str(), FOLDER_STR, entity))
      return false;
    // The root is recognised by its moid, not its name, and the loop ends before the name is
    // added, so the root folder does not appear in the path.
    if (entity.moref->__item == service_content_->rootFolder->__item)
      break;
    // Parents are found after their children, so each goes to the front to give the order from
    // outermost folder to datacenter.
    names.push_front(entity.name);
  }
  std::string path;
  for (const std::string &name : names)
  {
    if (!path.empty())
      path += '/';
    path += name;
  }
  // The output is written only here, so a failed climb leaves the caller's string as it was.
  dc_path = path;
  return true;
}

// Chains three lookups: uuid to machine reference, machine to datacenter, datacenter to path.
bool WebService_Util::get_dc_path_from_vm(const char *vm_uuid, std::string &dc_path)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(vm_uuid, false);
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ns1__ManagedObjectReference *vm_moref = nullptr;
  if (!get_vm_moref(vm_uuid, vm_moref, nullptr, true))
    return false;
  VM_Managed_Entity dc_entity;
  if (!get_dc_moref(vm_moref, dc_entity))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get datacenter from VM %C\n"), vm_uuid));
    return false;
  }
  return get_dc_path(dc_entity, dc_path);
}

// Needs no request to find the object, since a moid and a type make a full reference. The check
// that the service is initialised is left to get_dc_moref.
bool WebService_Util::get_dc_path_from_datastore(const char *moid, std::string &dc_path)
{
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(moid, false);
  ns1__ManagedObjectReference datastore;
  datastore.__item = moid;
  // The type has to be set before the call, as get_dc_moref uses it to tell a datastore from a
  // machine.
  datastore.type = DATASTORE_STR;
  VM_Managed_Entity dc_entity;
  if (!get_dc_moref(&datastore, dc_entity))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get datacenter from datastore %C\n"), moid));
    return false;
  }
  return get_dc_path(dc_entity, dc_path);
}
