#include "vmware/job/backup_executor.h"

#include "vmware/common/aside_record.h"
#include "vmware/common/vmware_connect_params.h"
#include "vmware/job/backup_entries.h"
#include "vmware/job/backup_servant_params.h"
#include "vmware/job/definition_storage_settings.h"
#include "vmware/job/scope_exit.h"

#include "backup_set/common/vmware_backup_set.h"
#include "catalog/catalog_operator.h"
#include "client_io/client_io_ex.h"
#include "client_io/util.h"
#include "http/upstream_json_restful_client.h"
#include "identity/host_manager.h"
#include "job/job_alert.h"
#include "json_rpc/json_rpc_response.h"
#include "json_spirit/json_params_helper.h"
#include "storage/scsi_target_manager.h"
#include "utils/pool/pool_info_util.h"

#include <ace/Log_Msg.h>


#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <new>

namespace
{
  bool is_backup_subtype(int subtype)
  {
    return subtype == JOB_DEFINITION_SUBTYPE_FULL || subtype == JOB_DEFINITION_SUBTYPE_INCREMENTAL ||
           subtype == JOB_DEFINITION_SUBTYPE_CUMULATIVE || subtype == JOB_DEFINITION_SUBTYPE_MERGE;
  }

  // Commits of one set, and questions to the catalogue whether it holds it,
  // before the machine is judged: the answer of a commit the server stored
  // may be lost, and a commit of the same set again replaces it with itself.
  // The pause before try n is n seconds.
  const int COMMIT_ATTEMPTS = 3;
  const int LOOKUP_ATTEMPTS = 3;

  // What of the record a VM restore rebuilds the machine from and it lacks
  // (the hardware lists, the configuration file); empty when nothing.
  std::string missing_for_machine_restore(const VM_Catalog_Record &record)
  {
    if (!record.has_controllers)
      return "controllers";
    if (!record.has_network_adapters)
      return "network adapters";
    if (!record.has_cd_roms)
      return "CD-ROM drives";
    for (const VM_Catalog_Record::Piece &piece : record.pieces)
    {
      const std::string *type = json_spirit::object_get_str(piece.extended_attrs, "type");
      if (type != nullptr && *type == "config" && piece.extended_attrs.count("id") != 0)
        return std::string();
    }
    return "configuration file";
  }
}

VMware_Backup_Executor::VMware_Backup_Executor(Job &job)
  : VMware_Servant_Executor<VMware_Backup_Source, VMware_Backup_Options>(job)
{
}

VMware_Backup_Executor::~VMware_Backup_Executor() = default;

