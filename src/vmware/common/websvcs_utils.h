#ifndef VMWARE_COMMON_WEBSVCS_UTILS_H
#define VMWARE_COMMON_WEBSVCS_UTILS_H

#include "vmware/common/defs.h"
#include "vmware/common/websvcs_records.h"
#include "vmware/common/vm_managed_entity.h"
#include "vmware/common/vm_listing_properties.h"
#include "json_spirit/json_spirit_value.h"

#include "soapVimBindingProxy.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Managed-object type names used when references and property specifications
// are built.
extern const char *const VM_STR;
extern const char *const DATASTORE_STR;
extern const char *const HOST_STR;
extern const char *const COMPUTE_RESOURCE_STR;
extern const char *const CLUSTER_STR;
extern const char *const DATACENTER_STR;

// The module's one client of the vSphere Web Services API. One object holds one
// session with one vCenter Server or ESXi host; every answer it received stays
// valid until the object is destroyed. Not thread-safe: one object per job,
// servant or request thread.
class WebService_Util
{
public:
  struct Guest_Authentication
  {
    std::string username;
    std::string password;
  };

  WebService_Util();
  explicit WebService_Util(const VMware_Login &login_info);
  ~WebService_Util();

  WebService_Util(const WebService_Util &) = delete;
  WebService_Util &operator=(const WebService_Util &) = delete;

  bool login(const VMware_Login &login_info);
  bool login_status() const { return inited_; }
  // The server logged in to ("host:port"): records of the agent host that
  // name its objects belong to it alone.
  std::string server() const { return login_info_.host + ":" + std::to_string(login_info_.port); }
  bool is_vcenter();
  bool get_vsphere_version(VM_Version &version);

