/*
 * Opens private state and calls of a WebService_Util to tests, through static functions that
 * usually take the object as their first argument. The forwarding functions hand their arguments
 * on and return the callee's result unchanged, so a test sees what the class's own code would see.
 * The setters change the live object, so they belong before the call they are meant to influence.
 * Nothing is stored here. Reaching private members needs a friend declaration in WebService_Util
 * that names this class, so renaming one means changing the other.
 */
#ifndef TESTS_SUPPORT_WEBSVCS_TEST_ACCESS_H
#define TESTS_SUPPORT_WEBSVCS_TEST_ACCESS_H

#include "vmware/common/websvcs_utils.h"

// Lets the tests reach the private members of WebService_Util: the call
// wrappers, task waiting and the session state.
class WebService_Util_Test_Access
{
public:
  // Goes through vim_ without a check, so the object must already have one.
  static struct soap *soap(WebService_Util &ws) { return ws.vim_->soap; }
  static ns1__ServiceContent *service_content(WebService_Util &ws) { return ws.service_content_; }
  // A reference to the live member and not a copy: after set_retry_timeout it shows the new value.
  static const VMware_Login &login_info(WebService_Util &ws) { return ws.login_info_; }
  static const std::string &endpoint(WebService_Util &ws) { return ws.soap_endpoint_; }
  // Points the object at another endpoint without logging in.
  static void set_endpoint(WebService_Util &ws, const std::string &endpoint)
  {
    ws.soap_endpoint_ = endpoint;
    // The SOAP proxy holds a bare pointer into soap_endpoint_. Assigning the string may move its
    // characters, so the pointer has to be taken again after the assignment; in the other order it
    // could be left pointing at freed memory.
    ws.vim_->soap_endpoint = ws.soap_endpoint_.c_str();
  }
  static void set_page_objects(WebService_Util &ws, int objects) { ws.page_objects_ = objects; }
  // Changes only the timeout inside login_info_; the host, user and other login values stay as
  // they were.
  static void set_retry_timeout(WebService_Util &ws, unsigned seconds)
  {
    ws.login_info_.retry_timeout = seconds;
  }