bool VMware_Backup_Executor::execute_i(const Action_Options *opts)
{
  Job_Guard_Ptr const guard = make_host_guard();
  if (!guard)
    return false;

  // A definition without options runs with the defaults.
  VMware_Backup_Options const defaults;
  const VMware_Backup_Options &options = opts_ != nullptr ? *opts_ : defaults;
  if (!begin_run(options, is_backup_subtype(def_.subtype), "backup", "a backup type"))
    return false;
  std::set<std::string> retry_set;
  VMware_Backup_Entries::resolve_action_options(opts, retry_set);

  Pool_Info pool;
  Client_IO_Base::Options io_options = options.io_options_;
  if (!prepare_storage_options(options, pool, io_options))
    return false;
  pool_url_ = pool.url;
  storage_options_ = io_options;
  Backup_Servant_Params params;
  if (!prepare_servant_params(options, pool, io_options, params))
    return false;

  if (def_.max_retry_seconds != 0)
    login_info_.retry_timeout = def_.max_retry_seconds;
  if (!soap_.login(login_info_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to login vSphere\n")));
    return false;
  }
  // A machine a killed restore of this host left out of the inventory
  // comes back without waiting for the next restore (a look at a directory
  // when none was left).
  Aside_Record::recover_left(soap_, Aside_Record::Before_Register());
  if (!choose_vddk_version(soap_, options))
    return false;

  // From here on the parameter file, once written, goes with the run, also
  // when the preparation below fails.
  Scope_Exit remove_vddk_params;
  if (!prepare_vddk_params_file(options, vddk_version_ != VDDK_FREE))
    return false;
  remove_vddk_params.arm([this] { remove_vddk_params_file(); });

  std::unique_ptr<scheduler_type> scheduler =
    make_scheduler(options.channels_, def_.retry_count, def_.retry_interval,
                   static_cast<unsigned>(std::max(options.parallel_vms_per_host_, 0)));
  if (!scheduler)
    return false;

  VMware_Progress_Handler progress(act_, def_, evt_handler_);
  if (!queue_machines(options, progress, params.dump_shared(), retry_set, *scheduler))
    return false;
  return run_servants(*scheduler, progress, "backup", std::function<void()>());
}

bool VMware_Backup_Executor::prepare_storage_options(const VMware_Backup_Options &options, Pool_Info &pool,
                                                     Client_IO_Base::Options &io_options)
{
  io_options.extra_options.clear();
  Upstream_JSON_RESTful_Client *client = Upstream_JSON_RESTful_Client::instance();
  if (client == nullptr || !get_pool_info(*client, tgt_.uuid, nullptr, pool, false, nullptr, 0, -1, true))
    return false;
  if (!set_options_by_pool(io_options, pool))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid encryption setting\n")));
    return false;
  }
  set_options_by_job_def(io_options, Definition_Storage_Settings(def_),
                         static_cast<size_t>(std::max(options.channels_, 1)));
  set_options_by_host(io_options);
  io_options.dedup_chunk_size = static_cast<size_t>(VMware_Connect_Params::instance()->dedup_chunk_size());
  // A merge set is kept as raw disk images in a pool filesystem whose
  // snapshots are exported and run as datastores: compressed images could be
  // neither mounted nor read by a host, so merge runs never compress.
  if (def_.subtype == JOB_DEFINITION_SUBTYPE_MERGE)
    io_options.compression_method = COMPR_NONE;
  else if (io_options.compression_method == COMPR_NONE)
    io_options.compression_method = COMPR_AUTO;
  return true;
}

bool VMware_Backup_Executor::prepare_servant_params(const VMware_Backup_Options &options, const Pool_Info &pool,
                                                    const Client_IO_Base::Options &io_options,
                                                    Backup_Servant_Params &params)
{
  params.target_uri = pool.url;
  params.job_act_id = job_act_id_;
  params.backup_type = static_cast<int>(def_.subtype);
  params.pool_id = tgt_.uuid;
  if (!fill_servant_params(params, options, io_options))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get address of backupd\n")));
    return false;
  }
  return true;
}

bool VMware_Backup_Executor::queue_machines(const VMware_Backup_Options &options, VMware_Progress_Handler &progress,
                                            const json_spirit::Object &shared_params,
                                            const std::set<std::string> &retry_set, scheduler_type &scheduler)
{
  VMware_Backup_Entries entries(
    soap_, login_info_, options, *src_, [this] { return canceled(); },
    [this](int level, uint64_t code, uint64_t flag, const json_spirit::Value &params) {
      write_job_alert(job_, level, code, flag, params, 1);
    });
  std::vector<VMware_Backup_Entries::Machine> machines;
  bool const prepared = entries.prepare_entries(progress, shared_params, vms_hist_, retry_set, machines);
  // An entry whose machines could not be listed counts as a machine that
  // failed: a run must not pass for a success when what it was to back up
  // could not be found.
  total_vm_ = static_cast<uint32_t>(std::max(entries.total_vm(), 0) + entries.unresolved_entries());
  if (!prepared)
    return false;

  for (const VMware_Backup_Entries::Machine &machine : machines)
  {
    if (!machine.ok)
      continue;
    std::shared_ptr<VMware_Servant_Task> task(new (std::nothrow) VMware_Servant_Task(
      "vmware.backup", machine.info.vm_name, machine.info.vm_uuid, machine.info.instance_uuid, machine.info.vm_moid,
      task_vddk_params_path(), vddk_version_, machine.params, *this));
    if (!task)
    {
      errno = ENOMEM;
      return false;
    }
    task->name(machine.task_name);
    task->owner(machine.info.host_uuid);
    task->uuid(machine.info.instance_uuid);
    task->run_tag(job_act_id_);
    // A refusal is logged by the scheduler; the machine then stays failed.
    scheduler.enqueue_task(task);
  }
  return true;
}