  // ---- public members by concern; each concern keeps its own source file ----
  // properties and batch reads (websvcs_properties.cpp)
  // Rows of the given managed objects ({"moid", "type"} elements of arr) into
  // res; objects the server no longer knows get no row.
  bool get_managed_objects_parent_type_and_moid(const json_spirit::Array &arr, json_spirit::Array &res);
  bool get_managed_objects_name(const json_spirit::Array &arr, json_spirit::Array &res);
  bool get_vms_info(const json_spirit::Array &arr, json_spirit::Array &res);
  bool get_vms_instance_uuid(const json_spirit::Array &arr, json_spirit::Array &res);
  // inventory tree (websvcs_inventory.cpp)
  bool get_children(std::string type, const std::string &moid, json_spirit::Array &res,
                    VMware_View view, unsigned exclude);
  bool get_children_from_parent(VM_Managed_Entity &parent, VMware_View view, unsigned exclude);
  // One level: follows ts_path of a ts_type parent and collects ps_type objects.
  bool get_children_from_parent(VM_Managed_Entity &parent, const char *ts_type, const char *ts_path,
                                const char *ps_type);
  bool get_children_from_folder(VM_Managed_Entity &parent);
  bool get_children_from_datacenter(VM_Managed_Entity &parent, VMware_View view);
  bool get_children_from_compute_resource(VM_Managed_Entity &parent, unsigned exclude);
  bool get_children_from_resource_pool(VM_Managed_Entity &parent, unsigned exclude);
  bool get_folder_child_type(ns1__ManagedObjectReference *moref, std::vector<std::string> &types);
  bool get_folders_from_folder(VM_Managed_Entity &parent);
  bool get_datacenters_from_folder(VM_Managed_Entity &parent);
  bool get_cluster_compute_resources_from_folder(VM_Managed_Entity &parent);
  bool get_all_compute_resources_from_folder(VM_Managed_Entity &parent);
  bool get_vapps_from_folder(VM_Managed_Entity &parent);
  bool get_vms_from_folder(VM_Managed_Entity &parent);
  bool get_datastores_from_folder(VM_Managed_Entity &parent);
  bool get_host_from_compute_resource(VM_Managed_Entity &parent);
  bool get_vapp_from_resource_pool(VM_Managed_Entity &parent);
  bool get_all_resource_pool_from_resource_pool(VM_Managed_Entity &parent);
  bool get_vm_from_resource_pool(VM_Managed_Entity &parent);
  bool get_compute_resources_from_folder(VM_Managed_Entity &parent);
  bool get_resource_pool_from_resource_pool(VM_Managed_Entity &parent);
  bool get_cluster_drs_enable(std::string moid);
  // hosts, clusters, resource pools (websvcs_hosts.cpp)
  bool get_resource_pool(std::string type, const std::string &moid, json_spirit::Array &res);
  bool get_all_resource_pool(const std::string &type, const std::string &moid, json_spirit::Array &arr,
                             const char *needle);
  bool get_all_resource_pool_from_host(const std::string &moid, json_spirit::Array &arr, const char *needle);
  bool get_all_resource_pool_from_cluster(const std::string &moid, json_spirit::Array &res,
                                          const char *needle);
  // Every search_type object below moref (null: the whole inventory).
  bool get_name_from_container(ns1__ManagedObjectReference *moref, const std::string &search_type,
                               json_spirit::Array &arr, const char *needle);
  bool get_hosts(json_spirit::Array &hosts, const char *needle);
  bool get_cluster_compute_resource(const std::string &type, const std::string &moid,
                                    json_spirit::Array &res, const char *needle);
  bool get_host_hardware_info(const std::string &moid, Host_Hardware &res);
  bool get_cluster_hardware_info(const std::string &moid, Cluster_Hardware &info);
  bool get_cluster_hardware_info_from_summary(const std::string &moid, Cluster_Hardware &info);
  // machine look-up and listing (websvcs_vms.cpp)
  // The machine with this uuid: instance uuid, then BIOS uuid, then templates.
  // moref points into this object's answers. *count is set only when several
  // machines carry the uuid.
  bool get_vm_moref(const char *uuid, ns1__ManagedObjectReference *&moref, int *count = nullptr,
                    bool logging = true);
  bool find_template_by_uuid(const char *uuid, ns1__ManagedObjectReference *&moref);
  bool check_uuid_conflict(const char *vm_uuid, bool &conflict);
  bool get_vm_moref_value(const char *vm_uuid, std::string &val);
  bool vm_exists(const char *vm_uuid, bool logging = true);
  bool get_moref_name(ns1__ManagedObjectReference *moref, std::string &name);
  bool get_vm_name(const char *vm_uuid, std::string &vm_name);
  bool get_vms(std::string type, const std::string &moid, json_spirit::Array &arr, const char *needle);
  bool get_vms_with_details(std::string type, const std::string &moid, json_spirit::Array &arr,
                            const char *needle);
  bool get_vms(ns1__ManagedObjectReference *moref, std::vector<std::string> path_set,
               json_spirit::Array &arr, const char *needle);
  bool get_vms_from_datastore(const std::string &moid, json_spirit::Array &arr, const char *needle);
  VM_CONNECTION_STATE_TYPE get_vm_connection_state(const std::string &moid);
  ns1__ManagedObjectReference *get_root_vapp_from_vm(ns1__ManagedObjectReference *vm_moref);
  // datastores (websvcs_datastores.cpp)
  // The accessible datastores the machine's environment offers, appended.
  bool get_datastore_list(const char *vm_uuid, std::vector<VM_Datastore> &datastores);
  // Listing rows of the datastores of a host ("HostSystem") or a cluster
  // ("ClusterComputeResource"); with an empty moid, of the whole inventory.
  bool get_datastore_list(std::string type, const std::string &moid, json_spirit::Array &arr,
                          const char *needle);
  // Every datastore below a container (null: the whole inventory).
  bool get_all_datastore(ns1__ManagedObjectReference *moref, json_spirit::Array &arr, const char *needle);
  // The description object; null when the datastore cannot be described,
  // false when not logged in.
  json_spirit::Value dump_datastore_info(std::string datastore_moid);
  bool is_nfs_datastore(const std::string &datastore_moid);
  // host_moids is replaced by the hosts that mount the datastore.
  bool get_datastore_hosts(std::string datastore_moid, std::vector<std::string> &host_moids);
  // Adds name -> moid of every datastore the machine uses.
  bool get_vm_datastores(const char *vm_uuid, std::map<std::string, std::string> &datastores);
  // datacenters, folders, networks (websvcs_datacenters.cpp)
  bool get_datacenter_from_host(const std::string &host_moid, std::string &dc_moid, std::string &dc_name);
  bool get_datacenter_from_cluster(const std::string &cluster_moid, std::string &dc_moid,
                                   std::string &dc_name);
  bool get_vm_folders(std::string type, const std::string &moid, json_spirit::Array &arr);
  bool get_all_folders(const std::string &type, const std::string &moid, json_spirit::Array &arr,
                       const char *needle);
  bool get_all_vm_folders(const std::string &type, const std::string &moid, json_spirit::Array &arr,
                          const char *needle);
  bool get_network(std::string type, const std::string &moid, json_spirit::Array &arr, const char *needle);
  bool is_uplink_port_group(ns1__ManagedObjectReference *virtual_switch_moref,
                            const std::string &port_group_moid);
  // The datacenter of a machine or a datastore.
  bool get_dc_moref(ns1__ManagedObjectReference *vm_moref, VM_Managed_Entity &dc_entity);
  bool get_parent_from_children(ns1__ManagedObjectReference *moref, const char *type,
                                const char *parent_type, VM_Managed_Entity &parent);
  // The datacenter's inventory path, the "dcPath" of datastore file transfers.
  bool get_dc_path(VM_Managed_Entity dc_entity, std::string &dc_path);
  bool get_dc_path_from_vm(const char *vm_uuid, std::string &dc_path);
  bool get_dc_path_from_datastore(const char *moid, std::string &dc_path);
  // snapshots (websvcs_snapshots.cpp)
  // Called for each node of a snapshot tree with its depth (1 for the roots);
  // false stops the walk.
  typedef std::function<bool(ns1__VirtualMachineSnapshotTree *node, uint32_t level)> snapshot_visitor;
  // Appends one entry per snapshot, parents before their children; the list is
  // not cleared first.
  bool get_snapshot_list(const char *vm_uuid, std::vector<VM_Snapshot_Info> &list);
  // -1 when the machine cannot be found.
  int get_number_of_snapshot(const char *vm_uuid);
  bool get_snapshot_moref_value(const char *vm_uuid, int snap_id, std::string &snap_moid);
  // Takes a snapshot without memory and gives its id and managed object id.
  bool create_snapshot(const char *vm_uuid, const char *sp_name, int &snap_id, std::string &snap_moid,
                       bool quiesced);
  // A snapshot that cannot be found counts as deleted. Its children stay.
  bool delete_snapshot(const char *vm_uuid, int snap_id);
  bool revert_snapshot(const char *vm_uuid, int snap_id);
  bool consolidate_vm_disks(std::string vm_moid);
  bool get_consolidation_needed(std::string vm_moid);
  bool remove_all_snapshots(std::string vm_moid);
  // Diagnostics, logged at LM_DEBUG.
  bool dump_snapshot_tree(const std::string &vm_moid);
  bool dump_snapshot_disk_chain(const std::string &vm_moid, const std::string &snap_moid);
  // changed block tracking (websvcs_cbt.cpp)
  bool is_cbt_enabled(const char *vm_uuid);
  // True when tracking is in the wanted state afterwards. Refused while the
  // machine has snapshots.
  bool enable_cbt(const char *vm_uuid);
  bool disable_cbt(const char *vm_uuid);
  // The areas of a disk, as the snapshot snap_id holds it, that changed since
  // change_id ("*": every allocated area), in bytes, in the server's order.
  bool query_disk_change_area(const char *vm_uuid, int snap_id, const char *change_id, uint64_t disk_size,
                              int disk_key, Blocks &cbt_infos);
  // Every allocated area of a disk as it is now, in bytes: asked without a
  // snapshot, which the server answers only while the machine is off and
  // tracks changes.
  bool query_allocated_areas(const char *vm_uuid, uint64_t disk_size, int disk_key, Blocks &areas);
  // machine configuration, disks, files (websvcs_config.cpp)
  // Fills what the configuration tells; fields whose source fails keep their value.
  bool get_vm_info(const char *vm_uuid, VM_Info &info);
  bool get_vm_host_version(const char *vm_uuid, VM_Version &version);
  bool get_host_info(const char *vm_uuid, std::string &uuid, std::string &name, std::string &moid);
  // The disks of the machine (snap_id 0) or of one of its snapshots, appended.
  bool get_disk_info(const char *vm_uuid, int snap_id, std::vector<VM_Disk_Info> &disks);
  // The disk at one controller slot; the last one when several claim it.
  bool get_disk_info_from_controller(const char *vm_uuid, int ctrl_key, int unit_num, std::string &disk_name,
                                     int &key);
  // Datastore paths ("[datastore] dir/file") of the machine's files.
  bool get_config_path(const char *vm_uuid, std::string &path);
  bool get_nvram_path(const char *vm_uuid, std::string &path);
  bool get_dataset_path(const char *vm_uuid, std::string &path);
  bool get_disk_desc_path(const char *vm_uuid, std::vector<std::string> &paths);
  // power, templates, removal (websvcs_power.cpp)
  // True when the machine is in the wanted state afterwards; off is a hard power-off.
  bool power_vm(std::string vm_moid, bool poweron);
  // Asks the guest to shut down; does not wait for it.
  bool shutdown_guest(std::string vm_moid);
  VM_STATE_TYPE get_vm_state(std::string vm_moid);
  bool mark_as_template(const char *vm_uuid);
  // Powers the machine off when needed, then destroys it.
  bool delete_vm(const std::string &vm_moid);
  // The machines directly in one folder, by name (a later one of a name wins).
  bool get_all_vms(const std::string &folder_moid, std::map<std::string, std::string> &vms);
  // devices, networks, CD-ROMs, custom fields (websvcs_devices.cpp)
  // Each appends, in device order, without clearing the list.
  bool get_all_devices(const char *vm_uuid, std::vector<VM_Device> &devices);
  bool get_controllers(const char *vm_uuid, std::vector<VM_Controller> &controllers);
  bool get_network_adapters(const char *vm_uuid, std::vector<VM_Network> &networks);
  bool get_switch_uuid(const std::string &switch_moid, std::string &uuid);
  bool get_cdrom_info(const char *vm_uuid, std::vector<VM_CDROM> &cdroms);
  bool get_custom_field(const std::string &vm_moid, std::vector<Custom_Field> &res);
  bool set_vm_custom_field(const std::string &vm_moid, const std::vector<Custom_Field> &custom_fields);
  // creation and registration (websvcs_provisioning.cpp)
  // Creates an empty machine with the controllers and network adapters given;
  // an empty info.resource_pool_moid is filled with the host's root pool.
  // extra_config: options the machine carries from its creation on.
  bool create_vm(VM_Info &info, const std::vector<VM_Controller> &controllers,
                 const std::vector<VM_Network> &networks, std::string &vm_uuid, std::string &instance_uuid,
                 std::string &vm_moid, const std::map<std::string, std::string> &extra_config = {});
  // path: "[datastore] dir/name.vmx". The new machine's ids go into info.
  bool register_vm(std::string path, VM_Info &info);
  // True when the pool is a vApp or lies inside one.
  bool is_in_vapp(const std::string &pool_moid);
  // A new disk file at the datastore path name, size bytes (whole KiB).
  bool add_disk(const char *vm_uuid, const char *datastore, const char *name, std::string disk_uuid,
                int ctrl_key, int unit_num, uint64_t size, DISK_DELTA_FLAG flag);
  bool add_existing_disk(std::string vm_moid, const char *datastore_moid, const char *name, int ctrl_key,
                         int unit_num);
  // ctrl_key 0 sends no controller key.
  bool remove_disk(const std::string &vm_moid, int key, int ctrl_key, bool delete_file);
  bool add_cdroms(const char *instance_uuid, const std::vector<VM_CDROM> &cd_roms);
  bool add_vm_extra_config(std::string vm_moid, std::string key, std::string value);
  // The value of one extra configuration option of each machine that has
  // it, in one request; machines without it get no entry.
  bool get_vms_extra_config(const std::vector<std::string> &vm_moids, const std::string &key,
                            std::map<std::string, std::string> &values);
  // Makes the host read the machine's configuration file again.
  bool reload(std::string vm_moid);
  // With poweroff, the machine is powered off first; it stays registered when that fails.
  bool unregister_vm(std::string vm_moid, bool poweroff);
  // NAS datastores and datastore search (websvcs_nas.cpp)
  bool add_nas_datastore(const std::string &host_moid, const NAS_Datastore &conf, std::string &datastore_moid);
  bool remove_datastore(std::string host_moid, std::string datastore_moid);
  // path: "[datastore]" or "[datastore] folder"; pattern: a file name pattern
  // of the datastore browser. results holds one {"file", "size", "type"} per
  // file found.
  bool search_datastore_files(std::string host_moid, std::string path, std::string pattern, bool query_folder,
                              bool absolute_path, bool recursion, json_spirit::Array &results);
  bool search_datastore(std::string host_moid, std::string path, std::string pattern, bool query_folder,
                        bool absolute_path, json_spirit::Array &results);
  bool search_datastore_sub_folders(std::string host_moid, std::string path, std::string pattern,
                                    bool query_folder, bool absolute_path, json_spirit::Array &results);
  // Appends the entries of a finished search task.
  bool get_search_result(ns1__ManagedObjectReference *task, bool absolute_path, json_spirit::Array &results);
  // guest files (websvcs_guest.cpp)
  // The guest account authenticates; its password is never logged.
  bool guest_create_directory(std::string vm_moid, std::string path, Guest_Authentication auth,
                              bool recursive);
  // Uploads a local regular file to remote_path inside the guest.
  bool guest_put_file(const std::string &vm_moid, const std::string &local_path,
                      const std::string &remote_path, Guest_Authentication auth, bool overwrite);
  // index and max_results are sent when given; remaining gets the number of
  // files not returned.
  bool guest_list_files(const std::string &vm_moid, Guest_Authentication auth, const std::string &query_path,
                        const int *index, const int *max_results, std::vector<Guest_File> &results,
                        const char *match_pattern = nullptr, int *remaining = nullptr);
  // extensions (websvcs_extensions.cpp)
  bool register_extension(std::string url, std::string company, std::string label, std::string summary,
                          std::string key, std::string version, std::string admin_email, bool shown_in_solution);
  bool unregister_extension(std::string key);
  // True when the call succeeded and answered an extension.
  bool find_extension(std::string key);

private:
  // Whether a failed operation may be sent again. A change is never sent twice
  // once its request reached the server: the server may have carried it out.
  enum Call_Kind
  {
    CALL_READ,
    CALL_CHANGE
  };

