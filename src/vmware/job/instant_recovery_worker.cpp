/*
 * Brings a machine up straight from a backup snapshot: the storage server mounts the snapshot and
 * exports it over NFS, ESXi adds the export as a datastore, and a new machine gets the disks that
 * lie there. The steps run in a fixed order, and state_ remembers how far they got. After the main
 * steps the progress is written to a catalogue record, so that an unmount can find what was built.
 * When a step fails, clean_up walks back from state_, and the record is deleted or marked "error".
 */
#include "vmware/job/instant_recovery_worker.h"

#include "vmware/common/bounded_regex.h"
#include "vmware/common/utils.h"
#include "vmware/job/catalog_record_view.h"
#include "vmware/common/vmx_manager.h"
#include "vmware/job/restore_json_members.h"

#include "backup_set/common/backup_set_storage_selector.h"
#include "client_io/compression.h"
#include "http/cgi_response.h"
#include "http/http_defs.h"
#include "http/http_request.h"
#include "http/http_session.h"
#include "http/json_restful_client.h"
#include "http/uri.h"
#include "identity/host_manager.h"
#include "runtime/path_conf.h"
#include "runtime/uuid_string.h"
#include "storage/cdm.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_unistd.h>

#include <unistd.h>

#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using restore_json::required;
using namespace instant_recovery;

// Shared by all workers of the process: a mount fails after the step whose State value equals this
// one.
int Instant_Recovery_Worker::fail_after_step = 0;

namespace
{
  // The patterns are compiled on first use, not at every load of the module.
  // "[datastore] dir/name.vmx": datastore and path without the extension.
  const boost::regex &config_path_form()
  {
    static const boost::regex pattern("\\[(.+)\\] (.+)\\.vmx");
    return pattern;
  }

  // A disk uuid as vSphere writes it, its 16 bytes in groups.
  const boost::regex &vmdk_uuid_form()
  {
    // Sixteen groups of two characters each. Whatever is not a hyphen matches, so the pattern
    // checks the layout and not that the characters are hex digits.
    static const boost::regex pattern(
      "([^-]{2})([^-]{2})([^-]{2})([^-]{2})-([^-]{2})([^-]{2})-([^-]{2})([^-]{2})-([^-]{2})"
      "([^-]{2})-([^-]{2})([^-]{2})([^-]{2})([^-]{2})([^-]{2})([^-]{2})");
    return pattern;
  }

  const char CATALOGS_PATH[] = "/q4/r/instant_recovery/catalogs";
  const char NVRAM_CACHE_DIR[] = "/var/cache/quorvan/kestrum3/vmware";
  const int DATASTORE_TRIES = 2;
  const unsigned DATASTORE_RETRY_SECONDS = 2;

