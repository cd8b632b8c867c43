/*
 * Brings a virtual machine up straight from a backup copy: the copy's filesystem is mounted and
 * exported over NFS by the storage server, added to an ESXi host as a datastore, and the machine
 * found there is registered. mount() queues the request with the task manager, which later calls
 * execute(). That builds a Mount_Run, which holds the state of one mount, and calls its prepare()
 * and run(). After each stage run() saves a catalog record of how far it got. If run() does not
 * succeed, clean_up() undoes the stages in reverse and deletes the record or marks it "error".
 */
#include "vmware/websvcs_agent/vmware_mount_task_handler.h"

#include "vmware/common/aside_vm.h"
#include "vmware/common/utils.h"
#include "vmware/common/vmx_manager.h"
#include "vmware/common/websvcs_utils.h"
#include "vmware/websvcs_agent/instant_recovery_catalog.h"
#include "vmware/websvcs_agent/instant_recovery_claims.h"

#include "catalog/catalog_records.h"
#include "identity/host_manager.h"
#include "json_spirit/extract.h"
#include "models/task_manager/task_manager.h"
#include "runtime/uuid_string.h"
#include "storage/cdm.h"
#include "storage/scsi_target_manager.h"
#include "utils/pool/nfs_operator.h"
#include "zolm/http_query_string_builder.h"
#include "zolm/smart_ptr_macros.h"
#include "zolm/time_helper.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_unistd.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <vector>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using namespace instant_recovery;

// Pause in seconds between two looks at the datastore, shared by find_vmx and wait_vmx_synced.
// With 10 tries, 2 seconds makes each of them give up after about 20 seconds plus the time of the
// searches.
unsigned int VMware_Mount_Task_Handler::search_interval_seconds = 2;

namespace
{
  const char TASK_TYPE[] = "vmware mount task";
  const char COPIES_PATH[] = "/q4/r/v2/cdm/copies";
  const int SEARCH_TRIES = 10;

  // The entries are matched to the fields of Aside_VM::Texts by position alone, so their order
  // must follow that struct; the trailing comments name the fields.
  const Aside_VM::Texts ASIDE_TEXTS = {
    "Failed to find the configuration file of existing VM %C.\n",  // not_found
    nullptr,  // setting_aside
    "Unregistering existing VM %C ...\n",  // unregistering
    "Failed to unregister existing VM %C.\n",  // unregister_failed
    "Unregistered VM %C.\n",  // unregistered
    "Deleting VM %C\n",  // deleting
    "Deleted VM %C.\n",  // deleted
    false,  // deleting_shows_passing
    "Failed to delete existing VM %C.\n",  // delete_failed
    "Failed to register existing VM %C again from %C.\n",  // register_failed
    nullptr,  // registered_again
  };

  // Gives eight digits, an underscore and six digits, 15 characters in all. Two calls within the
  // same second give the same text.
  std::string now_text()
  {
    return POSIX_Time_Format<16, true>(time(nullptr), "%Y%m%d_%H%M%S").c_str();
  }