void VMware_Backup_Executor::raise_alert(int level, uint64_t code, const json_spirit::Value &params)
{
  write_job_alert(job_, level, code, 0, params, 1);
}

Task_Base::Error VMware_Backup_Executor::handle_input(const std::string &vm_name, const std::string &vm_uuid,
                                                      const std::string &instance_uuid, const std::string &vm_moid,
                                                      JSON_RPC_Object_var response)
{
  const JSON_RPC_Response *answer = answer_of(response);
  if (answer == nullptr)
    return Task_Base::CODE_FAILED;

  Backup_Servant_Result result;
  std::string error;
  bool const read = result.load(answer->result(), error);
  forward_alerts(result);
  if (!read)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get catalog info of VM %C: %C\n"), vm_uuid.c_str(), error.c_str()));
    return Task_Base::CODE_FAILED;
  }
  VM_History *hist = get_vm_hist(vms_hist_, vm_moid);
  if (hist != nullptr)
    record_history_times(*hist, vm_moid, result, "backup");
  if (!result.succeeded)
    return result.retry ? Task_Base::CODE_FAILED_RETRY : Task_Base::CODE_FAILED;

  // A set that a restore could not make the machine from would pass for a
  // backup of it: it is not committed, and the machine is tried again.
  std::string const missing = missing_for_machine_restore(result.catalog);
  if (!missing.empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("The backup set of VM %C has no %C, a restore could not rebuild the machine: it is not committed.\n"),
               vm_name.c_str(), missing.c_str()));
    if (find_backup_set(result.catalog.uuid) == SET_ABSENT)
      remove_uncommitted_set(result.catalog);
    return Task_Base::CODE_FAILED_RETRY;
  }

  Set_Presence const stored = commit_backup_set(vm_uuid, instance_uuid, vm_moid, result.catalog);
  if (stored != SET_HELD)
  {
    json_spirit::Value params;
    json_spirit::params_to_array(params, vm_name);
    raise_alert(LV_ERROR, AGENT_VMWARE_CODE_COMMIT_CATALOG_FAILED, params);
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write VM %C's catalog to backupd\n"), vm_name.c_str()));
    // A set the catalogue might hold keeps its data: only one it says it
    // does not hold is removed.
    if (stored == SET_ABSENT)
      remove_uncommitted_set(result.catalog);
    else
      ACE_ERROR((LM_WARNING, ACE_TEXT("Keeping the data of backup set %C: the catalogue may hold it.\n"),
                 result.catalog.uuid.c_str()));
    return Task_Base::CODE_FAILED;
  }
  // Counted only once the set is stored: a machine whose set could not be
  // committed has nothing in the catalogue to add to the job's totals.
  act_size_ += static_cast<uint64_t>(std::max<int64_t>(result.catalog.act_size, 0));
  act_set_size_ += static_cast<uint64_t>(std::max<int64_t>(result.catalog.act_set_size, 0));
  act_storaged_size_ += static_cast<uint64_t>(std::max<int64_t>(result.catalog.act_set_storage_size, 0));
  if (hist != nullptr)
  {
    hist->size = result.catalog.act_size;
    hist->set_size = result.catalog.act_set_size;
    hist->storaged_size = result.catalog.act_set_storage_size;
    hist->succeed = true;
  }
  ++succeed_vm_;
  return Task_Base::CODE_SUCCESS;
}