  // Local time as eight digits, an underscore and six digits, for use in names. The text is empty
  // when the time cannot be broken down.
  std::string local_time_stamp()
  {
    time_t const now = ::time(nullptr);
    struct tm parts;
    char text[32] = "";
    if (::localtime_r(&now, &parts) != nullptr)
      ::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &parts);
    return text;
  }

  // The entries go by position, so their order must follow Aside_VM::Texts. Both the "unregister"
  // and the "overwrite" choice of handle_existing_vm log with them.
  const Aside_VM::Texts ASIDE_TEXTS = {
    "Failed to delete VM %C\n",  // not_found
    nullptr,  // setting_aside
    "Unregistering existing VM %C ...\n",  // unregistering
    "Failed to unregister VM %C\n",  // unregister_failed
    "Unregistered VM %C.\n",  // unregistered
    "Deleting existing VM %C ...\n",  // deleting
    "Deleted VM %C.\n",  // deleted
    false,  // deleting_shows_passing
    "Failed to delete VM %C\n",  // delete_failed
    "Failed to register existing VM %C again from %C.\n",  // register_failed
    nullptr,  // registered_again
  };

  // A missing or mistyped member leaves by exception, which init turns into a permanent failure.
  // The same holds for the two integer readers below.
  std::string text_of(const Object &object, const char *key)
  {
    return required(object, key, json_spirit::str_type).get_str();
  }

  // The 64-bit JSON number is narrowed to int without a range check, so callers use it for small
  // values such as keys, counts and types.
  int int_of(const Object &object, const char *key)
  {
    return static_cast<int>(required(object, key, json_spirit::int_type).get_int64());
  }

  // An optional integer member; absent leaves value as it is.
  void optional_uint(const Object &object, const char *key, unsigned int &value)
  {
    if (object.count(key) != 0)
      value = static_cast<unsigned int>(required(object, key, json_spirit::int_type).get_int64());
  }

  // Trailing slashes are dropped first: "/a/snap1/" gives "snap1", as does "/a/snap1". The size
  // test stops the loop from emptying the path "/".
  std::string last_component(const std::string &path)
  {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
      trimmed.pop_back();
    std::string::size_type const slash = trimmed.find_last_of('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  }

  // The stored name of a piece without its compression suffix.
  std::string uncompressed_name(const std::string &path)
  {
    // An empty suffix means the path carries no compression ending, and the path then comes back
    // unchanged.
    const char *suffix = compression_value_to_suffix(compression_of_path(path));
    std::string::size_type const length = std::char_traits<char>::length(suffix);
    return length != 0 && path.size() >= length ? path.substr(0, path.size() - length) : path;
  }
}

// An empty pool_uuid is allowed: init_i then picks the pool from the catalogue. catalog_id_ at 0
// means that no record has been written yet, which write_record and clean_up both test.
Instant_Recovery_Worker::Instant_Recovery_Worker(const VMware_Restore_Options &opts, const Job_Definition &def,
                                                 const Job_Activity &job_act, const std::string &resource_uuid,
                                                 const std::string &pool_uuid, const VMware_Login &login_info,
                                                 VMware_Progress_Handler &progress, size_t index,
                                                 const Object &param)
  : state_(STATE_INIT),
    opts_(opts),
    def_(def),
    job_act_(job_act),
    resource_uuid_(resource_uuid),
    login_info_(login_info),
    progress_(progress),
    index_(index),
    param_(param),
    storaged_port_(0),
    storaged_ssl_(false),
    act_size_(0),
    act_set_size_(0),
    act_set_storage_size_(0),
    pool_uuid_(pool_uuid),
    catalog_id_(0),
    permanent_failure_(false),
    replaced_(ASIDE_TEXTS)
{
}

bool Instant_Recovery_Worker::canceled() const
{
  return job_cancel_requested(job_act_);
}

// Runs the mount, undoes it on failure and fills result either way. The clean-up has to come
// before result is filled, because it changes what is reported.
bool Instant_Recovery_Worker::execute(Object &result)
{
  bool const succeeded = execute_i();
  if (!succeeded)
    clean_up();
  result["result"] = Value(succeeded);
  // After a failure the uuid is reported only if the machine is still there: clean_up empties
  // vm_moid once it has deleted the machine, and then an empty string goes out.
  result["vm_uuid"] = Value(succeeded || !vm_info_.vm_moid.empty() ? vm_info_.instance_uuid : std::string());
  result["esxi_name"] = Value(vm_info_.host_name);
  result["act_size"] = Value(act_size_);
  result["act_set_size"] = Value(act_set_size_);
  result["act_set_storage_size"] = Value(act_set_storage_size_);
  // A failure is worth another try unless a step marked it permanent, as bad parameters and a
  // refused duplicate name do.
  result["retry"] = Value(!succeeded && !permanent_failure_);
  return succeeded;
}

// Lets a mount be stopped after a chosen step. It returns true like any failed step, so the
// ordinary clean-up runs from the state just recorded.
bool Instant_Recovery_Worker::injected_failure(int step)
{
  if (fail_after_step != step)
    return false;
  ACE_ERROR((LM_ERROR, ACE_TEXT("Failing on purpose after mount step %d.\n"), step));
  return true;
}

// Runs the steps in order and stops at the first that fails, leaving the undoing to execute. A
// step raises state_ once its work stands, and write_record follows, so the record keeps pace with
// what exists.
bool Instant_Recovery_Worker::execute_i()
{
  if (!init())
    return false;
  // One run at a time on a snapshot in this process: two would share the
  // pool filesystem, the export and the CDM copy.
  snapshot_claim_ = Instant_Recovery_Claims::Claim(Instant_Recovery_Claims::copy_key(pool_uuid_ + "/" + snapshot_id_));
  if (!snapshot_claim_.held())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to mount snapshot %C, it is being mounted already.\n"),
               snapshot_id_.c_str()));
    return false;
  }
  // This first write creates the record before the filesystem is made, so that a process killed
  // during the next step still leaves a trace for the unmount.
  if (!write_record())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write the instant recovery catalog.\n")));
    return false;
  }
  if (!pool_mgr_.create_and_mount(snapshot_id_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create and mount filesystem, pool id %C, snapshot id %C.\n"),
               pool_uuid_.c_str(), snapshot_id_.c_str()));
    return false;
  }
  state_ = STATE_MOUNTED_FS;
  if (!write_record() || injected_failure(STATE_MOUNTED_FS))
    return false;
  // The copy is registered with the mount point and filesystem name, so it has to follow
  // create_and_mount. The exportation uuid goes into the next record write, and clean_up tests it
  // to know whether there is a copy to withdraw.
  if (!cdm_share_copy(pool_uuid_, snapshot_id_, 0, cdm_exportation_uuid_, def_.uid, nullptr, def_.name,
                      pool_mgr_.mount_point(), pool_mgr_.filesystem(), nullptr, 0))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create CDM copy.\n")));
    return false;
  }
  // The order matters: the VMDK files must exist before is_datastore_available counts them, and
  // the datastore must be there before the machine is created on it. Each injected failure follows
  // a write, so it meets a record that already shows the step.
  if (!write_record() || !generate_vmdks() || !export_filesystem() || !write_record() ||
      injected_failure(STATE_EXPORTED_FS) || !mount_nfs_datastore() || !write_record() ||
      injected_failure(STATE_MOUNTED_DATASTORE) || !is_datastore_available() || !create_vm() || !write_record() ||
      injected_failure(STATE_CREATE_VM) || !add_disks())
    return false;
  // A machine can do without its old NVRAM, so a failure here is a warning and the mount goes on.
  if (!restore_nvram())
    ACE_DEBUG((LM_WARNING, ACE_TEXT("Failed to restore NVRAM file.\n")));
  // The redirection edits the VMX file and takes a snapshot, so it runs before the machine is
  // powered on. The record turns "mounted" last.
  if (!redirect_snapshot() || !start_vm() || !commit_catalog())
    return false;
  // The machine set aside by "overwrite" is given up only now, with the new one in place and
  // recorded. Nothing after this line can fail the run, so clean_up will not need the old machine
  // any more.
  replaced_.discard(soap_);
  // The disks are served from the export rather than copied, so the progress jumps to the full
  // count and size at once.
  progress_.update_processed_disk_count(index_, static_cast<int>(disks_.size()));
  progress_.update_processed_bytes(index_, act_size_);
  return true;
}

