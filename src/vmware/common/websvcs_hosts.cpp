// WebService_Util: hosts, clusters and resource pools for compute placement.

#include "vmware/common/websvcs_utils.h"

#include "vmware/common/name_filter.h"
#include "json_spirit/assign.h"
#include "zolm/check_macros.h"
#include "zolm/smart_ptr_macros.h"

#include <ace/Log_Msg.h>

namespace
{
  const char RESOURCE_POOL_STR[] = "ResourcePool";
  const char VAPP_STR[] = "VirtualApp";

  // Writes one row for each direct child of parent. It reads moref without a null check, which
  // holds because get_object_info skips objects that have no reference. has_children is set to
  // true without asking the server, so a pool with nothing in it is also shown as expandable.
  void append_pool_rows(const VM_Managed_Entity &parent, json_spirit::Array &res)
  {
    for (const VM_Managed_Entity &pool : parent.children)
      res.push_back(json_spirit::Object_Maker()("type", pool.type)("name", pool.name)("moid", pool.moref->__item)(
        "has_children", true));
  }
}

// For a host or a cluster the result is one row, the root pool of its compute resource; for a pool
// or vApp it is the rows of its direct children. Browsing therefore starts with the host or
// cluster and goes on with the type and moid of a returned row. Rows are added to res, which is
// not cleared first.
bool WebService_Util::get_resource_pool(std::string type, const std::string &moid, json_spirit::Array &res)
{
  if (!inited_ || type.empty() || moid.empty())
    return false;
  ns1__ManagedObjectReference reference;
  reference.__item = moid;
  reference.type = type;

  if (type == HOST_STR)
  {
    // Pools hang from the compute resource, not from the host, so the host's parent is looked up
    // first and the query starts there. That parent may be a stand-alone compute resource or a
    // cluster.
    ns1__DynamicProperty parent;
    if (!get_dynamic_property(&reference, "parent", parent))
      return false;
    auto *compute_resource = dynamic_cast<ns1__ManagedObjectReference *>(parent.val);
    if (compute_resource == nullptr)
      return false;
    VM_Managed_Entity node(compute_resource->type, "", compute_resource);
    // The resourcePool property leads to the root pool alone, so a count other than one is treated
    // as a failure, an empty answer included.
    if (!get_children_from_parent(node, COMPUTE_RESOURCE_STR, "resourcePool", RESOURCE_POOL_STR) ||
        node.children.size() != 1)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get root resource pool\n")));
      return false;
    }
    append_pool_rows(node, res);
    return true;
  }
  if (type == RESOURCE_POOL_STR || type == VAPP_STR)
  {
    // node is given the address of the local reference, so it must not be kept beyond this call.
    VM_Managed_Entity node(type, "", &reference);
    if (!get_resource_pool_from_resource_pool(node))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get resource pool from %C\n"), moid.c_str()));
      return false;
    }
    append_pool_rows(node, res);
    return true;
  }
  if (type == CLUSTER_STR)
  {
    VM_Managed_Entity node(type, "", &reference);
    if (!get_children_from_parent(node, CLUSTER_STR, "resourcePool", RESOURCE_POOL_STR) ||
        node.children.size() != 1)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get root resource pool\n")));
      return false;
    }
    append_pool_rows(node, res);
    return true;
  }
  ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get resource pool from type %C\n"), type.c_str()));
  return false;
}

// Chooses where the name search starts. Host and cluster are tested before the empty moid, so for
// them an empty moid fails in the helper instead of widening the search to the root folder. With
// another type, an empty moid searches from the root folder whatever the type says, and a
// non-empty one is refused.
bool WebService_Util::get_all_resource_pool(const std::string &type, const std::string &moid,
                                            json_spirit::Array &arr, const char *needle)
{
  if (type == HOST_STR)
    return get_all_resource_pool_from_host(moid, arr, needle);
  if (type == CLUSTER_STR)
    return get_all_resource_pool_from_cluster(moid, arr, needle);
  if (moid.empty())
    return get_name_from_container(nullptr, RESOURCE_POOL_STR, arr, needle);
  ACE_ERROR((LM_ERROR, ACE_TEXT("Getting resource pool from type %C is not support.\n"), type.c_str()));
  return false;
}

