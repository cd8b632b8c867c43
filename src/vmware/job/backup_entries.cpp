/*
 * Turns the entries of a backup job into the list of machines to back up. prepare_entries drives
 * it in two passes: collect first gathers uuids, names and disk lists in maps, expanding
 * containers and tags through get_vms, and then each uuid is looked up on the server and given a
 * progress row, a history record and task parameters. The retry set from resolve_action_options
 * has to be ready before that and decides which machines are skipped. A malformed entry ends the
 * preparation, while a container that cannot be listed is only counted.
 */
#include "vmware/job/backup_entries.h"

#include "vmware/common/automation_restful_client.h"
#include "vmware/common/websvcs_utils.h"

#include "job/job_alert.h"
#include "json_spirit/json_params_helper.h"
#include "runtime/uuid_string.h"

#include <ace/Log_Msg.h>

#include <ctime>
#include <stdexcept>

namespace
{
  // Null means the key is absent or not a string. The pointer leads into object, so it is valid
  // only while that member stays in place.
  const std::string *string_member(const json_spirit::Object &object, const char *key)
  {
    json_spirit::Object::const_iterator it = object.find(key);
    if (it == object.end() || it->second.type() != json_spirit::str_type)
      return nullptr;
    return &it->second.get_str();
  }

  // Throws where string_member returns null; prepare_entries catches it around collect and ends
  // the preparation.
  const std::string &required_string(const json_spirit::Object &object, const char *key)
  {
    json_spirit::Object::const_iterator it = object.find(key);
    if (it == object.end())
      throw std::runtime_error(std::string("\"") + key + "\" is missing");
    if (it->second.type() != json_spirit::str_type)
      throw std::runtime_error(std::string("\"") + key + "\" is not a string");
    return it->second.get_str();
  }
}

// cancelled and alert may be empty: both are tested before they are called.
VMware_Backup_Entries::VMware_Backup_Entries(WebService_Util &ws, const VMware_Login &login,
                                             const VMware_Backup_Options &options, VMware_Backup_Source &source,
                                             Cancel_Test cancelled, Alert_Sink alert)
  : ws_(ws),
    login_(login),
    options_(options),
    source_(source),
    cancelled_(std::move(cancelled)),
    alert_(std::move(alert)),
    exclusion_filter_(options.exclude_, std::vector<std::string>(), "/", true),
    total_vm_(0),
    unresolved_entries_(0)
{
}

// Only ids of machines are kept, and malformed elements are passed over. Options without a usable
// list leave the set empty, which prepare_entries takes as an ordinary run over all machines. It
// compares the ids with moids.
bool VMware_Backup_Entries::resolve_action_options(const json_spirit::Object *opts, std::set<std::string> &retry_set)
{
  ACE_DEBUG((LM_INFO, ACE_TEXT("Resolving VMware backup retry entries.\n")));
  if (opts == nullptr)
    return true;
  json_spirit::Object::const_iterator entries = opts->find("retry_entries");
  if (entries == opts->end() || entries->second.type() != json_spirit::array_type)
    return true;
  for (const json_spirit::Value &element : entries->second.get_array())
  {
    if (element.type() != json_spirit::obj_type)
      continue;
    const std::string *id = string_member(element.get_obj(), "id");
    const std::string *type = string_member(element.get_obj(), "type");
    if (id != nullptr && type != nullptr && *type == "VirtualMachine")
      retry_set.insert(*id);
  }
  return true;
}

// The filter is built from the exclusion list, so its "include" answer means that the name matches
// and is to be left out.
bool VMware_Backup_Entries::excluded(const std::string &name) const
{
  return exclusion_filter_.is_include(name, false);
}