// Logs in, reads the parameters and the catalogue, then opens the storage. The storage comes last
// because init_i may be what finds the pool.
bool Instant_Recovery_Worker::init()
{
  // Set before the login, which takes its retry time from this structure.
  login_info_.retry_timeout = opts_.io_options_.max_seconds_retry;
  if (!soap_.login(login_info_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to login vSphere\n")));
    return false;
  }
  Object catalog;
  try
  {
    if (!init_i(catalog))
      return false;
  }
  catch (const std::exception &e)
  {
    // Parameters or catalogue members of the wrong form will be no better next time, so no retry
    // is offered. A plain false from init_i, such as a catalogue call that failed, keeps the retry
    // open.
    ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid params: %C\n"), e.what()));
    permanent_failure_ = true;
    return false;
  }
  return open_storage();
}

// Fills the description of the new machine from the catalogue first and then lets the job's
// parameters replace parts of it, so the order of the blocks counts. It returns false for failures
// it has logged and throws for malformed members.
bool Instant_Recovery_Worker::init_i(Object &catalog)
{
  std::string const catalog_uuid = text_of(param_, "catalog_uuid");
  bool const redirect = required(param_, "redirect_snapshot", json_spirit::bool_type).get_bool();
  if (!get_catalog(catalog_uuid, catalog))
    return false;

  snapshot_id_ = text_of(catalog, "snapshot_id");
  vm_info_.vm_name = text_of(catalog, "vm_name");
  vm_info_.host_moid = text_of(catalog, "esxi_moid");
  vm_info_.resource_pool_moid = text_of(catalog, "resource_pool_moid");
  vm_info_.folder_moid = text_of(catalog, "folder_moid");
  vm_info_.vm_uuid = text_of(catalog, "vm_uuid");
  vm_info_.cpu_num = static_cast<unsigned int>(int_of(catalog, "cpu_num"));
  vm_info_.memory_size = static_cast<unsigned int>(int_of(catalog, "memory_size"));
  vm_info_.guestos_id = text_of(catalog, "guestos_id");
  vm_info_.firmware = text_of(catalog, "firmware");
  vm_info_.version = text_of(catalog, "version");
  vm_info_.cpu_cores_per_socket = static_cast<unsigned int>(int_of(catalog, "cpu_cores_per_socket"));
  vm_info_.host_name = text_of(catalog, "esxi_name");

  if (!opts_.retain_vm_version_)
    vm_info_.version.clear();
  // The BIOS uuid goes only to a machine that takes the original's place; a
  // second machine beside the original must not share it.
  if (!(opts_.retain_uuid_ && opts_.original_restore_))
    vm_info_.vm_uuid.clear();

  // A pool named by the caller wins; the catalogue's storages are consulted only without one.
  if (pool_uuid_.empty())
  {
    Backup_Set_Storage_Selector const selector(required(catalog, "storages", json_spirit::array_type).get_array(),
                                               Backup_Set_Storage_Selector::M_SOURCE);
    pool_uuid_ = selector.pool_uuid();
  }

  // Sorts the pieces into disks and the NVRAM file; other pieces are passed over. If several
  // pieces that are not disks have "nvram" in their path, the last one is kept.
  for (const Value &element : required(catalog, "pieces", json_spirit::array_type).get_array())
  {
    if (element.type() != json_spirit::obj_type)
      throw std::runtime_error("a piece is not an object");
    const Object &piece = element.get_obj();
    std::string const path = text_of(piece, "path");
    const Object &attrs = required(piece, "extended_attrs", json_spirit::obj_type).get_obj();
    Object::const_iterator id = attrs.find("id");
    // Disk pieces are told by their attributes: an empty object is no disk, and neither is one
    // whose "id" is an integer. Attributes without an "id", or with an "id" of another type, mark
    // a disk.
    bool const is_disk = !attrs.empty() && (id == attrs.end() || id->second.type() != json_spirit::int_type);
    if (is_disk)
    {
      VM_Disk_Info disk;
      if (!disk.load(Value(attrs)))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get disk info from catalog.\n")));
        return false;
      }
      // A snapshot of a merge set holds each disk as one raw image under
      // the piece's own name.
      std::string const base = uncompressed_name(path);
      // For a base name "d0" the raw image is "d0" and the descriptor "d0.vmdk".
      // mount_nfs_datastore later puts the datastore's name before the descriptor.
      disk.remote_path = base;
      disk.disk_name = base + ".vmdk";
      disks_.push_back(disk);
    }
    else if (path.find("nvram") != std::string::npos)
      nvram_path_ = path;
  }

  // Away from the original place the target's host, pool, folder and name are mandatory, while
  // memory and CPU counts keep the catalogue's values when the parameters leave them out.
  if (!opts_.original_restore_)
  {
    vm_info_.host_moid = text_of(param_, "host_moid");
    vm_info_.resource_pool_moid = text_of(param_, "resource_pool_moid");
    vm_info_.folder_moid = text_of(param_, "vm_folder_moid");
    vm_info_.vm_name = text_of(param_, "target_vm_name");
    optional_uint(param_, "memory_size", vm_info_.memory_size);
    optional_uint(param_, "cpu_num", vm_info_.cpu_num);
    optional_uint(param_, "cpu_cores_per_socket", vm_info_.cpu_cores_per_socket);
  }
  // Without the flag redirect_datastore_ stays empty, and that is how redirect_snapshot knows it
  // has nothing to do.
  if (redirect)
  {
    redirect_datastore_moid_ = text_of(param_, "datastore_moid");
    redirect_datastore_ = text_of(param_, "datastore_name");
  }
  for (const Value &element : required(catalog, "controllers", json_spirit::array_type).get_array())
  {
    if (element.type() != json_spirit::obj_type)
      throw std::runtime_error("a controller is not an object");
    // These are the controllers with their keys from the time of the backup. create_vm builds the
    // new ones from them, and update_disk_controller_key uses them to translate the disks' keys.
    VM_Controller controller;
    controller.key = int_of(element.get_obj(), "key");
    controller.bus_num = int_of(element.get_obj(), "bus_num");
    controller.type = static_cast<CONTROLLER_TYPE>(int_of(element.get_obj(), "type"));
    controllers_.push_back(controller);
  }
  // With restore_nics_ off, nics_ stays empty and the machine is created without adapters from the
  // backup.
  return !opts_.restore_nics_ || read_network_adapters(catalog);
}