bool WebService_Util::get_all_resource_pool_from_host(const std::string &moid, json_spirit::Array &arr,
                                                      const char *needle)
{
  if (!inited_ || moid.empty())
    return false;
  ns1__ManagedObjectReference host;
  host.__item = moid;
  host.type = HOST_STR;
  ns1__DynamicProperty parent;
  if (!get_dynamic_property(&host, "parent", parent))
    return false;
  auto *compute_resource = dynamic_cast<ns1__ManagedObjectReference *>(parent.val);
  if (compute_resource == nullptr)
    return false;
  // The search starts at the compute resource, so a host inside a cluster gives the pools of the
  // whole cluster.
  return get_name_from_container(compute_resource, RESOURCE_POOL_STR, arr, needle);
}

bool WebService_Util::get_all_resource_pool_from_cluster(const std::string &moid, json_spirit::Array &res,
                                                         const char *needle)
{
  if (!inited_ || moid.empty())
    return false;
  ns1__ManagedObjectReference cluster;
  cluster.__item = moid;
  cluster.type = CLUSTER_STR;
  return get_name_from_container(&cluster, RESOURCE_POOL_STR, res, needle);
}

// Searches through a container view: create the view for search_type, fetch the names of the
// objects in it, then add a row for those that match needle. A null moref means the root folder.
// Unlike the child queries, the row's type is the one the server reports, so it can be a subtype
// of search_type.
bool WebService_Util::get_name_from_container(ns1__ManagedObjectReference *moref, const std::string &search_type,
                                              json_spirit::Array &arr, const char *needle)
{
  if (!inited_)
    return false;
  ns1__ManagedObjectReference *view =
    make_container_view(moref != nullptr ? moref : service_content_->rootFolder, search_type.c_str());
  if (view == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create container view\n")));
    return false;
  }
  // The view lives on the server, so its removal is tied to this scope and also covers the early
  // return when the properties cannot be fetched. It is set up after the null check so that there
  // is a view to destroy.
  auto destroy = make_deleter([&] { destroy_container_view(view); });

  _ns1__RetrievePropertiesResponse res;
  if (!retrieve_view_properties(view, search_type.c_str(), {"name"}, res))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get ResourcePool properties\n")));
    return false;
  }
  for (ns1__ObjectContent *content : res.returnval)
  {
    if (content == nullptr || content->obj == nullptr || content->obj->type.empty())
      continue;
    for (ns1__DynamicProperty *property : content->propSet)
    {
      if (property == nullptr || property->name != "name")
        continue;
      auto *name = dynamic_cast<const xsd__string *>(property->val);
      if (name == nullptr || !name_matches_needle(needle, name->__item))
        continue;
      json_spirit::Object row;
      json_spirit::insert(row)("type", content->obj->type)("moid", content->obj->__item)("name", name->__item);
      // The DRS flag is not among the fetched properties and costs one more request for each
      // cluster. Testing the needle first keeps that cost off the clusters that are left out.
      if (content->obj->type == CLUSTER_STR)
        json_spirit::insert(row)("drs_enable", get_cluster_drs_enable(content->obj->__item));
      arr.push_back(std::move(row));
    }
  }
  return true;
}

bool WebService_Util::get_hosts(json_spirit::Array &hosts, const char *needle)
{
  if (!inited_)
    return false;
  ns1__ManagedObjectReference *view = make_container_view(service_content_->rootFolder, HOST_STR);
  if (view == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create container view\n")));
    return false;
  }
  auto destroy = make_deleter([&] { destroy_container_view(view); });

  _ns1__RetrievePropertiesResponse res;
  if (!retrieve_view_properties(view, HOST_STR, {"name", "runtime"}, res))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get ESXi properties\n")));
    return false;
  }
  // Adds the state to a host's row; name and needle are passed on to append_named_rows. A state
  // that has no name becomes an empty string, so the key is still written.
  auto fill = [](const ns1__DynamicProperty &property, json_spirit::Object &row) {
    if (property.name == "runtime")
    {
      const char *state =
        host_state_type_to_name(get_host_state(dynamic_cast<const ns1__HostRuntimeInfo *>(property.val)));
      json_spirit::insert(row)("state", state != nullptr ? state : "");
    }
  };
  append_named_rows(res.returnval, HOST_STR, needle, fill, hosts);
  return true;
}

bool WebService_Util::get_cluster_compute_resource(const std::string &type, const std::string &moid,
                                                   json_spirit::Array &res, const char *needle)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  if (moid.empty())
    return get_name_from_container(nullptr, CLUSTER_STR, res, needle);
  ACE_ERROR((LM_ERROR, ACE_TEXT("Getting clusters from type %C is not supported.\n"), type.c_str()));
  return false;
}