  // The copy record by its uuid.
  bool get_catalog(const std::string &copy_uuid, Object &copy)
  {
    Value row;
    std::string query;
    HTTP_Query_String_Builder_T<std::back_insert_iterator<std::string>>(std::back_inserter(query), false)(
      "uuid", copy_uuid.c_str(), true, true, nullptr);
    if (!read_first_catalog(std::string(COPIES_PATH) + "?" + query, row, -1, -1))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get copies info\n")));
      return false;
    }
    // get_obj throws on a value that is not an object, so the type is tested first and the
    // mismatch becomes an ordinary failure.
    if (row.type() != json_spirit::obj_type)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get copies info: %C\n"), "the row is not an object"));
      return false;
    }
    copy = row.get_obj();
    return true;
  }

  // The task's "data" object, unpacked. The keys read by load() are required, and a missing one
  // ends execute() before anything is claimed or mounted.
  struct Mount_Params
  {
    std::string copy_uuid, host_uuid, host_moid, host_name, resource_pool_moid, vm_folder_moid, target_vm_name;
    bool redirect_snapshot = false, start_vm = false, use_nfs4 = false;
    std::string proxy_uuid, uid, resource_uuid, duplicate_vm, datastore_name, datastore_moid;

    void load(const Object &data)
    {
      json_spirit::extract_or_throw(data)("copy_uuid", copy_uuid)("host_uuid", host_uuid)("host_moid", host_moid)(
        "host_name", host_name)("resource_pool_moid", resource_pool_moid)("vm_folder_moid", vm_folder_moid)(
        "target_vm_name", target_vm_name)("redirect_snapshot", redirect_snapshot)("start_vm", start_vm)(
        "use_nfs4", use_nfs4)("proxy_uuid", proxy_uuid)("uid", uid)("resource_uuid", resource_uuid)(
        "duplicate_vm", duplicate_vm);
      // These two keys are needed only when snapshots are redirected. They name the datastore that
      // is to hold the snapshots, not the NFS datastore the mount adds; the moid of that one is
      // Mount_Run::datastore_moid.
      if (redirect_snapshot)
        json_spirit::extract_or_throw(data)("datastore_name", datastore_name)("datastore_moid", datastore_moid);
    }
  };

  // One mount: its working set, its steps and its undo.
  class Mount_Run
  {
  public:
    Mount_Params params;
    Object copy;
    std::string pool_uuid, filesystem, snapshot_uuid;
    VMware_Login login;
    WebService_Util soap;
    URI pool_uri;
    std::unique_ptr<SCSI_Target_Manager> pool;
    std::unique_ptr<NFS_Operator> nfs;
    NFS_Operator::Record export_record;
    // Empty until the call that creates the matching thing fills them in. clean_up tests them for
    // emptiness to decide what there is to remove, so they must not be set ahead of those calls.
    std::string stage_uuid, exportation_uuid, datastore_moid, mount_dir;
    NAS_Datastore datastore;
    VM_Info vm_info;
    // The last stage that was completed. run() moves it forward directly after a stage succeeds,
    // clean_up() picks its entry point from it, and write_record() stores it as "mount_state".
    State state = STATE_INIT;
    // Zero means that no record has been created yet; the first write_record fills it in.
    uint64_t catalog_id = 0;
    Object record;
    // A machine of the target name set aside by "overwrite": deleted only
    // once the new machine is up, registered again if the mount fails.
    Aside_VM replaced{ASIDE_TEXTS};
    // Kept until the undo is done, so no unmount of this process takes the
    // record apart under it.
    Instant_Recovery_Claims::Claim record_claim;

    bool prepare();
    bool run();
    void clean_up();

  private:
    bool write_record();
    bool update_record();
    bool find_vmx(std::string &vmx_path);
    bool handle_duplicate();
    // edited: whether the .vmx had to be changed (then it is uploaded).
    bool mend_vmx(bool &edited);
    bool edit_vmx(const std::vector<std::string> &old_dirs);
    bool wait_vmx_synced(const std::string &vmx_path);
  };

  // Collects the copy's location, the vSphere session and the two storage clients that run() works
  // with. execute() sets up the undo only after this has returned true, so a step that leaves
  // something behind on the storage server or on ESXi belongs in run().
  bool Mount_Run::prepare()
  {
    try
    {
      json_spirit::extract_or_throw(copy)("pool_uuid", pool_uuid)("filesystem", filesystem)("snapshot_uuid",
                                                                                               snapshot_uuid);
    }
    catch (const std::exception &e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get mount info, %C\n"), e.what()));
      return false;
    }
    login = VMware_Login();
    if (!get_host_info(params.host_uuid, login))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get login info of host %C.\n"), params.host_uuid.c_str()));
      return false;
    }
    if (!soap.login(login))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to login vSphere.\n")));
      return false;
    }
    if (!get_pool_info(pool_uuid, pool_uri))
      return false;
    std::string const access_key = Host_Manager::instance()->access_key();
    pool.reset(new (std::nothrow) SCSI_Target_Manager(pool_uri.host(), pool_uri.port(), pool_uri.ssl(), access_key,
                                                      pool_uuid, nullptr));
    nfs.reset(new (std::nothrow) NFS_Operator(pool_uri.host(), pool_uri.port(), pool_uri.ssl(), access_key, -1, -1));
    // Both allocations are checked together; run() and clean_up() use the two pointers without
    // testing them again.
    if (!pool || !nfs)
    {
      errno = ENOMEM;
      return false;
    }
    return true;
  }

  // The record as the mount has got so far; written before the first step.
  bool Mount_Run::write_record()
  {
    // Each write rebuilds the record from the copy's own record, so fields not set below are
    // carried over from the copy. The "id" is dropped because it belongs to the copy's row, while
    // this record is addressed by catalog_id.
    record = copy;
    record.erase("id");
    record["uuid"] = Value(exportation_uuid);
    record["user_uuid"] = Value(params.uid);
    const std::string *job = json_spirit::object_get_str(copy, "job_uuid");
    // For a copy without a job_uuid the exportation's uuid takes its place. That is still empty on
    // the first writes and appears once the exportation has been created.
    record["definition_uuid"] = Value(job != nullptr ? *job : exportation_uuid);
    record["host_uuid"] = Value(params.host_uuid);
    record["proxy_uuid"] = Value(params.proxy_uuid);
    record["resource_uuid"] = Value(params.resource_uuid);
    // Before run() has chosen a name vm_info.vm_name is empty and the requested name is recorded.
    // Later the actual name wins, for example "web_" plus a time stamp when "web" was taken.
    record["instance"] = Value(vm_info.vm_name.empty() ? params.target_vm_name : vm_info.vm_name);
    record["pool_uuid"] = Value(pool_uuid);
    record["snapshot_uuid"] = Value(snapshot_uuid);
    record["stage_uuid"] = Value(stage_uuid);
    record["mount_dir"] = Value(mount_dir);
    Object attrs;
    attrs["esxi_name"] = Value(vm_info.host_name.empty() ? params.host_name : vm_info.host_name);
    attrs["esxi_moid"] = Value(params.host_moid);
    attrs["datastore_moid"] = Value(datastore_moid);
    attrs["instance_uuid"] = Value(vm_info.instance_uuid);
    attrs["filesystem_name"] = Value(filesystem);
    // Tells a later unmount how far the mount got. It is derived from state, so state has to be up
    // to date before this method is called.
    attrs["mount_state"] = Value(unmount_state_of(state));
    record["extended_attrs"] = Value(attrs);
    // The first call creates the record in state "mounting" and receives its id; later calls find
    // a nonzero id and update the same record.
    if (catalog_id == 0)
    {
      record["state"] = Value("mounting");
      return write_catalog_record(record, -1, catalog_id);
    }
    return update_catalog_record(catalog_id, record);
  }

  // Saves progress between stages. run() treats a failure here as a failure of the mount, so it
  // does not go on creating things that the record knows nothing about.
  bool Mount_Run::update_record()
  {
    if (write_record())
      return true;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to record the mount's progress.\n")));
    return false;
  }

  // Looks for the machine's configuration file on the datastore just added. An empty result is
  // tried again, since the files may take a while to show up, but a search that fails ends the
  // wait at once. When several files are found, the first one is used.
  bool Mount_Run::find_vmx(std::string &vmx_path)
  {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Searching VM configuration file on datastore %C ...\n"),
               datastore.datastore_name.c_str()));
    std::string const root = "[" + datastore.datastore_name + "]";
    Array files;
    for (int i = 0; i < SEARCH_TRIES; ++i)
    {
      if (!soap.search_datastore_files(params.host_moid, root, "*.vmx", false, true, true, files))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to search vmx file on datastore.\n")));
        return false;
      }
      if (!files.empty())
        break;
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to find *.vmx file on datastore %C.\n"), datastore.datastore_name.c_str()));
      ACE_OS::sleep(VMware_Mount_Task_Handler::search_interval_seconds);
    }
    if (files.empty())
      return false;
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Found %d VM configuration file(s).\n"), static_cast<int>(files.size())));
    const std::string *file =
      files.front().type() == json_spirit::obj_type ? json_spirit::object_get_str(files.front().get_obj(), "file")
                                                     : nullptr;
    if (file == nullptr || file->empty())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get vmx file path from datastore.\n")));
      return false;
    }
    vmx_path = *file;
    return true;
  }

  // A machine of the target name in the folder. Only an explicit choice
  // touches it: "overwrite" sets it aside and deletes it once the new one is
  // up; a missing or unknown choice fails the mount.
  bool Mount_Run::handle_duplicate()
  {
    // For a resource pool inside a vApp the folder is not searched, and duplicate_vm has no
    // effect.
    if (soap.is_in_vapp(params.resource_pool_moid))
      return true;
    std::map<std::string, std::string> vms;
    if (!soap.get_all_vms(params.vm_folder_moid, vms))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VMs from folder %C\n"), params.vm_folder_moid.c_str()));
      return false;
    }
    // Names are compared exactly, including case; without a match duplicate_vm is not looked at.
    auto existing = vms.find(vm_info.vm_name);
    if (existing == vms.end())
      return true;
    std::string const &choice = params.duplicate_vm;
    if (choice == "timestamp")
    {
      vm_info.vm_name += "_" + now_text();
      return true;
    }
    // This path does not go through replaced, so a mount that fails later does not register the
    // old machine again. With "overwrite" the old machine stays in the care of replaced until
    // put_back or discard.
    if (choice == "unregister")
      return Aside_VM::unregister(soap, existing->second, vm_info.vm_name, ASIDE_TEXTS);
    if (choice == "overwrite")
      return replaced.set_aside(soap, existing->second, vm_info.vm_name);
    if (choice == "ignore")
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to mount VM %C, already exists.\n"), vm_info.vm_name.c_str()));
    else
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to mount VM %C, it exists and duplicate_vm '%C' names no way to handle it.\n"),
                 vm_info.vm_name.c_str(), choice.c_str()));
    return false;
  }

  // Finds out whether the registered machine's configuration has to change, and changes it if so.
  // It needs the instance uuid and therefore runs after register_vm. With no stale disk path and
  // no snapshot redirection it returns true without opening the file.
  bool Mount_Run::mend_vmx(bool &edited)
  {
    std::vector<VM_Disk_Info> disks;
    if (!soap.get_vm_info(vm_info.instance_uuid.c_str(), vm_info))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM info.\n")));
      return false;
    }
    if (!soap.get_disk_info(vm_info.instance_uuid.c_str(), 0, disks))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM disk info.\n")));
      return false;
    }
    // Disks that still name the datastore the machine lived on before.
    std::vector<std::string> old_dirs;
    for (const VM_Disk_Info &disk : disks)
    {
      // A disk name that starts with "[]" has no datastore name between its brackets, as in "[]
      // /vmfs/volumes/old/web/web.vmdk". Disks with a named datastore are skipped.
      if (disk.disk_name.compare(0, 2, "[]") != 0)
        continue;
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Detected invalid VMDK disk name: %C\n"), disk.disk_name.c_str()));
      std::string const dir = get_datastore_path(get_disk_path(disk.disk_name));
      // Several disks often share one directory, and one replacement covers them all: three disks
      // in two directories give two entries.
      if (!dir.empty() && std::find(old_dirs.begin(), old_dirs.end(), dir) == old_dirs.end())
        old_dirs.push_back(dir);
    }
    edited = !old_dirs.empty() || params.redirect_snapshot;
    return !edited || edit_vmx(old_dirs);
  }

  // Makes all the changes on one open VMX_Manager and saves once at the end, so a failure halfway
  // returns before anything is saved. Old directories are pointed at the datastore this run added,
  // and snapshots at the one named in the params.
  bool Mount_Run::edit_vmx(const std::vector<std::string> &old_dirs)
  {
    VMX_Manager vmx;
    if (!vmx.open(login, vm_info.instance_uuid))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open VMX Manager.\n")));
      return false;
    }
    for (const std::string &dir : old_dirs)
      if (!vmx.replace_datastore_path(login, datastore_moid, dir))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to replace datastore path.\n")));
        return false;
      }
    if (params.redirect_snapshot)
    {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Redirecting VM snapshot to datastore %C ...\n"), params.datastore_name.c_str()));
      if (!vmx.redirect_snapshot(login, params.datastore_moid))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to redirect snapshot datastore.\n")));
        return false;
      }
    }
    if (!vmx.save())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to upload VMX file to VMware.\n")));
      return false;
    }
    return true;
  }

  // Waits until the datastore lists the edited file with a size above zero, so that run() does not
  // have the machine reloaded from a file that is still empty. A missing entry or a size of 0 is
  // tried again; a failed search is not.
  bool Mount_Run::wait_vmx_synced(const std::string &vmx_path)
  {
    std::string const root = "[" + datastore.datastore_name + "]";
    // Keeps what follows the last slash, space or bracket: "[store] web/web.vmx" gives "web.vmx".
    // Without any of them find_last_of returns npos, npos + 1 wraps to 0 and the whole string is
    // kept.
    std::string const name = vmx_path.substr(vmx_path.find_last_of("/ ]") + 1);
    for (int i = 0; i < SEARCH_TRIES; ++i)
    {
      Array files;
      if (!soap.search_datastore_files(params.host_moid, root, name, false, true, true, files))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to search vmx file on datastore.\n")));
        return false;
      }
      const Value *size = !files.empty() && files.front().type() == json_spirit::obj_type
                            ? json_spirit::object_get_value(files.front().get_obj(), "size")
                            : nullptr;
      if (size != nullptr && size->type() == json_spirit::int_type && size->get_int64() > 0)
      {
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("VMX file has been synced to datastore, size %Q.\n"),
                   static_cast<uint64_t>(size->get_int64())));
        return true;
      }
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Waiting for VMX file to be synced to datastore.\n")));
      ACE_OS::sleep(VMware_Mount_Task_Handler::search_interval_seconds);
    }
    ACE_ERROR((LM_ERROR, ACE_TEXT("The size of the VMX file on the datastore is '0'.\n")));
    return false;
  }

  // Carries out the stages in order and returns false at the first one that fails, without undoing
  // anything itself; execute() calls clean_up() for that. A new stage that creates something needs
  // its undo there, and a field or state that shows it was reached.
  bool Mount_Run::run()
  {
    if (!write_record())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write the instant recovery catalog.\n")));
      return false;
    }
    // The claim's key is made from the record's id, which exists only once the first write has
    // succeeded.
    record_claim = Instant_Recovery_Claims::Claim(Instant_Recovery_Claims::record_key(catalog_id));

    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Mounting filesystem %C on storage server ...\n"), filesystem.c_str()));
    if (!pool->mount_filesystem(filesystem, mount_dir))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to mount filesystem %C.\n"), filesystem.c_str()));
      return false;
    }
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Mounted filesystem on %C\n"), mount_dir.c_str()));
    // Set before the record is saved: if saving fails, clean_up() still starts from the stage that
    // was really reached. The later stages keep the same order.
    state = STATE_MOUNTED_FS;
    if (!update_record())
      return false;

    // Only the ESXi host that mounts the datastore may reach the export;
    // root is not squashed because ESXi writes the machine's files as root.
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Exporting filesystem on storage server ...\n")));
    export_record.path = mount_dir;
    export_record.nfsv3 = !params.use_nfs4;
    export_record.clients = {params.host_name};
    if (!nfs->export_record(export_record, stage_uuid, 10))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to export directory %C.\n"), mount_dir.c_str()));
      return false;
    }
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Exported filesystem on storage server, uuid %C\n"), stage_uuid.c_str()));
    state = STATE_EXPORTED_FS;
    if (!update_record())
      return false;

    // The state stays at STATE_EXPORTED_FS here. clean_up() recognises the exportation by its uuid
    // no longer being empty, and the update below puts that uuid into the record.
    if (!cdm_create_exportation(params.copy_uuid, exportation_uuid))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create exportation for copy %C.\n"), params.copy_uuid.c_str()));
      return false;
    }
    if (!update_record())
      return false;
    cdm_notify_exportation_state(exportation_uuid, "", "mount", "mounting");

    // Host, path and NFS version repeat what was exported above. They have to agree with
    // export_record, or ESXi would ask for something the storage server does not offer.
    datastore.host = pool_uri.host();
    datastore.mountpoint = mount_dir;
    datastore.nfsv3 = !params.use_nfs4;
    datastore.readonly = false;
    // The datastore is named after the part of the last directory before its first underscore,
    // plus a time stamp: "/mnt/pool1_copy7" gives "pool1_" and the stamp. A directory name without
    // an underscore fails the mount.
    std::string const last = mount_dir.substr(mount_dir.find_last_of('/') + 1);
    size_t const underscore = last.find('_');
    if (underscore == std::string::npos)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid datastore name %C\n"), last.c_str()));
      return false;
    }
    datastore.datastore_name = last.substr(0, underscore) + "_" + now_text();
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Adding NAS datastore to ESXi, host: %C, mountpoint: %C, name: %C, readonly %d ...\n"),
               datastore.host.c_str(), mount_dir.c_str(), datastore.datastore_name.c_str(), 0));
    if (!soap.add_nas_datastore(params.host_moid, datastore, datastore_moid))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to add NAS datastore to ESXi.\n")));
      return false;
    }
    state = STATE_MOUNTED_DATASTORE;
    vm_info.datastore = datastore.datastore_name;
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Added NAS datastore to ESXi, moid: %C.\n"), datastore_moid.c_str()));
    if (!update_record())
      return false;
    // Only for the log; an answer that is not an object is passed over and does not fail the
    // mount.
    Value const info = soap.dump_datastore_info(datastore_moid);
    if (info.type() == json_spirit::obj_type)
      log_object("Datastore info:", info.get_obj());

    std::string vmx_path;
    if (!find_vmx(vmx_path))
      return false;
    vm_info.vm_name = params.target_vm_name;
    vm_info.host_moid = params.host_moid;
    vm_info.resource_pool_moid = params.resource_pool_moid;
    vm_info.folder_moid = params.vm_folder_moid;
    // Comes after the configuration file was found, so a datastore without one leaves an existing
    // machine untouched, and before register_vm, which uses the name as it may have been changed
    // here.
    if (!handle_duplicate())
      return false;
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Registering VM %C with configuration file %C ...\n"), vm_info.vm_name.c_str(),
               vmx_path.c_str()));
    if (!soap.register_vm(vmx_path, vm_info))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to register VM.\n")));
      return false;
    }
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Registered VM %C, BIOS UUID %C, instance UUID %C, MOID %C.\n"),
               vm_info.vm_name.c_str(), vm_info.vm_uuid.c_str(), vm_info.instance_uuid.c_str(),
               vm_info.vm_moid.c_str()));
    state = STATE_CREATE_VM;
    if (!update_record())
      return false;
    if (!cdm_notify_exportation_mounted(exportation_uuid, Host_Manager::instance()->uuid()))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to notify CDM exportation mounted.\n")));
      return false;
    }
    bool edited = false;
    if (!mend_vmx(edited))
      return false;
    // The host has to read the changed file again, so the order is wait, reload, then check that
    // the machine is still connected. An unchanged file needs none of this.
    if (edited)
    {
      if (!wait_vmx_synced(vmx_path))
        return false;
      if (!soap.reload(vm_info.vm_moid))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to reload VM.\n")));
        return false;
      }
      int const connection = soap.get_vm_connection_state(vm_info.vm_moid);
      if (connection != 1)
      {
        const char *name = vm_connection_type_to_name(connection);
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to instant recovery VM, connection state(%C) is not 'connected'.\n"),
                   name != nullptr ? name : "unknown"));
        return false;
      }
    }
    // Taken after the reload, when the redirected snapshot location is in effect, and before power
    // on, so that what the running machine writes goes to the snapshot.
    if (params.redirect_snapshot)
    {
      std::string const name = "Redirect_Kestrum3_" + now_text();
      int snap_id = 0;
      std::string snap_moid;
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Creating VM snapshot %C...\n"), name.c_str()));
      if (!soap.create_snapshot(vm_info.instance_uuid.c_str(), name.c_str(), snap_id, snap_moid, false))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create VM snapshot.\n")));
        return false;
      }
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Created VM snapshot.\n")));
    }
    if (params.start_vm)
    {
      if (!soap.power_vm(vm_info.vm_moid, true))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to power on VM.\n")));
        return false;
      }
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("VM is powered on.\n")));
    }
    if (!cdm_notify_instance_mounted(exportation_uuid, uuid_string()))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to notify CDM the instance mounted.\n")));
      return false;
    }
    cdm_notify_exportation_state(exportation_uuid, "", "mount", "mounted");
    // The full record is written first, with the final machine name and state, and only then is it
    // marked "mounted".
    if (!write_record() || !update_instant_recovery_state(catalog_id, "mounted", &params.uid, nullptr))
      return false;
    // Has to stay last: once the old machine is discarded it can't be put back, and every step
    // above may still fail.
    replaced.discard(soap);
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Mount VM %C succeeded.\n"), vm_info.vm_name.c_str()));
    return true;
  }

  // Undoes a failed run from the last completed stage downwards. The cases fall through on
  // purpose, so entering at STATE_EXPORTED_FS also unexports and unmounts. A failed undo does not
  // stop the others; it is logged, and the record is kept for a later unmount.
  void Mount_Run::clean_up()
  {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Cleaning up after job failure ...\n")));
    bool all_undone = true;
    // Logs the outcome of one undo step, remembers whether any has failed, and hands the outcome
    // back so the caller can lower reached.
    auto undo = [&all_undone](bool done, const char *failed, const char *succeeded) {
      if (done)
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("%C"), succeeded));
      else
        ACE_ERROR((LM_ERROR, ACE_TEXT("%C"), failed));
      all_undone = all_undone && done;
      return done;
    };
    // The stage the record will show if something is left over. It drops one stage at a time, and
    // only while the stages above are gone. Starting at STATE_CREATE_VM, if the machine is
    // unregistered but the datastore can't be removed, it stays at STATE_MOUNTED_DATASTORE even
    // when the unexport and unmount below succeed.
    State reached = state;
    switch (state)
    {
    case STATE_CREATE_VM:
      if (!exportation_uuid.empty())
      {
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("Notifying exportation %C unmount ...\n"), exportation_uuid.c_str()));
        undo(cdm_notify_exportation_unmounted(exportation_uuid), "Failed to notify exportation unmount.\n",
             "Notified exportation unmount.\n");
      }
      // fall through
    case STATE_MOUNTED_DATASTORE:
      if (!vm_info.vm_moid.empty())
      {
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("Unregistering VM %C ...\n"), vm_info.vm_name.c_str()));
        if (undo(soap.unregister_vm(vm_info.vm_moid, true), "Failed to unregister VM.\n", "Unregistered VM.\n"))
          reached = STATE_MOUNTED_DATASTORE;
      }
      // Follows the attempt to unregister the new machine, which may carry the same name, and does
      // not depend on how that went.
      replaced.put_back(soap);
      // fall through
    case STATE_EXPORTED_FS:
      if (!exportation_uuid.empty())
      {
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("Deleting exportation %C ...\n"), exportation_uuid.c_str()));
        // Cleared only after a successful removal, because the uuid is tested below to decide
        // whether the record may be deleted.
        if (undo(cdm_remove_exportation(exportation_uuid), "Failed to remove exportation.\n", "Deleted exportation.\n"))
          exportation_uuid.clear();
      }
      // Tested by moid and not by state, so a datastore whose adding failed after its moid was
      // filled in is removed too.
      if (!datastore_moid.empty())
      {
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("Removing datastore %C ...\n"), vm_info.datastore.c_str()));
        if (undo(soap.remove_datastore(params.host_moid, datastore_moid), "Failed to remove datastore.\n",
                 "Removed datastore.\n") &&
            reached == STATE_MOUNTED_DATASTORE)
          reached = STATE_EXPORTED_FS;
      }
      // fall through
    case STATE_MOUNTED_FS:
      if (!stage_uuid.empty())
      {
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("Unexporting NFS filesystem %C ...\n"), export_record.path.c_str()));
        if (undo(nfs->unexport_record(stage_uuid, 10), "Failed to unexport NFS record.\n",
                 "Unexported NFS filesystem.\n") &&
            reached == STATE_EXPORTED_FS)
          reached = STATE_MOUNTED_FS;
      }
      // fall through
    case STATE_INIT:
      if (!mount_dir.empty())
      {
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("Unmounting filesystem %C on storage server ...\n"), filesystem.c_str()));
        if (undo(pool->umount_filesystem(filesystem), "Failed to unmount filesystem.\n", "Unmounted filesystem.\n") &&
            reached == STATE_MOUNTED_FS)
          reached = STATE_INIT;
      }
    }
    // The very first write failed, so there is no record to delete or to mark.
    if (catalog_id == 0)
      return;
    // The record goes only with the last thing it describes; otherwise it
    // stays, marked "error", for an unmount to finish the work.
    if (all_undone && exportation_uuid.empty())
    {
      if (!delete_instant_recovery_catalog(catalog_id, params.uid))
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to delete instant recovery catalog.\n")));
      return;
    }
    // Set before write_record, which derives the stored "mount_state" from it.
    state = all_undone ? STATE_INIT : reached;
    if (write_record())
    {
      // Taken from the record just written, so marking it "error" passes on the same attributes,
      // the stage reached among them.
      Object attrs = record["extended_attrs"].get_obj();
      update_instant_recovery_state(catalog_id, "error", &params.uid, &attrs);
    }
  }
}