// Works in two passes: the first takes the adapters as they were backed up, the second moves them
// to the target's networks. The second pass is skipped at the original location, where the old
// networks still apply.
bool Instant_Recovery_Worker::read_network_adapters(const Object &catalog)
{
  for (const Value &element : required(catalog, "network_adapters", json_spirit::array_type).get_array())
  {
    if (element.type() != json_spirit::obj_type)
      throw std::runtime_error("a network adapter is not an object");
    const Object &adapter = element.get_obj();
    VM_Network nic;
    nic.type = static_cast<NETWORK_TYPE>(int_of(adapter, "type"));
    nic.backing_type = static_cast<NETWORK_BACKING_TYPE>(int_of(adapter, "backing_type"));
    nic.name = text_of(adapter, "name");
    nic.switch_uuid = text_of(adapter, "switch_uuid");
    nic.port_group_key = text_of(adapter, "port_group_key");
    // The old address is carried over only on request; otherwise vSphere generates one, so that a
    // machine beside the original does not answer to the same MAC.
    if (opts_.reserve_mac_)
    {
      nic.mac_type = text_of(adapter, "mac_type");
      nic.mac = text_of(adapter, "mac");
    }
    else
    {
      nic.mac_type = "Generated";
      nic.mac = "00:00:00:00:00:00";
    }
    nics_.push_back(nic);
  }
  if (opts_.original_restore_ || nics_.empty())
    return true;
  // Looked up only when there is an adapter to map, so a job without adapters may leave "networks"
  // out.
  const Array &networks = required(param_, "networks", json_spirit::array_type).get_array();
  for (VM_Network &nic : nics_)
  {
    const Object *mapping = nullptr;
    // The first entry whose source_name equals the adapter's backed-up name is taken. The
    // comparison must come before nic.name is overwritten below. Two adapters on the same source
    // network end up on the same target.
    for (const Value &element : networks)
      if (element.type() == json_spirit::obj_type && text_of(element.get_obj(), "source_name") == nic.name)
      {
        mapping = &element.get_obj();
        break;
      }
    // An adapter without a target stops the mount, rather than leaving the machine on a network
    // that the target may not have.
    if (mapping == nullptr)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get target network of %C\n"), nic.name.c_str()));
      return false;
    }
    nic.name = text_of(*mapping, "target_name");
    Object::const_iterator switch_moid = mapping->find("switch_moid");
    Object::const_iterator key = mapping->find("key");
    // The port group key and the switch belong together, so the mapping must hold both as strings.
    // With either missing, the adapter gets the new name and another backing type, and its key is
    // left as it was.
    if (switch_moid != mapping->end() && key != mapping->end() && switch_moid->second.type() == json_spirit::str_type &&
        key->second.type() == json_spirit::str_type)
    {
      nic.port_group_key = key->second.get_str();
      soap_.get_switch_uuid(switch_moid->second.get_str(), nic.switch_uuid);
    }
    else
      nic.backing_type = static_cast<NETWORK_BACKING_TYPE>(1);
  }
  return true;
}

// Asks for the storages as well, because init_i picks the pool from them when the caller named
// none.
bool Instant_Recovery_Worker::get_catalog(const std::string &catalog_uuid, Object &catalog)
{
  return read_catalog_record(static_cast<int>(def_.max_retry_seconds), catalog_uuid, resource_uuid_, true,
                             ACE_TEXT("Failed to get catalog %C.\n"), catalog);
}

// Resolves the pool to its server and readies both clients of it. Host, port and SSL flag are kept
// apart from the URL because generate_vmdk opens its own session and the datastore needs the bare
// host.
bool Instant_Recovery_Worker::open_storage()
{
  URI uri;
  if (!instant_recovery::get_pool_info(pool_uuid_, uri))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get pool info of %C\n"), pool_uuid_.c_str()));
    return false;
  }
  pool_url_ = uri.str();
  storaged_host_ = uri.host();
  storaged_port_ = uri.port();
  storaged_ssl_ = uri.ssl();
  std::string const access_key = Host_Manager::instance()->access_key();
  if (!pool_mgr_.reset(pool_url_, access_key, pool_uuid_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to init image pool manager error, pool id: %C.\n"), pool_uuid_.c_str()));
    return false;
  }
  if (!nfs_operator_.reset(pool_url_, access_key))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to init NFS operator.\n")));
    return false;
  }
  return true;
}

// Has the server write one descriptor for each disk and adds up the sizes that execute reports.
bool Instant_Recovery_Worker::generate_vmdks()
{
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Generating %d VMDK ...\n"), static_cast<int>(disks_.size())));
  for (const VM_Disk_Info &disk : disks_)
  {
    // disk_name must still be the bare file name here, so this has to run before
    // mount_nfs_datastore adds the datastore prefix.
    if (!generate_vmdk(pool_mgr_.mount_point(), disk.remote_path, disk.disk_name, disk.disk_uuid,
                       disk.vmdk_tools_install_type, disk.vmdk_tools_version))
      return false;
    act_size_ += disk.disk_size;
    act_set_size_ += disk.disk_set_size;
    act_set_storage_size_ += disk.disk_storage_size;
  }
  progress_.update_disk_count(index_, static_cast<int>(disks_.size()));
  progress_.update_total_bytes(index_, act_size_);
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Generated VMDK.\n")));
  return true;
}