  bool logout();
  bool need_retry(int soap_error, const std::string &fault_str);
  bool setup_tls();
  std::string fault_text() const;
  // The fault of the last call of proxy on one line: gSOAP writes a fault's
  // string and detail on lines of their own, and a log line's first line is
  // what reaches the job's terminal as the reason.
  static std::string fault_text(VimBindingProxy &proxy);
  bool call_with_retry(const char *name, Call_Kind kind, const void *req,
                       const std::function<int()> &send);

  // ---- private members by concern (same order as the public ones) ----

  // Reading through the property collector (websvcs_properties.cpp).
  // One property spec of a filter: a type and the properties read from it.
  struct Property_Paths
  {
    std::string type;
    std::vector<std::string> paths;
  };
  // One filter to the property collector.
  bool retrieve_filter(ns1__PropertyFilterSpec *filter_spec, _ns1__RetrievePropertiesResponse &res);
  // The wanted properties of start itself when traversal_path is null, else
  // of the objects one traversal_type.traversal_path step away from it.
  bool retrieve_from_object(ns1__ManagedObjectReference *start, const char *traversal_type,
                            const char *traversal_path, const std::vector<Property_Paths> &wanted,
                            _ns1__RetrievePropertiesResponse &res);
  // The listing columns of one machine: identity, size, state, host, and
  // with details its guest and storage figures (websvcs_vms.cpp).
  static void add_vm_columns(json_spirit::Object &row, const VM_Listing_Properties &vm, bool details);
  // Large reads in pages (websvcs_pages.cpp): handle is called with the
  // objects of each page in turn. Only the first page stays in this object's
  // answers; the later ones are read in a context of their own and freed once
  // handled, so a listing of any size holds one page at a time.
  typedef std::function<void(std::vector<ns1__ObjectContent *> &)> Page_Handler;
  bool retrieve_pages(ns1__PropertyFilterSpec *filter_spec, const Page_Handler &handle);
  bool continue_pages(std::string token, const Page_Handler &handle);
  // The wanted properties of the objects in a container view, in pages.
  bool retrieve_view_pages(ns1__ManagedObjectReference *view, const char *type, const std::vector<std::string> &paths,
                           const Page_Handler &handle);
  // The properties of many objects, in pages; objects that no longer exist
  // are left out.
  bool retrieve_objects_pages(const std::vector<ns1__ManagedObjectReference *> &morefs,
                              const std::vector<std::string> &paths, const Page_Handler &handle);
  // One row for each machine of arr that has a configuration, in moid order:
  // its "moid", then what fill adds. failure is logged when the read fails.
  typedef std::function<void(const VM_Listing_Properties &, json_spirit::Object &)> VM_Row_Filler;
  bool get_vm_rows(const json_spirit::Array &arr, const std::vector<std::string> &paths, const char *failure,
                   const VM_Row_Filler &fill, json_spirit::Array &res);
  // Listing rows (websvcs_views.cpp): one row of type, moid and name for each
  // object whose name matches needle; fill adds the object's other properties.
  static void append_named_rows(
    const std::vector<ns1__ObjectContent *> &contents, const char *type, const char *needle,
    const std::function<void(const ns1__DynamicProperty &, json_spirit::Object &)> &fill, json_spirit::Array &rows);