// False ends the whole preparation, so it is kept for entries that cannot be read. An excluded
// machine or a container that cannot be listed returns true, and the other entries still count.
bool VMware_Backup_Entries::collect(const json_spirit::Object &entry, std::map<std::string, std::string> &vm_map,
                                    std::map<std::string, json_spirit::Array> &disk_map)
{
  const std::string &type = required_string(entry, "type");
  const std::string &moid = required_string(entry, "moid");
  const std::string &name = required_string(entry, "name");
  if (type.empty() || moid.empty() || name.empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse job entries, some parameters are empty\n")));
    return false;
  }

  if (type == "VirtualMachine")
  {
    if (excluded(name))
    {
      ACE_DEBUG((LM_INFO, ACE_TEXT("Excluded VM %C.\n"), name.c_str()));
      return true;
    }
    const std::string *uuid = string_member(entry, "uuid");
    if (uuid == nullptr || uuid->empty())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM uuids from backup job entries\n")));
      return false;
    }
    // The key is the uuid as the entry gives it, while machines from containers are keyed by
    // instance uuid; prepare_entries sorts out the overlap. Disk lists come only from single
    // machine entries.
    vm_map[*uuid] = name;
    json_spirit::Object::const_iterator disks = entry.find("disks");
    if (disks != entry.end() && disks->second.type() == json_spirit::array_type)
      disk_map[*uuid] = disks->second.get_array();
    return true;
  }

  json_spirit::Array listed;
  if (!get_vms(type, moid, listed))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VMs from %C, type %C\n"), name.c_str(), type.c_str()));
    ++unresolved_entries_;
    return true;
  }
  for (const json_spirit::Value &vm : listed)
  {
    const std::string *instance_uuid =
      vm.type() == json_spirit::obj_type ? string_member(vm.get_obj(), "instance_uuid") : nullptr;
    const std::string *vm_name = vm.type() == json_spirit::obj_type ? string_member(vm.get_obj(), "name") : nullptr;
    // Without an instance uuid there is no key for the map; the listing leaves that column out
    // when the server did not answer it.
    if (instance_uuid == nullptr || vm_name == nullptr)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("The VM information obtained from %C is incomplete\n"), name.c_str()));
      continue;
    }
    // Exclusion is tested on each machine's own name; the container's name is not tested.
    if (excluded(*vm_name))
    {
      ACE_DEBUG((LM_INFO, ACE_TEXT("Excluded VM %C.\n"), vm_name->c_str()));
      continue;
    }
    vm_map[*instance_uuid] = *vm_name;
  }
  return true;
}

// On true, machines holds the ones to back up and, in an ordinary run, also those whose lookup
// failed, with ok false. Machines skipped in a retry run get a progress row but are not in the
// list. False comes from a cancel, a bad entry or a missing set uuid, and the outputs may be
// partly filled by then.
bool VMware_Backup_Entries::prepare_entries(VMware_Progress_Handler &progress,
                                            const json_spirit::Object &shared_params, VM_History_Map &history,
                                            const std::set<std::string> &retry_set, std::vector<Machine> &machines)
{
  bool const retry_run = !retry_set.empty();
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Getting list of backup VMs ...\n")));
  time_t started = ::time(nullptr);

  std::map<std::string, std::string> vm_map;
  std::map<std::string, json_spirit::Array> disk_map;
  for (const json_spirit::Value &entry : source_.entries())
  {
    if ((cancelled_ && cancelled_()) || entry.type() != json_spirit::obj_type)
      return false;
    try
    {
      if (!collect(entry.get_obj(), vm_map, disk_map))
        return false;
    }
    catch (const std::exception &e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse job entries, %C\n"), e.what()));
      return false;
    }
  }

  // Starts as the number of keys and is lowered for duplicates and for machines a retry skips: 5
  // keys with 1 duplicate and 2 skipped leave 2. In an ordinary run a failed lookup stays counted.
  total_vm_ = static_cast<int>(vm_map.size());
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Got the list of backup VMs, total %d VMs, cost %Qs\n"), total_vm_,
             static_cast<uint64_t>(::time(nullptr) - started)));
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Getting backup VMs information ...\n")));
  started = ::time(nullptr);

  // The machines already taken, by instance uuid: two keys of one machine
  // (its BIOS uuid from an entry, its instance uuid from a container) must
  // not give two backups of it.
  std::set<std::string> taken;
  for (const std::map<std::string, std::string>::value_type &vm : vm_map)
  {
    if (cancelled_ && cancelled_())
      return false;
    Machine machine;
    machine.ok = get_vm_basic_info(vm.first, vm.second, machine.info);
    // A machine whose lookup failed gets a fresh uuid, which keeps its progress row and history
    // record apart from those of other failed machines.
    machine.id = machine.ok ? machine.info.vm_moid : uuid_string();
    machine.display_name = machine.info.vm_name.empty() ? vm.second : machine.info.vm_name;

    // Done before progress.add, so a duplicate gets no row. ok is tested first because a failed
    // lookup may leave the instance uuid empty, and such machines would otherwise look like one.
    if (machine.ok && !taken.insert(machine.info.instance_uuid).second)
    {
      ACE_DEBUG((LM_INFO, ACE_TEXT("VM %C is listed more than once, it is backed up once.\n"),
                 machine.display_name.c_str()));
      --total_vm_;
      continue;
    }

    if (retry_run)
    {
      machine.ok = machine.ok && retry_set.count(machine.id) != 0;
      machine.progress_index =
        progress.add(machine.id, machine.display_name,
                     machine.ok ? VMware_Progress_Handler::STATE_INIT : VMware_Progress_Handler::STATE_SKIPPED, true);
      if (!machine.ok)
      {
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("Skip VM %C in retry task.\n"), vm.second.c_str()));
        --total_vm_;
        continue;
      }
    }
    else
    {
      machine.progress_index =
        progress.add(machine.id, machine.display_name,
                     machine.ok ? VMware_Progress_Handler::STATE_INIT : VMware_Progress_Handler::STATE_FAILED, true);
    }

    VM_History *hist = add_vm_hist(history, machine.id);
    if (hist != nullptr)
    {
      hist->host = machine.info.host_name;
      hist->name = machine.display_name;
      // The field takes machine.id, which is the moid for a machine that was found.
      hist->uuid = machine.id;
      hist->retry = retry_run;
    }

    if (machine.ok)
    {
      machine.task_name = machine.info.vm_moid + "_backup_task";
      if (!add_machine_params(machine, shared_params, disk_map))
        return false;
    }
    machines.push_back(std::move(machine));
  }

  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Got backup VMs information, cost %Qs\n"),
             static_cast<uint64_t>(::time(nullptr) - started)));
  return true;
}