// Asks the storage server to write a VMDK descriptor beside the raw image, since the filesystem is
// mounted there and not on this host. The request names the image by its full path and the
// descriptor by its file name.
bool Instant_Recovery_Worker::generate_vmdk(const std::string &dir, const std::string &file,
                                            const std::string &disk_name, const std::string &disk_uuid,
                                            const std::string &vmdk_tools_install_type,
                                            const std::string &vmdk_tools_version)
{
  Object body;
  body["file"] = Value(dir + "/" + file);
  body["disk_name"] = Value(disk_name);
  body["vmdk_tools_install_type"] = Value(vmdk_tools_install_type);
  body["vmdk_tools_version"] = Value(vmdk_tools_version);
  boost::smatch groups;
  // The uuid is optional: without one, or with one that does not fit the pattern, the request goes
  // out without "disk_uuid".
  if (!disk_uuid.empty())
  {
    if (bounded_regex_match(disk_uuid, groups, vmdk_uuid_form()))
    {
      std::string text;
      // Rewrites the uuid in the spelling a VMDK descriptor uses, with a hyphen before the ninth
      // byte and spaces elsewhere: "6000C29a-1b2c-3d4e-5f60-718293a4b5c6" becomes "60 00 C2 9a 1b
      // 2c 3d 4e-5f 60 71 82 93 a4 b5 c6".
      for (size_t i = 1; i <= 16; ++i)
        text += (i == 1 ? "" : (i == 9 ? "-" : " ")) + groups[i].str();
      body["disk_uuid"] = Value(text);
    }
    else
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse VMDK uuid %C.\n"), disk_uuid.c_str()));
  }
  HTTP_Session_var session = HTTP_Session_Factory::create(storaged_host_.c_str(), static_cast<uint16_t>(storaged_port_),
                                                         storaged_ssl_, nullptr, 3, static_cast<HTTP_TLS_Context *>(nullptr),
                                                         true, 120, 120, 120, 0);
  JSON_RESTful_Client client(false);
  bool sent = false;
  // Without a session sent stays false, so a failed connection and a refused request end in the
  // same error below.
  if (session)
  {
    client.streaming(false);
    client.reset(session);
    client.set_header(HTTP_HEAD_X_ACCESS_KEY, Host_Manager::instance()->access_key().c_str());
    HTTP_Request request(HTTP_METHOD_POST, "/q4/r/image/vmdk");
    CGI_Response response;
    Value const value(body);
    sent = client.post(request, &value, response);
  }
  if (!sent)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to generate VMDK on storaged server, file %C/%C\n"), dir.c_str(),
               file.c_str()));
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Generate VMDK %C/%C on storaged server.\n"), dir.c_str(), disk_name.c_str()));
  return true;
}

// Offers the mounted directory over NFS and keeps the export's uuid, which the record and the
// clean-up need to withdraw it.
bool Instant_Recovery_Worker::export_filesystem()
{
  std::string const &dir = pool_mgr_.mount_point();
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Exporting directory %C on storaged server ...\n"), dir.c_str()));
  record_.path = dir;
  // The NFS version must agree with the one mount_nfs_datastore asks ESXi to use; both come from
  // use_nfs4_.
  record_.nfsv3 = !opts_.use_nfs4_;
  // Only the ESXi host that adds the datastore may reach the export; root
  // is not squashed because ESXi writes the machine's files as root.
  Object::const_iterator address = param_.find("host_name");
  // A non-empty "host_name" parameter names the ESXi host; if it is absent, empty or not a string,
  // the catalogue's host name is used.
  bool const named = address != param_.end() && address->second.type() == json_spirit::str_type &&
                     !address->second.get_str().empty();
  record_.clients = {named ? address->second.get_str() : vm_info_.host_name};
  if (!nfs_operator_.export_record(record_, record_uuid_, 10))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to export directory %C.\n"), dir.c_str()));
    // An export whose answer was lost stands all the same: known by its
    // directory, the clean-up withdraws it.
    nfs_operator_.find_export(dir, record_uuid_, 10);
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Exported directory %C on storaged server, uuid %C.\n"), dir.c_str(),
             record_uuid_.c_str()));
  state_ = STATE_EXPORTED_FS;
  return true;
}

// Adds the export to the ESXi host as a writable datastore named after the mount directory:
// "/a/snap1" becomes "snap1".
bool Instant_Recovery_Worker::mount_nfs_datastore()
{
  NAS_Datastore datastore;
  datastore.host = storaged_host_;
  datastore.mountpoint = pool_mgr_.mount_point();
  datastore.datastore_name = last_component(datastore.mountpoint);
  datastore.nfsv3 = !opts_.use_nfs4_;
  datastore.readonly = false;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Adding NAS datastore to ESXi, host: %C, mountpoint: %C, name: %C, readonly: %d ...\n"),
             datastore.host.c_str(), datastore.mountpoint.c_str(), datastore.datastore_name.c_str(), 0));
  if (!soap_.add_nas_datastore(vm_info_.host_moid, datastore, datastore_moid_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to add NAS datastore to ESXi.\n")));
    return false;
  }
  datastore_name_ = datastore.datastore_name;
  vm_info_.datastore = datastore.datastore_name;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Added NAS datastore to ESXi, moid: %C.\n"), datastore_moid_.c_str()));
  // From here on the disks go by their datastore path, so "d0.vmdk" becomes "[snap1] d0.vmdk", the
  // form add_disks passes on. The loop may run only once in a worker's life, or the prefix would
  // be doubled.
  for (VM_Disk_Info &disk : disks_)
    disk.disk_name = "[" + datastore_name_ + "] " + disk.disk_name;
  state_ = STATE_MOUNTED_DATASTORE;
  return true;
}

// Checks that ESXi sees as many VMDK files in the new datastore as there are disks. The names are
// not compared; a surplus file fails the check just as a missing one does.
bool Instant_Recovery_Worker::is_datastore_available()
{
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Verifying NAS datastore files ...\n")));
  for (int attempt = 0; attempt < DATASTORE_TRIES; ++attempt)
  {
    Array files;
    if (!soap_.search_datastore_files(vm_info_.host_moid, "[" + datastore_name_ + "]", "*.vmdk", false, false, false,
                                      files))
      ACE_DEBUG((LM_WARNING, ACE_TEXT("Failed to get datastore files.\n")));
    else if (files.size() == disks_.size())
    {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Verified NAS datastore files.\n")));
      return true;
    }
    else
      ACE_DEBUG((LM_WARNING, ACE_TEXT("There are %d VMDKs in datastore %C, but %d are expected.\n"),
                 static_cast<int>(files.size()), datastore_name_.c_str(), static_cast<int>(disks_.size())));
    // A cancelled job leaves before the pause instead of waiting for another try.
    if (canceled())
      return false;
    // There is no pause after the last try: with two tries the method sleeps once, for two
    // seconds.
    if (attempt + 1 < DATASTORE_TRIES)
      ACE_OS::sleep(DATASTORE_RETRY_SECONDS);
  }
  return false;
}