  // Creation and registration (websvcs_provisioning.cpp).
  // ReconfigVM_Task with spec, then the wait.
  bool reconfig_vm_and_wait(ns1__ManagedObjectReference *vm_moref, ns1__VirtualMachineConfigSpec *spec);
  bool reconfig_vm_and_wait(const std::string &vm_moid, ns1__VirtualMachineConfigSpec *spec);

  // NAS datastores and datastore search (websvcs_nas.cpp).
  // The host's datastore system, from its configuration manager.
  bool get_datastore_system(const std::string &host_moid, ns1__ManagedObjectReference *&datastore_system);
  bool search_datastore_i(const std::string &host_moid, const std::string &path, const std::string &pattern,
                          bool query_folder, bool absolute_path, bool sub_folders, json_spirit::Array &results);

  // Guest files (websvcs_guest.cpp).
  bool get_guest_file_manager(ns1__ManagedObjectReference *&file_manager);

  // Snapshots (websvcs_snapshots.cpp).
  bool traverse_snapshots(std::vector<ns1__VirtualMachineSnapshotTree *> &roots, const snapshot_visitor &visitor,
                          uint32_t level);
  // How a walk of a machine's snapshots ended: walked (also without any
  // snapshot), the server answered that no machine has the uuid, or a call
  // failed, so nothing is known of the snapshots.
  enum Snapshot_Walk
  {
    WALK_DONE,
    WALK_NO_MACHINE,
    WALK_FAILED
  };
  Snapshot_Walk walk_snapshots(const char *vm_uuid, const snapshot_visitor &visitor);
  bool visit_snapshots(const char *vm_uuid, const snapshot_visitor &visitor);
  // get_snapshot_moref, telling why a snapshot was not found.
  Snapshot_Walk find_snapshot_moref(const char *vm_uuid, int snap_id, ns1__ManagedObjectReference *&moref,
                                    bool &found);
  bool get_snapshot_id(const char *vm_uuid, const char *sp_name, int &snap_id, std::string &snap_moid);
  bool get_snapshot_moref(const char *vm_uuid, int snap_id, ns1__ManagedObjectReference *&moref);
  // The managed object reference a finished task gave as its result; null
  // when it gave none.
  ns1__ManagedObjectReference *get_task_result_moref(ns1__ManagedObjectReference *task_moref);