VMware_Mount_Task_Handler *VMware_Mount_Task_Handler::instance()
{
  return VMware_Mount_Task_Handler_Singleton::instance();
}

void VMware_Mount_Task_Handler::close_instance()
{
  VMware_Mount_Task_Handler_Singleton::close();
}

// Registers a handler under the type that mount() puts into its tasks, which is how they find
// their way to execute(). The handler is a new object, separate from the singleton; that works
// because a mount keeps its state in Mount_Run and not in the handler.
bool VMware_Mount_Task_Handler::open()
{
  Task_Handler_var handler(new (std::nothrow) VMware_Mount_Task_Handler);
  if (!handler)
  {
    errno = ENOMEM;
    return false;
  }
  return Task_Manager_Singleton::instance()->register_handler(TASK_TYPE, handler);
}

bool VMware_Mount_Task_Handler::close()
{
  return true;
}

bool VMware_Mount_Task_Handler::remove(const std::string &)
{
  return true;
}

// Returns as soon as the task is accepted and gives its id in task_id. The params are not checked
// here, so a missing key shows up later as a failed task.
bool VMware_Mount_Task_Handler::mount(const Object &info, std::string &task_id)
{
  Object task;
  task["type"] = Value(TASK_TYPE);
  task["data"] = Value(info);
  if (Task_Manager_Singleton::instance()->submit(task, task_id))
    return true;
  ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to submit VMware mount task.\n")));
  return false;
}