// Later writes win: the shared parameters are copied first, then come the machine's own ids, the
// login's members and the disk list. Working on a copy keeps one machine's values out of the next
// one's.
bool VMware_Backup_Entries::add_machine_params(Machine &machine, const json_spirit::Object &shared_params,
                                               const std::map<std::string, json_spirit::Array> &disk_map)
{
  std::string const set_uuid = uuid_string();
  if (!is_uuid_string(set_uuid))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to generate backup set UUID\n")));
    return false;
  }
  json_spirit::Object &params = machine.params;
  params = shared_params;
  params["vm_uuid"] = machine.info.vm_uuid;
  params["instance_uuid"] = machine.info.instance_uuid;
  params["vm_moid"] = machine.info.vm_moid;
  params["backup_set_uuid"] = set_uuid;
  for (const json_spirit::Object::value_type &member : login_.dump())
    params[member.first] = member.second;
  // The instance uuid's list, when both have one, is the later and wins.
  for (const std::string *key : {&machine.info.vm_uuid, &machine.info.instance_uuid})
  {
    // disk_map is keyed by the uuid the job entry gave, which may be either of the two, so both
    // are tried. Without a list "disks" stays as it was.
    std::map<std::string, json_spirit::Array>::const_iterator disks = disk_map.find(*key);
    if (disks != disk_map.end())
      params["disks"] = disks->second;
  }
  return true;
}

// Stops at the first step that fails. info may be partly filled then: if only the host lookup
// fails, the names and uuids are set, and prepare_entries still shows the server's name for the
// machine.
bool VMware_Backup_Entries::get_vm_basic_info(const std::string &key, const std::string &name, VM_Basic_Info &info)
{
  // Without a login the uuid check below could fail as well and raise the alert for a machine that
  // was not found.
  if (!ws_.login_status())
    return false;
  bool conflict = false;
  if (!ws_.check_uuid_conflict(key.c_str(), conflict))
  {
    if (alert_)
    {
      json_spirit::Value params;
      json_spirit::params_to_array(params, name);
      alert_(LV_ERROR, AGENT_VMWARE_CODE_GET_VM_FAILED, 0, params);
    }
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to backup VM %C, VM does not exist.\n"), name.c_str()));
    return false;
  }
  if (conflict)
  {
    if (alert_)
    {
      json_spirit::Value params;
      json_spirit::params_to_array(params, name, key);
      alert_(LV_ERROR, AGENT_VMWARE_CODE_DUPLICATE_VM_UUID, 0, params);
    }
    ACE_ERROR((LM_ERROR, ACE_TEXT("VM UUID %C conflicts.\n"), key.c_str()));
    return false;
  }
  VM_Info vm;
  if (!ws_.get_vm_info(key.c_str(), vm))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM %C info.\n"), name.c_str()));
    return false;
  }
  info.vm_name = vm.vm_name;
  info.vm_moid = vm.vm_moid;
  info.vm_uuid = vm.vm_uuid;
  info.instance_uuid = vm.instance_uuid;
  std::string host_moid;
  if (!ws_.get_host_info(key.c_str(), info.host_uuid, info.host_name, host_moid))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get host info of VM %C\n"), name.c_str()));
    return false;
  }
  return true;
}