  static bool wait_for_task(WebService_Util &ws, ns1__ManagedObjectReference *task)
  {
    return ws.wait_for_task(task);
  }
  // The argument types choose among the overloads of this name. One moref with one name fills val;
  // a vector of morefs with one name fills a map with one property for each key; a vector of names
  // fills a map with a vector of properties for each key.
  static bool get_dynamic_property(WebService_Util &ws, ns1__ManagedObjectReference *moref,
                                   const char *name, ns1__DynamicProperty &val)
  {
    return ws.get_dynamic_property(moref, name, val);
  }
  static bool retrieve_properties(WebService_Util &ws, ns1__RetrievePropertiesRequestType *req,
                                  _ns1__RetrievePropertiesResponse &res)
  {
    return ws.retrieve_properties(req, res);
  }
  static bool create_container_view(WebService_Util &ws, ns1__CreateContainerViewRequestType *req,
                                    _ns1__CreateContainerViewResponse &res)
  {
    return ws.create_container_view(req, res);
  }
  static bool reconfig_vm_task(WebService_Util &ws, ns1__ReconfigVMRequestType *req,
                               _ns1__ReconfigVM_USCORETaskResponse &res)
  {
    return ws.reconfig_vm_task(req, res);
  }
  static bool poweroff_vm_task(WebService_Util &ws, ns1__PowerOffVMRequestType *req,
                               _ns1__PowerOffVM_USCORETaskResponse &res)
  {
    return ws.poweroff_vm_task(req, res);
  }
  static bool poweron_vm_task(WebService_Util &ws, ns1__PowerOnVMRequestType *req,
                              _ns1__PowerOnVM_USCORETaskResponse &res)
  {
    return ws.poweron_vm_task(req, res);
  }
  // --- further forwarding members go below, one per private member a test needs ---
  // Property retrieval and inventory (websvcs_properties.cpp, websvcs_views.cpp).
  static bool get_dynamic_property(WebService_Util &ws, const std::vector<ns1__ManagedObjectReference *> &morefs,
                                   const char *name, std::map<std::string, ns1__DynamicProperty *> &result)
  {
    return ws.get_dynamic_property(morefs, name, result);
  }
  static bool get_dynamic_property(WebService_Util &ws, const std::vector<ns1__ManagedObjectReference *> &morefs,
                                   const std::vector<std::string> &names,
                                   std::map<std::string, std::vector<ns1__DynamicProperty *>> &result)
  {
    return ws.get_dynamic_property(morefs, names, result);
  }
  static bool get_vm_uuids(WebService_Util &ws, ns1__ManagedObjectReference *moref, std::string &uuid,
                           std::string &instance_uuid)
  {
    return ws.get_vm_uuids(moref, uuid, instance_uuid);
  }
  static VM_STATE_TYPE get_vm_state(WebService_Util &ws, ns1__ManagedObjectReference *moref)
  {
    return ws.get_vm_state(moref);
  }
  // Needs no WebService_Util object, so a test can pass a runtime record it filled in by hand. The
  // overload above takes a moref and an object instead.
  static VM_STATE_TYPE get_vm_state(const ns1__VirtualMachineRuntimeInfo *runtime)
  {
    return WebService_Util::get_vm_state(runtime);
  }
  // Like the runtime overload of get_vm_state, this works on a hand-made record without a session.
  static HOST_STATE_TYPE get_host_state(const ns1__HostRuntimeInfo *runtime)
  {
    return WebService_Util::get_host_state(runtime);
  }
  static bool get_vm_host_name(WebService_Util &ws, ns1__ManagedObjectReference *moref, std::string &host_name,
                               std::string &host_moid)
  {
    return ws.get_vm_host_name(moref, host_name, host_moid);
  }
  // Also called on the class itself, so a test can build a configuration in memory and check the
  // sum without a server.
  static uint64_t calc_disks_size(const ns1__VirtualMachineConfigInfo *config)
  {
    return WebService_Util::calc_disks_size(config);
  }
  static bool mark_as_template(WebService_Util &ws, ns1__MarkAsTemplateRequestType *req,
                               _ns1__MarkAsTemplateResponse &res)
  {
    return ws.mark_as_template(req, res);
  }
  // Snapshots, change tracking, configuration, power and devices
  // (websvcs_snapshots.cpp, websvcs_cbt.cpp, websvcs_config.cpp, websvcs_power.cpp, websvcs_devices.cpp).
  static bool traverse_snapshots(WebService_Util &ws, std::vector<ns1__VirtualMachineSnapshotTree *> &roots,
                                 const WebService_Util::snapshot_visitor &visitor, uint32_t level)
  {
    return ws.traverse_snapshots(roots, visitor, level);
  }
  static bool remove_snapshot_task(WebService_Util &ws, ns1__RemoveSnapshotRequestType *req,
                                   _ns1__RemoveSnapshot_USCORETaskResponse &res)
  {
    return ws.remove_snapshot_task(req, res);
  }
  static bool query_disk_change_area(WebService_Util &ws, ns1__ManagedObjectReference *sp_moref,
                                     ns1__ManagedObjectReference *vm_moref, uint64_t disk_size, int disk_key,
                                     const char *change_id, Blocks &cbt_infos)
  {
    return ws.query_disk_change_area(sp_moref, vm_moref, disk_size, disk_key, change_id, cbt_infos);
  }
  static bool get_disk_info(WebService_Util &ws, ns1__VirtualMachineConfigInfo *config,
                            std::vector<VM_Disk_Info> &disks)
  {
    return ws.get_disk_info(config, disks);
  }
  // Success is the return value; the three identifiers come back through the reference arguments.
  static bool get_vm_uuids_from_task(WebService_Util &ws, ns1__ManagedObjectReference *task, std::string &vm_uuid,
                                     std::string &instance_uuid, std::string &vm_moid)
  {
    return ws.get_vm_uuids_from_task(task, vm_uuid, instance_uuid, vm_moid);
  }
};

#endif