// Needs two requests, hardware and then summary, and fills res as it goes. A false return can
// therefore leave res with the hardware figures set and the usage figures untouched, so read it
// only after true.
bool WebService_Util::get_host_hardware_info(const std::string &moid, Host_Hardware &res)
{
  if (!inited_ || moid.empty())
    return false;
  ns1__ManagedObjectReference host;
  host.__item = moid;
  host.type = HOST_STR;

  ns1__DynamicProperty hardware_property;
  if (!get_dynamic_property(&host, "hardware", hardware_property))
    return false;
  auto *hardware = dynamic_cast<const ns1__HostHardwareInfo *>(hardware_property.val);
  if (hardware == nullptr)
    return false;
  // The server's value is signed. Casting -1 directly would give 18446744073709551615, so zero and
  // negative values become 0; hz below is handled the same way.
  res.memory_size = hardware->memorySize > 0 ? static_cast<uint64_t>(hardware->memorySize) : 0;
  if (hardware->cpuInfo == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get cpu info from host %C\n"), moid.c_str()));
    return false;
  }
  res.hz_per_core = hardware->cpuInfo->hz > 0 ? static_cast<uint64_t>(hardware->cpuInfo->hz) : 0;
  res.cpu_cores = hardware->cpuInfo->numCpuCores;
  res.cpu_packages = hardware->cpuInfo->numCpuPackages;
  res.cpu_threads = hardware->cpuInfo->numCpuThreads;

  ns1__DynamicProperty summary_property;
  if (!get_dynamic_property(&host, "summary", summary_property))
    return false;
  auto *summary = dynamic_cast<const ns1__HostListSummary *>(summary_property.val);
  if (summary == nullptr || summary->quickStats == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get status from host %C\n"), moid.c_str()));
    return false;
  }
  const ns1__HostListSummaryQuickStats *stats = summary->quickStats;
  // Both statistics are optional pointers; -1 marks one the host did not report, which keeps it
  // apart from a real reading of 0.
  res.cpu_usage = stats->overallCpuUsage != nullptr ? *stats->overallCpuUsage : -1;
  res.memory_usage = stats->overallMemoryUsage != nullptr ? *stats->overallMemoryUsage : -1;
  return true;
}

bool WebService_Util::get_cluster_hardware_info(const std::string &moid, Cluster_Hardware &info)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_EMPTY(moid, false);
  ns1__ManagedObjectReference cluster;
  cluster.__item = moid;
  cluster.type = COMPUTE_RESOURCE_STR;
  ns1__GetResourceUsageRequestType req;
  req._USCOREthis = &cluster;
  _ns1__GetResourceUsageResponse res;
  if (!get_resource_usage(&req, res) || res.returnval == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get cluster %C resource.\n"), moid.c_str()));
    return false;
  }
  info.cpu_used_mhz = static_cast<unsigned int>(res.returnval->cpuUsedMHz);
  info.cpu_capacity_mhz = static_cast<unsigned int>(res.returnval->cpuCapacityMHz);
  info.mem_used_mb = static_cast<unsigned int>(res.returnval->memUsedMB);
  info.mem_capacity_mb = static_cast<unsigned int>(res.returnval->memCapacityMB);
  return true;
}

// Reads only the capacity figures, from the summary property. cpu_used_mhz and mem_used_mb keep
// the values they had in info, so a caller that needs usage has to call get_cluster_hardware_info.
bool WebService_Util::get_cluster_hardware_info_from_summary(const std::string &moid, Cluster_Hardware &info)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_EMPTY(moid, false);
  ns1__ManagedObjectReference cluster;
  cluster.__item = moid;
  cluster.type = COMPUTE_RESOURCE_STR;
  ns1__DynamicProperty property;
  if (!get_dynamic_property(&cluster, "summary", property))
    return false;
  auto *summary = dynamic_cast<const ns1__ComputeResourceSummary *>(property.val);
  if (summary == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get compute resource summary.\n")));
    return false;
  }
  info.cpu_capacity_mhz = static_cast<unsigned int>(summary->totalCpu);
  uint64_t const total_memory = summary->totalMemory > 0 ? static_cast<uint64_t>(summary->totalMemory) : 0;
  // Shifting right by 20 divides by 1048576 and turns bytes into megabytes: 274877906944 becomes
  // 262144. The shift comes before the cast, as such a byte count would not fit a 32-bit unsigned
  // int.
  info.mem_capacity_mb = static_cast<unsigned int>(total_memory >> 20);
  return true;
}