// Runs one mount from start to end and returns whether it succeeded. Up to the guard a failure
// simply returns, since run() has not yet created anything; from the guard on, leaving without
// success triggers the undo.
bool VMware_Mount_Task_Handler::execute(const Object &task, Object &)
{
  std::unique_ptr<Mount_Run> run(new (std::nothrow) Mount_Run);
  if (!run)
  {
    errno = ENOMEM;
    return false;
  }
  try
  {
    run->params.load(json_spirit::object_get_object_or_throw(task, "data"));
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get mount info, %C\n"), e.what()));
    return false;
  }
  // One mount of a copy at a time in this process; the CDM service refuses
  // a second exportation of a copy from anywhere.
  Instant_Recovery_Claims::Claim const claim(Instant_Recovery_Claims::copy_key(run->params.copy_uuid));
  // A second mount of the same copy fails at once and does not wait for the first to finish.
  if (!claim.held())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to mount copy %C, it is being mounted already.\n"),
               run->params.copy_uuid.c_str()));
    return false;
  }
  if (!get_catalog(run->params.copy_uuid, run->copy) || !run->prepare())
    return false;
  bool succeeded = false;
  // Locals are destroyed in reverse order, so clean_up() runs while the claim on the copy is still
  // held and the Mount_Run still exists. Moving the guard above either of them would break that.
  auto guard = make_deleter([&] {
    if (!succeeded)
      run->clean_up();
  });
  // If run() throws, the assignment does not happen, succeeded stays false and the guard still
  // cleans up.
  succeeded = run->run();
  return succeeded;
}