// Settles a clash of names first, then creates the machine without its disks, which add_disks
// attaches afterwards.
bool Instant_Recovery_Worker::create_vm()
{
  if (!handle_existing_vm())
    return false;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Creating VM %C ...\n"), vm_info_.vm_name.c_str()));
  std::string vm_uuid, instance_uuid, vm_moid;
  if (!soap_.create_vm(vm_info_, controllers_, nics_, vm_uuid, instance_uuid, vm_moid))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create VM %C\n"), vm_info_.vm_name.c_str()));
    return false;
  }
  // Stored at once, before the next call can fail: clean_up deletes the machine by vm_moid, and
  // would leave it behind if the value were still in the local variable.
  vm_info_.vm_uuid = vm_uuid;
  vm_info_.instance_uuid = instance_uuid;
  vm_info_.vm_moid = vm_moid;
  // The query below writes into the same structure, so the known host name is saved and put back
  // if the answer has none. The moid gets the same care.
  std::string const host_name = vm_info_.host_name;
  if (!soap_.get_vm_info(instance_uuid.c_str(), vm_info_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM Info.\n")));
    return false;
  }
  if (vm_info_.vm_moid.empty())
    vm_info_.vm_moid = vm_moid;
  if (vm_info_.host_name.empty())
    vm_info_.host_name = host_name;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Created VM %C.\n"), vm_info_.vm_name.c_str()));
  // Raised before the notification, so that if that fails clean_up starts at the created machine
  // and also reports the exportation unmounted.
  state_ = STATE_CREATE_VM;
  if (!cdm_notify_exportation_mounted(cdm_exportation_uuid_, Host_Manager::instance()->uuid()))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to notify CDM exportation mounted.\n")));
    return false;
  }
  return true;
}

// Decides what happens to a machine that already bears the target name in the target folder. True
// means that creation may go ahead, perhaps under another name.
bool Instant_Recovery_Worker::handle_existing_vm()
{
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Searching existing VM %C ...\n"), vm_info_.vm_name.c_str()));
  // The search below goes by folder, so for a target inside a vApp it is skipped and duplicate_vm
  // has no effect.
  if (soap_.is_in_vapp(vm_info_.resource_pool_moid))
    return true;
  std::map<std::string, std::string> vms;
  if (!soap_.get_all_vms(vm_info_.folder_moid, vms))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM list from vSphere.\n")));
    return false;
  }
  std::map<std::string, std::string>::const_iterator existing = vms.find(vm_info_.vm_name);
  if (existing == vms.end())
    return true;
  std::string const &policy = opts_.duplicate_vm_;
  std::string const name = vm_info_.vm_name;
  // A machine "web" comes back as "web_" and the time stamp. The new name is also the one the
  // record shows as its instance.
  if (policy == "timestamp")
  {
    vm_info_.vm_name += "_" + local_time_stamp();
    return true;
  }
  // This choice does not go through replaced_, so a later failure does not register the old
  // machine again, unlike "overwrite".
  if (policy == "unregister")
    return Aside_VM::unregister(soap_, existing->second, name, ASIDE_TEXTS);
  // "overwrite" keeps the machine's files until the new machine is up.
  if (policy == "overwrite")
    return replaced_.set_aside(soap_, existing->second, name);
  // The same name would be refused again on another try, so the failure is final for an "ignore"
  // as well as for an unknown policy.
  permanent_failure_ = true;
  if (policy == "ignore")
    ACE_ERROR((LM_ERROR, ACE_TEXT("Skip recovering VM %C, already exists.\n"), name.c_str()));
  else
    // Deleting a machine of the same name (at the original location, the
    // production machine) is never a default.
    ACE_ERROR((LM_ERROR, ACE_TEXT("Skip recovering VM %C, already exists and duplicate_vm \"%C\" is not a choice.\n"),
               name.c_str(), policy.c_str()));
  return false;
}

// Attaches the exported disks to the new machine. If one fails, those already attached are not
// taken off here; clean_up deletes the whole machine.
bool Instant_Recovery_Worker::add_disks()
{
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Adding %d disk to VM %C ...\n"), static_cast<int>(disks_.size()),
             vm_info_.vm_name.c_str()));
  // The disks still hold the controller keys from the backup, so they have to be translated before
  // the first one is attached.
  if (!update_disk_controller_key())
    return false;
  for (const VM_Disk_Info &disk : disks_)
  {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Adding disk %C ...\n"), disk.disk_name.c_str()));
    if (!soap_.add_existing_disk(vm_info_.vm_moid, datastore_moid_.c_str(), disk.disk_name.c_str(),
                                 disk.disk_ctrl_key, disk.disk_unit_number))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to add disk %C, ctrl key: %d, unit num: %d.\n"), disk.disk_name.c_str(),
                 disk.disk_ctrl_key, disk.disk_unit_number));
      return false;
    }
  }
  // A fresh uuid stands for this mounted instance in the CDM notification.
  std::string const instance = uuid_string();
  if (instance.empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to generate UUID.\n")));
    return false;
  }
  if (!cdm_notify_instance_mounted(cdm_exportation_uuid_, instance))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to notify CDM instance mounted.\n")));
    return false;
  }
  return soap_.reload(vm_info_.vm_moid);
}