  // Changed block tracking (websvcs_cbt.cpp).
  bool config_cbt(ns1__ManagedObjectReference *vm_moref, bool action);
  bool is_cbt_enabled(ns1__ManagedObjectReference *vm_moref, bool &enabled);
  bool switch_cbt(const char *vm_uuid, bool enable);
  bool query_disk_change_area(ns1__ManagedObjectReference *sp_moref, ns1__ManagedObjectReference *vm_moref,
                              uint64_t disk_size, int disk_key, const char *change_id, Blocks &cbt_infos);
  // The pages of one QueryChangedDiskAreas question; sp_moref may be null
  // (the disk as it is now).
  bool page_disk_change_area(ns1__ManagedObjectReference *sp_moref, ns1__ManagedObjectReference *vm_moref,
                             uint64_t disk_size, int disk_key, const char *change_id, Blocks &cbt_infos);

  // Machine configuration, disks, files (websvcs_config.cpp).
  bool get_config_info(const char *vm_uuid, ns1__VirtualMachineConfigInfo *&config);
  bool get_vm_folder(ns1__ManagedObjectReference *moref, std::string &folder);
  // The pool's name and the host's name, version and uuid for get_vm_info,
  // in one request; fields that cannot be read keep their value.
  void read_pool_and_host(ns1__ManagedObjectReference *pool, ns1__ManagedObjectReference *host, VM_Info &info);
  // The summary of the host that runs the machine.
  bool get_vm_host_summary(ns1__ManagedObjectReference *vm_moref, ns1__HostListSummary *&summary);
  bool get_disk_info(ns1__ManagedObjectReference *moref, std::vector<VM_Disk_Info> &disks);
  bool get_disk_info(ns1__VirtualMachineConfigInfo *config, std::vector<VM_Disk_Info> &disks);
  bool get_file_layout(const char *vm_uuid, const char *kind, std::vector<std::string> &paths);
  bool get_file_layout(const char *vm_uuid, const char *kind, std::string &path);
  static DISK_MODE get_disk_mode(const std::string &mode);