// Categories and tags are not inventory objects that a container view can start from, so they go
// through the Automation API; other types go to the web service.
bool VMware_Backup_Entries::get_vms(const std::string &type, const std::string &moid, json_spirit::Array &out)
{
  if (type != "Category" && type != "Tag")
    return ws_.get_vms(type, moid, out, nullptr);
  return get_tagged_vms(type, moid, out);
}

// Finds what carries the tags and lists its machines. Tagged containers are expanded straight into
// out; tagged machines come with a moid only and need two more lookups. A machine found both ways
// appears twice in out, and collect merges the rows by instance uuid.
bool VMware_Backup_Entries::get_tagged_vms(const std::string &type, const std::string &moid, json_spirit::Array &out)
{
  VM_Version version;
  if (!ws_.get_vsphere_version(version))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get vSphere version.\n")));
    return false;
  }
  Automation_RESTful_Client client(login_, version);
  if (!client.connected())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create Automation session.\n")));
    return false;
  }

  std::vector<Tag_Association> associations;
  if (type == "Category")
  {
    std::vector<Tag> tags;
    if (!client.list_tag(moid, tags, false))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to list category %C's tags.\n"), moid.c_str()));
      return false;
    }
    // A category without tags is an empty result, not a failure.
    if (tags.empty())
      return true;
    std::vector<std::string> tag_ids;
    for (const Tag &tag : tags)
      tag_ids.push_back(tag.id);
    if (!client.list_tags_association(tag_ids, associations))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to list tags association.\n")));
      return false;
    }
  }
  else if (!client.list_tag_association(moid, associations))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to list tag %C's association.\n"), moid.c_str()));
    return false;
  }

  json_spirit::Array tagged_vms;
  for (const Tag_Association &association : associations)
  {
    if (association.type == "VirtualMachine")
    {
      tagged_vms.push_back(json_spirit::Object{{"type", association.type}, {"moid", association.id}});
      continue;
    }
    if (!ws_.get_vms(association.type, association.id, out, nullptr))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VMs from moid: %C, type: %C.\n"), association.id.c_str(),
                 association.type.c_str()));
      return false;
    }
  }
  if (tagged_vms.empty())
    return true;

  json_spirit::Array uuids;
  if (!ws_.get_vms_instance_uuid(tagged_vms, uuids))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VMs' instance UUID.\n")));
    return false;
  }
  json_spirit::Array names;
  if (!ws_.get_managed_objects_name(tagged_vms, names))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VMs' name.\n")));
    return false;
  }
  // Joins the two answers by moid instead of by position. With uuids for vm-1 and vm-2 and names
  // for vm-2 and vm-3, only vm-2 gets a row, holding the two keys collect reads.
  std::map<std::string, std::string> uuid_of;
  for (const json_spirit::Value &vm : uuids)
  {
    if (vm.type() != json_spirit::obj_type)
      continue;
    const std::string *vm_moid = string_member(vm.get_obj(), "moid");
    const std::string *uuid = string_member(vm.get_obj(), "instance_uuid");
    if (vm_moid != nullptr && uuid != nullptr)
      uuid_of[*vm_moid] = *uuid;
  }
  for (const json_spirit::Value &vm : names)
  {
    if (vm.type() != json_spirit::obj_type)
      continue;
    const std::string *vm_moid = string_member(vm.get_obj(), "moid");
    const std::string *name = string_member(vm.get_obj(), "name");
    if (vm_moid == nullptr || name == nullptr)
      continue;
    std::map<std::string, std::string>::const_iterator uuid = uuid_of.find(*vm_moid);
    if (uuid != uuid_of.end())
      out.push_back(json_spirit::Object{{"name", *name}, {"instance_uuid", uuid->second}});
  }
  return true;
}