// The new machine's controllers may have other keys than the backed-up ones, so old and new are
// paired by type and bus number. If the old key 1000 pairs with a new 1001, a disk on 1000 moves
// to 1001.
bool Instant_Recovery_Worker::update_disk_controller_key()
{
  std::vector<VM_Controller> current;
  if (!soap_.get_controllers(vm_info_.instance_uuid.c_str(), current))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get controllers from VM %C.\n"), vm_info_.vm_name.c_str()));
    return false;
  }
  std::map<int, int> keys;
  // A backed-up controller without a counterpart gets no entry, which matters only if a disk hangs
  // on it: the loop below then fails.
  for (const VM_Controller &old : controllers_)
    for (const VM_Controller &now : current)
      if (now.type == old.type && now.bus_num == old.bus_num)
      {
        keys[old.key] = now.key;
        break;
      }
  for (VM_Disk_Info &disk : disks_)
  {
    std::map<int, int>::const_iterator key = keys.find(disk.disk_ctrl_key);
    if (key == keys.end())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to find controller key for disk %C.\n"), disk.disk_name.c_str()));
      return false;
    }
    // The old key is overwritten, so a second call would look up new keys in a map of old ones.
    disk.disk_ctrl_key = key->second;
  }
  return true;
}

// Copies the NVRAM piece from the datastore to a local file and uploads it beside the new
// machine's VMX file. The caller treats false as a warning.
bool Instant_Recovery_Worker::restore_nvram()
{
  if (nvram_path_.empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("NVRAM backup piece not found.\n")));
    return false;
  }
  // The instance uuid is part of the path, which keeps workers restoring different machines from
  // sharing one local file.
  Path_Conf path(NVRAM_CACHE_DIR, vm_info_.instance_uuid.c_str(), true, "nvram", 0750);
  if (!path.valid())
    return false;
  std::string const local = path.str();
  std::string dc_path, config;
  // For the config path "[ds1] web/web.vmx" the parts are "ds1" and "web/web", so the file is
  // uploaded as "web/web.nvram" to ds1.
  boost::smatch parts;
  // The steps form one else-if chain instead of returning early, so that success and failure alike
  // reach the removal of the local file below.
  bool done = false;
  HTTP_Session_var session; // the download and the upload share one connection
  if (!soap_.get_config_path(vm_info_.instance_uuid.c_str(), config))
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM's config file path\n")));
  else if (!bounded_regex_match(config, parts, config_path_form()))
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse config path %C\n"), config.c_str()));
  else if (!soap_.get_dc_path_from_vm(vm_info_.instance_uuid.c_str(), dc_path))
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get inventory path of datacenter\n")));
  // The piece lies in the exported snapshot, which is the datastore itself.
  else if (!http_file_access(session, login_info_, nvram_path_, local, dc_path, datastore_name_, true))
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get file %C, %C\n"), nvram_path_.c_str(), "download failed"));
  else if (!http_file_access(session, login_info_, parts[2].str() + ".nvram", local, dc_path, parts[1].str(), false))
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to upload NVRAM file(%C) to vSphere\n"), local.c_str()));
  else
  {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Restored NVRAM file %C.\n"), local.c_str()));
    done = true;
  }
  ::unlink(local.c_str());
  return done;
}

// Makes the machine's writes land on another datastore than the export: the VMX file is changed to
// point there, and a snapshot then opens new delta disks in that place.
bool Instant_Recovery_Worker::redirect_snapshot()
{
  if (redirect_datastore_.empty())
    return true;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Redirecting VM snapshot to datastore %C ...\n"), redirect_datastore_.c_str()));
  VMX_Manager vmx;
  if (!vmx.open(login_info_, vm_info_.instance_uuid))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to download VMX file.\n")));
    return false;
  }
  if (!vmx.redirect_snapshot(login_info_, redirect_datastore_moid_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to redirect snapshot datastore.\n")));
    return false;
  }
  if (!vmx.save())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to upload VMX file.\n")));
    return false;
  }
  // vSphere has to read the changed VMX file before the snapshot is taken, or the snapshot would
  // follow the old settings.
  if (!soap_.reload(vm_info_.vm_moid))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to reload VM.\n")));
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Redirected VM snapshot.\n")));
  std::string const name = "Redirect_Kestrum3_" + local_time_stamp();
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Creating VM snapshot %C...\n"), name.c_str()));
  int snap_id = 0;
  std::string snap_moid;
  if (!soap_.create_snapshot(vm_info_.instance_uuid.c_str(), name.c_str(), snap_id, snap_moid, false))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create VM snapshot.\n")));
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Created VM snapshot.\n")));
  return true;
}

// With start_vm_ off the machine stays powered off, which counts as success, and the record is
// still committed as mounted.
bool Instant_Recovery_Worker::start_vm()
{
  if (!opts_.start_vm_)
    return true;
  if (!soap_.power_vm(vm_info_.vm_moid, true))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to power on VM %C.\n"), vm_info_.vm_name.c_str()));
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("VM is powered on.\n")));
  return true;
}

// Builds the catalogue record from the present members, so values not known yet go out empty and
// later writes fill them in.
Object Instant_Recovery_Worker::record() const
{
  Host_Manager *host = Host_Manager::instance();
  Object record;
  record["uuid"] = Value(cdm_exportation_uuid_);
  record["user_uuid"] = Value(def_.uid);
  record["definition_uuid"] = Value(def_.uid);
  record["host_uuid"] = Value(def_.host_id);
  record["proxy_uuid"] = Value(host != nullptr ? host->uuid() : std::string());
  record["resource_uuid"] = Value(resource_uuid_);
  record["module"] = Value("vmware");
  record["name"] = Value(def_.name);
  record["instance"] = Value(vm_info_.vm_name);
  record["pool_uuid"] = Value(pool_uuid_);
  record["snapshot_uuid"] = Value(snapshot_id_);
  // The uuid of the NFS export, empty until there is one.
  record["stage_uuid"] = Value(record_uuid_);
  record["mount_dir"] = Value(pool_mgr_.mount_point());
  Object attrs;
  attrs["esxi_name"] = Value(vm_info_.host_name);
  attrs["esxi_moid"] = Value(vm_info_.host_moid);
  attrs["datastore_moid"] = Value(datastore_moid_);
  attrs["instance_uuid"] = Value(vm_info_.instance_uuid);
  attrs["filesystem_name"] = Value(pool_mgr_.filesystem());
  // The record is written before the next step, and a mount killed during
  // that step cannot undo it: the unmount starts at what the step may have
  // built (the machine, the datastore, the export), and finds it gone if
  // the step never got that far.
  State const in_flight = state_ == STATE_CREATE_VM ? state_ : static_cast<State>(state_ + 1);
  // With state_ at STATE_EXPORTED_FS the record already speaks of STATE_MOUNTED_DATASTORE. Adding
  // one works only as long as the State values are consecutive and follow the order of the mount.
  attrs["mount_state"] = Value(unmount_state_of(in_flight));
  record["extended_attrs"] = Value(attrs);
  return record;
}