  // Power, templates, removal (websvcs_power.cpp).
  bool power_vm(ns1__ManagedObjectReference *vm_moref, bool poweron);
  bool get_vm_uuids_from_task(ns1__ManagedObjectReference *task_moref, std::string &vm_uuid,
                              std::string &instance_uuid, std::string &vm_moid);

  // Devices, networks, CD-ROMs, custom fields (websvcs_devices.cpp).
  bool get_port_group_name(const std::string &port_key, const std::string &switch_uuid, std::string &port_name);
  // The configuration's devices, for the device readers; false without hardware.
  bool get_devices(const char *vm_uuid, std::vector<ns1__VirtualDevice *> *&devices);

  // Machine look-up (websvcs_vms.cpp): get_vm_moref and find_template_by_uuid,
  // with call_failed set when a call failed, so that "not found" is only
  // what the server answered.
  bool find_vm_moref(const char *uuid, ns1__ManagedObjectReference *&moref, int *count, bool logging,
                     bool &call_failed);
  bool scan_templates(const char *uuid, ns1__ManagedObjectReference *&moref, bool &call_failed);

  // Task waiting.
  // How a task ended, as its updates tell: vSphere may also report the task
  // (or its state) gone, which tells nothing of what the task did.
  enum Task_Outcome
  {
    TASK_SUCCEEDED,
    TASK_FAILED,
    TASK_GONE
  };
  // Tells whether what a task was for is done (the snapshot is gone, the
  // machine destroyed); asked only when the task is gone before its outcome
  // was read.
  typedef std::function<bool()> Outcome_Check;
  // Without a check, a task that is gone counts as failed.
  bool wait_for_task(ns1__ManagedObjectReference *task_moref, const Outcome_Check &outcome_done = Outcome_Check());
  bool check_filter_set(ns1__ManagedObjectReference *task_moref,
                        std::vector<ns1__PropertyFilterUpdate *> &filter_set, Task_Outcome &outcome);
  bool check_object_set(ns1__ManagedObjectReference *task_moref,
                        std::vector<ns1__ObjectUpdate *> &object_set, Task_Outcome &outcome);
  bool task_gone(ns1__ManagedObjectReference *task_moref, const Outcome_Check &outcome_done);
  // Whether the machine no longer exists; false also when that cannot be read.
  bool vm_destroyed(ns1__ManagedObjectReference *vm_moref);
  void log_task_failure(ns1__ManagedObjectReference *task_moref);