VMware_Backup_Executor::Set_Presence VMware_Backup_Executor::find_backup_set(const std::string &set_uuid)
{
  json_spirit::Object const filter{{"uuid", set_uuid}, {"cmode", "rb_orm_rows"}};
  for (int attempt = 1;; ++attempt)
  {
    Catalog_Operator catalog(-1, static_cast<int>(def_.max_retry_seconds));
    json_spirit::Value rows;
    const json_spirit::Array *found = nullptr;
    if (catalog.get_view("vmware", "catalogs", filter, rows) && rows.type() == json_spirit::obj_type)
      found = json_spirit::object_get_array(rows.get_obj(), "rows");
    if (found != nullptr)
    {
      for (const json_spirit::Value &row : *found)
      {
        const std::string *uuid =
          row.type() == json_spirit::obj_type ? json_spirit::object_get_str(row.get_obj(), "uuid") : nullptr;
        if (uuid != nullptr && *uuid == set_uuid)
          return SET_HELD;
      }
      // Rows of other sets only: the filter was not applied, nothing is
      // known of this one.
      return found->empty() ? SET_ABSENT : SET_UNKNOWN;
    }
    if (attempt == LOOKUP_ATTEMPTS || wait_while_running(attempt))
      return SET_UNKNOWN;
  }
}

// A set the catalogue does not hold is never read again: what its servant
// wrote goes. A merge run's filesystem goes back to the set before, its
// snapshot with it; the other kinds' images are removed.
void VMware_Backup_Executor::remove_uncommitted_set(const VM_Catalog_Record &record)
{
  if (record.backup_type == "merge")
  {
    remove_uncommitted_merge(record);
    return;
  }
  Client_IO_Ex client;
  std::string const target = pool_url_ + "/" + src_->id();
  if (!client.connect(target, storage_options_))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to connect to storage server %C: %C\n"), target.c_str(), client.error()));
    return;
  }
  for (const VM_Catalog_Record::Piece &piece : record.pieces)
    if (!client.remove(piece.path))
      ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to delete backup piece %C, %C\n"), piece.path.c_str(), client.error()));
}

// The run's snapshot goes, then the filesystem returns to the snapshot of
// the set before. A filesystem left without snapshots holds no set at all
// (the run started it): it goes whole, as a rollback has nothing to return
// it to.
void VMware_Backup_Executor::remove_uncommitted_merge(const VM_Catalog_Record &record)
{
  if (record.merge_backup_id.empty() || record.snapshot_id.empty())
    return;
  Host_Manager *host = Host_Manager::instance();
  SCSI_Target_Manager pool(pool_url_, host != nullptr ? host->access_key() : std::string(), tgt_.uuid, nullptr);
  if (!pool.delete_filesystem_snapshot(record.merge_backup_id, record.snapshot_id))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to roll back filesystem %C of an uncommitted backup set.\n"),
               record.merge_backup_id.c_str()));
    return;
  }
  json_spirit::Object info;
  int status = 0;
  const json_spirit::Array *snapshots = nullptr;
  if (pool.list_filesystem_info(record.merge_backup_id, info, true, status))
    snapshots = json_spirit::object_get_array(info, "snapshots");
  bool const removed = snapshots != nullptr && snapshots->empty()
                         ? pool.delete_filesystem(record.merge_backup_id, nullptr)
                         : pool.rollback_filesystem(record.merge_backup_id);
  if (!removed)
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to roll back filesystem %C of an uncommitted backup set.\n"),
               record.merge_backup_id.c_str()));
}