// The first call creates the record and gets its id; later calls update that same record. Only the
// first sets "state", so updates do not touch it.
bool Instant_Recovery_Worker::write_record()
{
  Object current = record();
  if (catalog_id_ == 0)
  {
    current["state"] = Value("mounting");
    if (write_catalog_record(current, static_cast<int>(def_.max_retry_seconds), catalog_id_))
      return true;
  }
  else if (update_catalog_record(catalog_id_, current))
    return true;
  ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to record the mount's progress.\n")));
  return false;
}

// Writes the final values first and changes the state to "mounted" afterwards, so that a record so
// marked is already complete.
bool Instant_Recovery_Worker::commit_catalog()
{
  if (!write_record())
    return false;
  std::string const uid = def_.uid;
  return update_instant_recovery_state(catalog_id_, "mounted", &uid, nullptr);
}

// Undoes the mount in reverse order: the switch enters at the step reached and falls through to
// the earlier ones. A step that fails is logged and clears all_undone, and the later steps still
// get their turn unless they depend on it.
void Instant_Recovery_Worker::clean_up()
{
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Cleaning up after job failure ...\n")));
  bool all_undone = true;
  switch (state_)
  {
  case STATE_CREATE_VM:
    // A notification that fails is only logged. It does not count as something left standing, so
    // the record can still be deleted.
    if (!cdm_exportation_uuid_.empty())
    {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Notifying exportation %C unmount ...\n"), cdm_exportation_uuid_.c_str()));
      if (!cdm_notify_exportation_unmounted(cdm_exportation_uuid_))
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to notify exportation unmount.\n")));
    }
    // fall through
  case STATE_MOUNTED_DATASTORE:
    // create_vm stores vm_moid before it raises state_, so a machine can exist in either state;
    // the moid decides, not the state.
    if (!vm_info_.vm_moid.empty())
    {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Deleting VM %C ...\n"), vm_info_.vm_name.c_str()));
      if (soap_.delete_vm(vm_info_.vm_moid))
        vm_info_.vm_moid.clear();
      else
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to delete VM %C.\n"), vm_info_.vm_name.c_str()));
        all_undone = false;
      }
    }
    // The new machine is dealt with first, because the old one comes back under the same name.
    replaced_.put_back(soap_);
    // fall through
  case STATE_EXPORTED_FS:
    // The datastore goes before the export is withdrawn, so that ESXi is not left with a mount
    // whose server no longer answers for it.
    if (!datastore_moid_.empty())
    {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Removing datastore %C ...\n"), datastore_moid_.c_str()));
      if (soap_.remove_datastore(vm_info_.host_moid, datastore_moid_))
        datastore_moid_.clear();
      else
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to remove datastore.\n")));
        all_undone = false;
      }
    }
    // fall through
  case STATE_MOUNTED_FS:
    // An export can be known even though state_ never reached STATE_EXPORTED_FS, because
    // export_filesystem looks up one whose answer was lost. That is why the uuid is tested here.
    if (!record_uuid_.empty())
    {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Unexporting NFS filesystem %C ...\n"), record_.path.c_str()));
      if (nfs_operator_.unexport_record(record_uuid_, 10))
        record_uuid_.clear();
      else
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to unexport NFS record.\n")));
        all_undone = false;
      }
    }
    // The exportation stays with an export that stays: its removal by the
    // unmount is what gives the filesystem back to the pool.
    if (!cdm_exportation_uuid_.empty() && record_uuid_.empty())
    {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Unsharing exportation %C and its copy ...\n"), cdm_exportation_uuid_.c_str()));
      if (cdm_unshare_copy(cdm_exportation_uuid_))
        cdm_exportation_uuid_.clear();
      else
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to unshare copy %C.\n"), cdm_exportation_uuid_.c_str()));
        all_undone = false;
      }
    }
    // fall through
  case STATE_INIT:
    // A filesystem still exported stays: deleting it would leave the export
    // to whatever later takes its name. The record keeps both for the unmount.
    if (!record_uuid_.empty())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Keeping filesystem %C, its export %C is not withdrawn.\n"),
                 pool_mgr_.filesystem().c_str(), record_uuid_.c_str()));
      all_undone = false;
    }
    else if (!pool_mgr_.umount_and_delete())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to delete filesystem.\n")));
      all_undone = false;
    }
  }
  // Without an id the run failed before its first record was written, so there is nothing to
  // delete or mark.
  if (catalog_id_ == 0)
    return;
  // The record goes only with the last thing it describes; otherwise it
  // stays, marked "error", for an unmount to finish the work.
  std::string const uid = def_.uid;
  if (all_undone)
  {
    if (!delete_instant_recovery_catalog(catalog_id_, uid))
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to delete instant recovery catalog.\n")));
    return;
  }
  // The ids of things already removed have been emptied above, so this record names what is left.
  // The state is not lowered, so mount_state still speaks of the farthest step.
  Object const current = record();
  Object const attrs = current.at("extended_attrs").get_obj();
  update_catalog_record(catalog_id_, current);
  update_instant_recovery_state(catalog_id_, "error", &uid, &attrs);
}