  // Property retrieval.
  bool get_dynamic_property(ns1__ManagedObjectReference *moref, const char *property_name,
                            ns1__DynamicProperty &val, std::string *type = nullptr);
  // Like the above, but tells a failed call (false) from an answer without
  // the property (true, present false).
  bool read_property(ns1__ManagedObjectReference *moref, const char *property_name,
                     ns1__DynamicProperty &val, bool &present, std::string *type = nullptr);
  // Many objects: one request, one entry per object that answered (stale
  // objects are reported missing by the server and get none). The maps are
  // not cleared first.
  bool get_dynamic_property(const std::vector<ns1__ManagedObjectReference *> &morefs,
                            const char *property_name,
                            std::map<std::string, ns1__DynamicProperty *> &result);
  bool get_dynamic_property(const std::vector<ns1__ManagedObjectReference *> &morefs,
                            const std::vector<std::string> &properties_name,
                            std::map<std::string, std::vector<ns1__DynamicProperty *>> &result);
  // The given listing paths of one machine, in one request.
  bool read_vm_properties(ns1__ManagedObjectReference *moref, const std::vector<std::string> &paths,
                          VM_Listing_Properties &vm);
  bool get_vm_uuids(ns1__ManagedObjectReference *moref, std::string &uuid, std::string &instance_uuid);
  VM_STATE_TYPE get_vm_state(ns1__ManagedObjectReference *moref);
  static VM_STATE_TYPE get_vm_state(const ns1__VirtualMachineRuntimeInfo *runtime_info);
  static HOST_STATE_TYPE get_host_state(const ns1__HostRuntimeInfo *runtime_info);
  bool get_vm_host_name(ns1__ManagedObjectReference *moref, std::string &host_name, std::string &host_moid);
  // Capacity of the machine's flat and RDM disks, bytes.
  static uint64_t calc_disks_size(const ns1__VirtualMachineConfigInfo *configuration);
  // Container views (websvcs_views.cpp): each view made for a listing is
  // destroyed once the listing has been read.
  ns1__ManagedObjectReference *make_container_view(ns1__ManagedObjectReference *container,
                                                   const char *type);
  void destroy_container_view(ns1__ManagedObjectReference *view);
  bool retrieve_view_properties(ns1__ManagedObjectReference *view, const char *type,
                                const std::vector<std::string> &paths,
                                _ns1__RetrievePropertiesResponse &res);
  bool destroy_view(ns1__DestroyViewRequestType *req, _ns1__DestroyViewResponse &res);

  // Inventory tree: the answer's objects as children of parent.
  void get_object_info(std::vector<ns1__ObjectContent *> &obj_contents, VM_Managed_Entity &parent,
                       const char *child_type);