VMware_Backup_Executor::Set_Presence VMware_Backup_Executor::commit_backup_set(const std::string &vm_uuid,
                                                                             const std::string &instance_uuid,
                                                                             const std::string &vm_moid,
                                                                             const VM_Catalog_Record &record)
{
  VMware_Backup_Set set;
  Host_Manager *host = Host_Manager::instance();
  set.definition_uuid = def_.uid;
  set.definition_name = def_.name;
  set.agent = host != nullptr ? host->uuid() : std::string();
  set.host_uuid = def_.host_id;
  set.resource_uuid = src_->id();
  set.activity_uuid = job_act_id_;
  set.create_time = static_cast<int64_t>(::time(nullptr));
  set.instance_uuid = instance_uuid;
  set.source_uuid = src_->id();
  set.vm_uuid = vm_uuid;
  set.vm_instance_uuid = instance_uuid;
  set.vcenter_host = login_info_.host;

  Backup_Set_Storage storage;
  storage.pool_uuid = tgt_.uuid;
  storage.extended_attrs["impl_version"] = 1;

  set.uuid = record.uuid;
  set.start_time = record.start_time;
  set.incarnation = record.incarnation;
  set.version = record.version;
  set.parent_uuid = record.parent_uuid;
  set.vm_name = record.vm_name;
  set.instance_name = record.vm_name;
  set.minor_resource_id = record.minor_resource_id;
  set.backup_type = record.backup_type;
  set.esxi_name = record.esxi_name;
  set.esxi_moid = record.esxi_moid;
  set.esxi_uuid = record.esxi_uuid;
  set.resource_pool_moid = record.resource_pool_moid;
  set.resource_pool_name = record.resource_pool_name;
  set.firmware = record.firmware;
  set.hardware_version = record.version;
  set.guestos_id = record.guestos_id;
  set.memory_size = static_cast<uint32_t>(record.memory_size);
  set.cpu_num = static_cast<uint32_t>(record.cpu_num);
  set.cpu_cores_per_socket = static_cast<uint32_t>(record.cpu_cores_per_socket);
  set.datastore = record.datastore;
  set.folder_moid = record.folder_moid;
  set.is_template = record.is_template;
  set.act_set_size = static_cast<uint64_t>(std::max<int64_t>(record.act_set_size, 0));
  set.act_size = static_cast<uint64_t>(std::max<int64_t>(record.act_size, 0));
  set.snapshot_id = record.snapshot_id;
  if (record.has_controllers)
    set.controllers = record.controllers;
  if (record.has_network_adapters)
    set.network_adapters = record.network_adapters;
  if (record.has_cd_roms)
    set.cd_roms = record.cd_roms;
  set.tags = record.tags;
  if (record.has_custom_fields)
    set.custom_fields = record.custom_fields;
  set.merge_backup_id = record.merge_backup_id;
  storage.storage_size = static_cast<uint64_t>(std::max<int64_t>(record.act_set_storage_size, 0));

  if (record.backup_type == "merge")
  {
    storage.extended_attrs["snapshot_id"] = record.snapshot_id;
    storage.extended_attrs["type"] = "filesystem";
  }
  set.add_storage(storage);
  for (const VM_Catalog_Record::Piece &piece : record.pieces)
    set.add_piece(Backup_Piece(piece.path, piece.size, piece.extended_attrs));
  // Later merge runs read it back to tell this format from older ones.
  set.extended_attrs["version"] = 0;

  for (int attempt = 1;; ++attempt)
  {
    Catalog_Operator catalog(-1, static_cast<int>(def_.max_retry_seconds));
    if (catalog.commit(set, true))
      return SET_HELD;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to commit the backup set of VM %C: %C\n"), vm_moid.c_str(),
               catalog.error().c_str()));
    if (attempt == COMMIT_ATTEMPTS || wait_while_running(attempt))
      break;
    ACE_ERROR((LM_WARNING, ACE_TEXT("Committing the backup set of VM %C again ...\n"), vm_moid.c_str()));
  }
  // What the catalogue holds decides: a set stored by a commit whose answer
  // was lost is the machine's backup.
  Set_Presence const presence = find_backup_set(set.uuid);
  if (presence == SET_HELD)
    ACE_ERROR((LM_WARNING, ACE_TEXT("The catalogue holds backup set %C of VM %C although its commit was not confirmed.\n"),
               set.uuid.c_str(), vm_moid.c_str()));
  return presence;
}
