// Capacities of hosts and clusters, the agent's NFS client, and what the
// endpoint is (kind, version) together with the VDDK releases installed here.

#include "vmware/websvcs_agent/list_subtypes.h"

#include "vmware/common/bounded_regex.h"
#include "vmware/common/vm_version.h"
#include "vmware/common/websvcs_utils.h"
#include "vmware/websvcs_agent/list_reply.h"

#include "json_rpc/json_rpc_request.h"
#include "runtime/path_conf.h"
#include "runtime/which.h"
#include "zolm/directory_iterator.h"
#include "zolm/string_sprintf.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace
{
  const char PRODUCT_PREFIX[] = "/opt/quorvan/kestrum3";

  // The strings of params[key]; false when it is not an array of strings.
  bool read_string_array(const JSON_RPC_Request *request, const char *key, std::vector<std::string> &out)
  {
    // On false, out may already hold the strings that stood before the bad entry, so a caller must
    // not use it then.
    const Array *items = json_spirit::object_get_array(request->params().get_obj(), key);
    if (items == nullptr)
      return false;
    for (const Value &item : *items)
    {
      if (item.type() != json_spirit::str_type)
        return false;
      out.push_back(item.get_str());
    }
    return true;
  }

  // The installed VDDK releases: the version-named entries of the VDDK
  // directory, ascending. Reading only: a missing directory is no release,
  // and is not made here.
  std::vector<VM_Version> installed_vddk_versions()
  {
    // The first two numbers are taken and the rest is ignored: "7.0.3" gives 7.0, while "latest"
    // does not match. Directories "7.0.1" and "7.0.3" give two entries of 7.0, since duplicates
    // are not removed.
    static const boost::regex version_name("^(\\d+)\\.(\\d+).*");
    std::vector<VM_Version> versions;
    Path_Conf const dir(PRODUCT_PREFIX, "vddk", false, nullptr, 0750);
    for (const auto &entry : iterate_directory(dir.c_str()))
    {
      boost::smatch match;
      if (!bounded_regex_match(entry.name, match, version_name))
        continue;
      try
      {
        // std::stoul throws std::out_of_range when the digits do not fit an unsigned long. The try
        // stands inside the loop so that such an entry is skipped and the others are still read.
        versions.emplace_back(static_cast<unsigned>(std::stoul(match[1])), static_cast<unsigned>(std::stoul(match[2])));
      }
      catch (const std::exception &)
      {
        // Digits beyond any release number: not a VDDK directory.
      }
    }
    // Sorting the parsed versions puts 6.7 before 10.0, which sorting the names as text would not.
    std::stable_sort(versions.begin(), versions.end());
    return versions;
  }
}

int get_host_hardware(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login)
{
  List_Reply reply(channel, request);
  if (!reply.create(Object()))
    return -1;
  const Array *hosts = json_spirit::object_get_array(request->params().get_obj(), "hosts");
  if (hosts == nullptr)
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to get host cpu cores, missing params");
  WebService_Util soap(login);
  if (!soap.login_status())
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to login VMware");
  for (const Value &host : *hosts)
  {
    // Entries are checked one by one as they are used, after the login. One bad entry or one
    // failed read ends the request with an error, and the hosts already read are dropped with the
    // response.
    if (host.type() != json_spirit::str_type)
      return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to get host cpu cores, missing params");
    Host_Hardware hardware;
    if (!soap.get_host_hardware_info(host.get_str(), hardware))
      return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to get host hardware info");
    // The moid is the key, so a host given twice is read twice but appears once in the answer.
    reply.object()[host.get_str()] = hardware.dump();
  }
  return reply.send();
}

int get_cluster_hardware(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login)
{
  List_Reply reply(channel, request);
  if (!reply.create(Object()))
    return -1;
  std::vector<std::string> moids;
  // The whole list is checked before the login, so a malformed request opens no session.
  if (!read_string_array(request, "moids", moids))
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to get compute resource hardware, missing params");
  WebService_Util soap(login);
  if (!soap.login_status())
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to login VMware");
  // 0.0 is only a placeholder; the version is used after get_vsphere_version has succeeded.
  VM_Version version(0, 0);
  if (!soap.get_vsphere_version(version))
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to get VMware version");
  // Resource usage of a cluster is asked from vSphere 6.0 on; older ones
  // give only the capacity in the cluster's summary.
  bool const from_summary = version < VM_Version(6, 0);
  for (const std::string &moid : moids)
  {
    Cluster_Hardware hardware;
    // The endpoint's version picks one path for all clusters of the request: 5.5 goes to the
    // summary, 6.0 and 7.0 to the usage call.
    if (from_summary)
    {
      if (!soap.get_cluster_hardware_info_from_summary(moid, hardware))
        return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to get cluster hardware info");
      Object capacity;
      // Just these two figures are written in this branch, so a reader of the answer cannot count
      // on the other fields that hardware.dump() may give for newer endpoints.
      capacity["cpu_capacity_mhz"] = hardware.cpu_capacity_mhz;
      capacity["mem_capacity_mb"] = hardware.mem_capacity_mb;
      reply.object()[moid] = std::move(capacity);
    }
    else
    {
      if (!soap.get_cluster_hardware_info(moid, hardware))
        return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to get cluster hardware info");
      reply.object()[moid] = hardware.dump();
    }
  }
  return reply.send();
}

int get_nfs_client(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &)
{
  List_Reply reply(channel, request);
  // The result is what which() finds on the agent's own machine. No session is opened, which is
  // why the login parameter has no name.
  if (!reply.create(which("mount.nfs")))
    return -1;
  return reply.send();
}

int get_info(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login)
{
  List_Reply reply(channel, request);
  if (!reply.create(Object()))
    return -1;
  WebService_Util soap(login);
  if (!soap.login_status())
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to login VMware");
  VM_Version version(0, 0);
  if (!soap.get_vsphere_version(version))
    return reply.error(JSON_RPC_INTERNAL_ERROR, "Failed to get vSphere version.");
  // The reference leads into the response and ends with it, so it must not be used after send or
  // error.
  Object &info = reply.object();
  info["is_vcenter"] = soap.is_vcenter();
  info["major"] = version.major_;
  info["minor"] = version.minor_;
  info["build"] = version.build_;
  // get_array() on the stored value refers to the array inside info, so the loop below fills the
  // answer itself. With no release installed the key is still there, holding an empty array.
  Array &vddk = (info["vddk"] = Array()).get_array();
  // Versions go out as text, which keeps "6.10" and "6.1" apart where a JSON number would not.
  for (const VM_Version &installed : installed_vddk_versions())
    vddk.push_back(string_sprintf("%u.%u", installed.major_, installed.minor_));
  return reply.send();
}