  // The call wrappers: each sends one operation under the policy of
  // call_with_retry.
  bool retrieve_service_content(ns1__RetrieveServiceContentRequestType *req,
                                _ns1__RetrieveServiceContentResponse &res);
  bool login(ns1__LoginRequestType *req, _ns1__LoginResponse &res);
  bool retrieve_properties(ns1__RetrievePropertiesRequestType *req,
                           _ns1__RetrievePropertiesResponse &res);
  bool retrieve_properties_ex(ns1__RetrievePropertiesExRequestType *req, _ns1__RetrievePropertiesExResponse &res);
  bool find_all_by_uuid(ns1__FindAllByUuidRequestType *req, _ns1__FindAllByUuidResponse &res);
  bool wait_for_updates_ex(ns1__WaitForUpdatesExRequestType *req,
                           _ns1__WaitForUpdatesExResponse &res);
  bool query_disk_change_area(ns1__QueryChangedDiskAreasRequestType *req,
                              _ns1__QueryChangedDiskAreasResponse &res);
  bool query_config_target(ns1__QueryConfigTargetRequestType *req,
                           _ns1__QueryConfigTargetResponse &res);
  bool create_filter(ns1__CreateFilterRequestType *req, _ns1__CreateFilterResponse &res);
  bool reconfig_vm_task(ns1__ReconfigVMRequestType *req, _ns1__ReconfigVM_USCORETaskResponse &res);
  bool create_snapshot_task(ns1__CreateSnapshotRequestType *req,
                            _ns1__CreateSnapshot_USCORETaskResponse &res);
  bool remove_snapshot_task(ns1__RemoveSnapshotRequestType *req,
                            _ns1__RemoveSnapshot_USCORETaskResponse &res);
  bool set_customfield_value(ns1__SetFieldRequestType *req, _ns1__SetFieldResponse &res);
  bool revert_to_snapshot_task(ns1__RevertToSnapshotRequestType *req,
                               _ns1__RevertToSnapshot_USCORETaskResponse &res);
  bool consolidate_vm_disks_task(ns1__ConsolidateVMDisksRequestType *req,
                                 _ns1__ConsolidateVMDisks_USCORETaskResponse &res);
  bool poweron_vm_task(ns1__PowerOnVMRequestType *req, _ns1__PowerOnVM_USCORETaskResponse &res);
  bool poweroff_vm_task(ns1__PowerOffVMRequestType *req, _ns1__PowerOffVM_USCORETaskResponse &res);
  bool shutdown_guest(ns1__ShutdownGuestRequestType *req, _ns1__ShutdownGuestResponse &res);
  bool create_container_view(ns1__CreateContainerViewRequestType *req,
                             _ns1__CreateContainerViewResponse &res);
  bool create_vm_task(ns1__CreateVMRequestType *req, _ns1__CreateVM_USCORETaskResponse &res);
  bool create_child_vm_task(ns1__CreateChildVMRequestType *req,
                            _ns1__CreateChildVM_USCORETaskResponse &res);
  bool delete_vm_task(ns1__DestroyRequestType *req, _ns1__Destroy_USCORETaskResponse &res);
  bool mark_as_template(ns1__MarkAsTemplateRequestType *req, _ns1__MarkAsTemplateResponse &res);
  bool create_nas_datastore(ns1__CreateNasDatastoreRequestType *req,
                            _ns1__CreateNasDatastoreResponse &res);
  bool remove_datastore(ns1__RemoveDatastoreRequestType *req, _ns1__RemoveDatastoreResponse &res);
  bool unregister_vm(ns1__UnregisterVMRequestType *req, _ns1__UnregisterVMResponse &res);
  bool make_directory_in_guest(ns1__MakeDirectoryInGuestRequestType *req,
                               _ns1__MakeDirectoryInGuestResponse &res);
  bool initiate_file_transfer_to_guest(ns1__InitiateFileTransferToGuestRequestType *req,
                                       _ns1__InitiateFileTransferToGuestResponse &res);
  bool list_files_in_guest(ns1__ListFilesInGuestRequestType *req,
                           _ns1__ListFilesInGuestResponse &res);
  bool remove_all_snapshots_task(ns1__RemoveAllSnapshotsRequestType *req,
                                 _ns1__RemoveAllSnapshots_USCORETaskResponse &res);
  bool search_datastore_sub_folders(ns1__SearchDatastoreSubFoldersRequestType *req,
                                    _ns1__SearchDatastoreSubFolders_USCORETaskResponse &res);
  bool search_datastore(ns1__SearchDatastoreRequestType *req,
                        _ns1__SearchDatastore_USCORETaskResponse &res);
  bool register_vm_task(ns1__RegisterVMRequestType *req, _ns1__RegisterVM_USCORETaskResponse &res);
  bool register_child_vm_task(ns1__RegisterChildVMRequestType *req,
                              _ns1__RegisterChildVM_USCORETaskResponse &res);
  bool reload(ns1__ReloadRequestType *req, _ns1__ReloadResponse &res);
  bool get_resource_usage(ns1__GetResourceUsageRequestType *req,
                          _ns1__GetResourceUsageResponse &res);
  bool register_extension(ns1__RegisterExtensionRequestType *req,
                          _ns1__RegisterExtensionResponse &res);
  bool unregister_extension(ns1__UnregisterExtensionRequestType *req,
                            _ns1__UnregisterExtensionResponse &res);
  bool find_extension(ns1__FindExtensionRequestType *req, _ns1__FindExtensionResponse &res);

  // The SOAP send hook: records that a request left for the server.
  static int send_and_mark(struct soap *soap, const char *data, size_t length);
  // The SOAP connect hook: a new connection resumes the TLS session of the
  // last one that answered.
  static SOAP_SOCKET open_resuming(struct soap *soap, const char *endpoint, const char *host, int port);
  void keep_tls_session();
  void forget_tls_session();

  std::unique_ptr<VimBindingProxy> vim_;
  ns1__ServiceContent *service_content_ = nullptr;
  std::string soap_endpoint_;
  std::string host_;
  VMware_Login login_info_;
  bool inited_ = false;
  // Counts the logins of this object. Server-side objects of a session (a
  // task's property filter) die with it: a change tells their users to make
  // them again.
  unsigned session_generation_ = 0;
  // Objects per page of a paged read: a page of machines with the listing's
  // paths is a few megabytes at most, whatever the inventory's size.
  int page_objects_ = 500;

  // Retry state of the call in progress.
  int call_depth_ = 0;
  bool relogin_spent_ = false;
  bool in_login_ = false;
  bool request_sent_ = false;
  int (*raw_send_)(struct soap *, const char *, size_t) = nullptr;
  SOAP_SOCKET (*raw_open_)(struct soap *, const char *, const char *, int) = nullptr;
  // The TLS session of the last connection that answered, and its endpoint.
  SSL_SESSION *tls_session_ = nullptr;
  std::string tls_session_host_;
  int tls_session_port_ = 0;

  friend class WebService_Util_Test_Access;
};

#endif
