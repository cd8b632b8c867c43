// The target machines of a VM restore: one new machine per job entry, shaped
// after the catalogue record of the backup the entry names, and the entry
// completed with the machine's identity and the disks to restore into it.

#include "vmware/job/restore_executor.h"

#include "vmware/job/catalog_record_view.h"
#include "vmware/job/machine_claim.h"
#include "vmware/job/restore_disk_entry.h"
#include "vmware/job/restore_json_members.h"
#include "vmware/job/restore_owner_mark.h"

#include "job/job_alert.h"
#include "identity/host_manager.h"
#include "json_spirit/checked_extract.h"
#include "json_spirit/json_params_helper.h"

#include <ace/Log_Msg.h>

#include <chrono>
#include <ctime>
#include <initializer_list>
#include <set>
#include <stdexcept>

namespace
{
  using restore_json::required;

  // The caller reports a machine that cannot be set aside.
  const Aside_VM::Texts ASIDE_TEXTS = {
    nullptr,  // not_found
    "Setting VM %C aside until its restore is done, configuration %C\n",  // setting_aside
    "Unregistering VM %C\n",  // unregistering
    nullptr,  // unregister_failed
    "Unregistered VM %C\n",  // unregistered
    "Deleting VM %C\n",  // deleting
    "Deleted VM %C\n",  // deleted
    true,  // deleting_shows_passing
    "Failed to remove the replaced VM %C, its files stay at %C\n",  // delete_failed
    "Failed to register VM %C again from %C\n",  // register_failed
    "Restore of VM %C failed, the original VM is registered again\n",  // registered_again
  };

  // Throws at the first key the object lacks, naming it; a key that is present passes whatever its
  // value, null included. It is needed next to checked_extract, which the code below also uses for
  // members that may be absent.
  void require_keys(const json_spirit::Object &object, std::initializer_list<const char *> keys)
  {
    for (const char *key : keys)
      if (object.count(key) == 0)
        throw std::runtime_error(std::string("\"") + key + "\" is missing");
  }

  // Reads one catalogue element into a Record. The element's kind, the presence of the keys and
  // the load itself are checked in turn, and each failure throws, so that a caller can give up its
  // whole list with one catch.
  template <class Record>
  Record read_record(const json_spirit::Value &value, std::initializer_list<const char *> keys)
  {
    if (value.type() != json_spirit::obj_type)
      throw std::runtime_error("an element is not an object");
    require_keys(value.get_obj(), keys);
    Record record;
    if (!record.load(value))
      throw std::runtime_error("an element holds a member of the wrong kind");
    return record;
  }

  // The local time as eight digits, an underscore and six digits, exact to the second; "" when the
  // time cannot be broken down, because text starts empty.
  std::string local_time_stamp()
  {
    time_t const now = ::time(nullptr);
    struct tm parts;
    char text[32] = "";
    if (::localtime_r(&now, &parts) != nullptr)
      ::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &parts);
    return text;
  }

  // The name, or the name with "_2", "_3", ... appended, whichever no
  // machine of the folder has now: machines this run made a moment ago
  // (another entry of the same machine, within the same second) included.
  std::string free_name(WebService_Util &soap, const std::string &folder_moid, const std::string &name)
  {
    std::map<std::string, std::string> listing;
    if (!soap.get_all_vms(folder_moid, listing))
    {
      // Without a listing the name is used unchecked. The caller here passes a name that already
      // ends in a time stamp, which makes a clash unlikely.
      ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to get vmFolder %C, VM %C may not be free\n"), folder_moid.c_str(),
                 name.c_str()));
      return name;
    }
    std::string candidate = name;
    // Numbers are appended to the original name, not to the last candidate: with "web" and "web_2"
    // taken the result is "web_3", not "web_2_3".
    for (int number = 2; listing.count(candidate) != 0; ++number)
      candidate = name + "_" + std::to_string(number);
    return candidate;
  }

  // The bracketed datastore part of a datastore path ("[ds] a/b.vmdk" ->
  // "[ds]"); the whole text when it has no ']'.
  std::string datastore_part(const std::string &name)
  {
    std::string::size_type const close = name.find(']');
    return close == std::string::npos ? name : name.substr(0, close + 1);
  }
}

// Prepares the run: first the owner mark, then what killed runs left, then one machine per entry.
// A machine that cannot be made does not fail the call: the result of create_vm is dropped, and
// the entry's empty "target_vm_uuid" shows that no machine is ready for it. False comes only from
// an entry that is no object or lacks text for "catalog_uuid" or "target_vm_name"; machines made
// for the entries before it exist by then.
bool VMware_Restore_Executor::create_vms(WebService_Util &soap, std::vector<json_spirit::Value> &entries)
{
  // The other subtypes get no new machine here, and their entries stay as they are.
  if (def_.subtype != JOB_DEFINITION_SUBTYPE_VM)
    return true;
  Host_Manager *host = Host_Manager::instance();
  // Set before any machine is made, as create_vm puts it on each one. Without a host uuid the
  // mark's first field is empty, and owner_gone does not accept such a mark as an orphan's.
  owner_mark_ = Restore_Owner_Mark::of_this_process(host != nullptr ? host->uuid() : std::string());
  // Originals that a killed run of this host set aside come back first,
  // into folders whose machines of dead runs are gone: one of those may
  // have taken the original's name.
  Aside_Record::recover_left(soap, [this](WebService_Util &session, const std::string &folder_moid) {
    // Serves the recovery alone. create_vm lists the folder again later, when the originals that
    // came back are part of it.
    std::map<std::string, std::string> listing;
    if (session.get_all_vms(folder_moid, listing))
      delete_orphans(session, listing);
  });
  // Folder listings of this call: folder id to machine names and ids.
  std::map<std::string, std::map<std::string, std::string>> folders;
  for (json_spirit::Value &value : entries)
  {
    if (value.type() != json_spirit::obj_type)
      return false;
    json_spirit::Object &entry = value.get_obj();
    json_spirit::Object::const_iterator catalog = entry.find("catalog_uuid");
    json_spirit::Object::const_iterator name = entry.find("target_vm_name");
    if (catalog == entry.end() || catalog->second.type() != json_spirit::str_type || name == entry.end() ||
        name->second.type() != json_spirit::str_type)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid job entries, missing params\n")));
      return false;
    }
    // Emptied first, so that an entry create_vm gives up on does not carry a value from the job
    // definition. create_vm fills it among its last steps.
    entry["target_vm_uuid"] = std::string();
    create_vm(soap, entry, folders);
  }
  return true;
}

// Makes the machine of one entry in a fixed order: catalogue record, machine description, name
// clash, creation, then the new controller keys for disks and CD-ROMs. Each failure returns false.
// Before soap.create_vm a failure means that no new machine exists; after it the machine is
// already in residual_vms_, so a later failure does not lose track of it.
bool VMware_Restore_Executor::create_vm(WebService_Util &soap, json_spirit::Object &entry,
                                        std::map<std::string, std::map<std::string, std::string>> &folders)
{
  // Used when the job has no options, so that the checks below read the constructor's defaults:
  // network adapters are restored, CD-ROMs are not, and an existing machine is neither replaced
  // nor renamed around.
  VMware_Restore_Options const defaults;
  const VMware_Restore_Options &options = opts_ != nullptr ? *opts_ : defaults;
  // No kind check is needed for these two members: create_vms has made sure that both are text.
  std::string const catalog_uuid = entry.at("catalog_uuid").get_str();
  std::string target_name = entry.at("target_vm_name").get_str();

  json_spirit::Object cat;
  if (!get_catalog(catalog_uuid, cat))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get catalog %C, skip VM %C\n"), catalog_uuid.c_str(),
               target_name.c_str()));
    return false;
  }
  std::vector<VM_Controller> controllers;
  std::vector<VM_Network> nics;
  std::vector<VM_CDROM> cdroms;
  VM_Info info;
  // The order counts: update_network_adapters and update_vm_info overwrite parts of what the step
  // before them read from the catalogue. Adapters and CD-ROMs are read only when their option is
  // on, so a record without these lists still serves a restore that does not want them.
  if (!get_controllers_from_catalog(cat, controllers) ||
      (options.restore_nics_ &&
       (!get_network_adapters_from_catalog(cat, nics) || !update_network_adapters(entry, nics, soap))) ||
      (options.restore_cdroms_ && !get_cdroms_from_catalog(cat, cdroms)) || !get_vm_info_from_catalog(cat, info) ||
      !update_vm_info(entry, info))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Skip restoring VM %C\n"), target_name.c_str()));
    return false;
  }
  // A recorded uuid is kept only when the restore goes to the original location and its retain
  // option is on. In all other cases it is cleared and vSphere chooses one, so that a copy does
  // not share its source's identity.
  if (!(options.original_restore_ && options.retain_uuid_))
    info.vm_uuid.clear();
  if (!(options.original_restore_ && options.retain_instance_uuid_))
    info.instance_uuid.clear();
  if (!options.retain_vm_version_)
    info.version.clear();
  // The value is used only at the end, but it is checked here, before an existing machine is set
  // aside for a record that cannot be used. The iterator stays valid until then because cat is not
  // changed.
  json_spirit::Object::const_iterator is_template = cat.find("is_template");
  if (is_template == cat.end() || is_template->second.type() != json_spirit::bool_type)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Skip restoring VM %C, failed to get template info\n"), target_name.c_str()));
    return false;
  }

  // Existence, by the folder's listing made before this call created any
  // machine.
  if (folders.count(info.folder_moid) == 0)
  {
    // Each folder is listed once for all entries. A listing that failed is not stored, so the next
    // entry for the same folder tries again.
    std::map<std::string, std::string> listing;
    if (!soap.get_all_vms(info.folder_moid, listing))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get vmFolder %C, skip VM %C\n"), info.folder_moid.c_str(),
                 target_name.c_str()));
      return false;
    }
    // Before any name is chosen: a machine a killed run left would take
    // the name this one is due.
    delete_orphans(soap, listing);
    // Stored after the orphans are gone, so that their names no longer count as taken.
    folders[info.folder_moid] = listing;
  }
  // A machine of the name this one gets: on an original-location restore
  // the recorded one, whatever the entry's "target_vm_name" says. Looking
  // for the entry's name there would miss the machine the new one collides
  // with, and let the duplicate policy act on another machine.
  const std::map<std::string, std::string> &listing = folders[info.folder_moid];
  std::map<std::string, std::string>::const_iterator existing = listing.end();
  // For a target inside a vApp the folder listing is not searched: existing stays at end() and no
  // duplicate policy applies.
  if (!soap.is_in_vapp(info.resource_pool_moid))
    existing = listing.find(info.vm_name);
  // Lives in this method because the creation decides what becomes of the original: put back on
  // failure, kept in aside_vms_ on success.
  Aside_VM aside(ASIDE_TEXTS);
  // Held while the original is set aside and its successor made: no other
  // job of this host starts on the machine in between.
  Machine_Claim claim;
  // May also rename the new machine, in info and in the entry, under the timestamp policy; false
  // means that this entry is skipped.
  if (existing != listing.end() && !handle_existing_vm(soap, existing->second, entry, info, aside, claim))
    return false;
  // Read again, since the timestamp policy may have changed it.
  target_name = entry.at("target_vm_name").get_str();
  // Must follow handle_existing_vm: asked while the original is still registered, it would find
  // the uuids in use and take them from the successor.
  keep_uuids_unique(soap, info);

  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Creating VM %C ...\n"), info.vm_name.c_str()));
  // A steady clock keeps the logged duration right when the system time is set during the
  // creation.
  auto const began = std::chrono::steady_clock::now();
  std::string vm_uuid, instance_uuid, vm_moid;
  // Marked from its creation on: a run killed while vSphere makes it can
  // no longer record it, and a later run finds it by the mark.
  if (!soap.create_vm(info, controllers, nics, vm_uuid, instance_uuid, vm_moid,
                      {{Restore_Owner_Mark::KEY, owner_mark_}}))
  {
    json_spirit::Value params;
    json_spirit::params_to_array(params, target_name);
    write_job_alert(job_, LV_ERROR, AGENT_VMWARE_CODE_CREATE_FAILED, 0, params, 1);
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create VM %C\n"), target_name.c_str()));
    // No successor was made, so an original that was set aside returns at once.
    aside.put_back(soap);
    return false;
  }
  // Recorded before the first step that can still fail, so that the machine counts as made but not
  // yet restored.
  residual_vms_[vm_moid] = target_name;
  // Keyed by the new machine's id, which ties the original to the outcome of that machine's
  // restore. Nothing is stored when no original was set aside, for example under the timestamp
  // policy.
  if (aside.held())
    aside_vms_.emplace(vm_moid, aside);
  long long const cost =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Created VM %C, BIOS UUID %C, Instance UUID %C, cost %Qs\n"), info.vm_name.c_str(),
             vm_uuid.c_str(), instance_uuid.c_str(), static_cast<ACE_UINT64>(cost)));

  std::map<int, int> key_map;
  // key_map is filled by the first call and read by the second, and by the CD-ROM step below; none
  // of this can be done before vSphere has made the controllers.
  if (!update_controller_key(controllers, key_map, instance_uuid, soap) || !generate_disks_info(key_map, cat, entry))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Skip restoring VM %C\n"), target_name.c_str()));
    return false;
  }
  if (options.restore_cdroms_ &&
      (!update_cdroms_controller_key(key_map, cdroms) || !soap.add_cdroms(instance_uuid.c_str(), cdroms)))
  {
    json_spirit::Value params;
    json_spirit::params_to_array(params, target_name);
    write_job_alert(job_, LV_ERROR, AGENT_VMWARE_CODE_RESTORE_CDROMS_FAILED, 0, params, 1);
    ACE_ERROR((LM_ERROR, ACE_TEXT("Skip restoring VM %C, failed to add CD-ROMs\n"), target_name.c_str()));
    return false;
  }
  // Reached only when all steps above went well, so a filled "target_vm_uuid" means that the
  // machine exists and its disk entries are complete.
  entry["is_template"] = is_template->second.get_bool();
  entry["target_vm_uuid"] = instance_uuid;
  entry["target_vm_moid"] = vm_moid;
  return true;
}

// Deletes the machines whose mark names an ended process of this host and takes them out of
// listing, so that the caller sees only what remains. listing maps names to ids, while the marks
// come back keyed by id, in one request for the whole folder. When the marks cannot be read
// nothing is deleted, and a machine without a mark is passed over.
void VMware_Restore_Executor::delete_orphans(WebService_Util &soap, std::map<std::string, std::string> &listing)
{
  std::vector<std::string> moids;
  for (const std::map<std::string, std::string>::value_type &vm : listing)
    moids.push_back(vm.second);
  std::map<std::string, std::string> marks;
  if (!soap.get_vms_extra_config(moids, Restore_Owner_Mark::KEY, marks))
  {
    ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to read the restore marks of the folder's VMs, none is taken away\n")));
    return;
  }
  Host_Manager *host = Host_Manager::instance();
  std::string const host_uuid = host != nullptr ? host->uuid() : std::string();
  for (std::map<std::string, std::string>::iterator vm = listing.begin(); vm != listing.end();)
  {
    std::map<std::string, std::string>::const_iterator mark = marks.find(vm->second);
    if (mark == marks.end() || !Restore_Owner_Mark::owner_gone(mark->second, host_uuid))
    {
      ++vm;
      continue;
    }
    ACE_ERROR((LM_WARNING, ACE_TEXT("VM %C was made by a restore of this host that ended before it restored it, "
                                    "deleting it\n"),
               vm->first.c_str()));
    if (!delete_vm(soap, vm->second, vm->first))
    {
      // The machine stays in listing, so its name still counts as taken when the caller looks for
      // a clash.
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to delete VM %C left by an earlier restore\n"), vm->first.c_str()));
      ++vm;
      continue;
    }
    // erase returns the next element. The loop header does not advance, because the iterator of an
    // erased element can no longer be incremented.
    vm = listing.erase(vm);
  }
}

// Clears from info each uuid that a machine already has. The two are tested apart, so one may be
// kept while the other is replaced; an empty one is not looked up.
void VMware_Restore_Executor::keep_uuids_unique(WebService_Util &soap, VM_Info &info)
{
  // A machine that stays registered (created beside, or another one) keeps
  // its uuids: a second machine with them could not be found by uuid, by
  // this run's servant or anyone else. vSphere then chooses new ones.
  if (!info.instance_uuid.empty() && soap.vm_exists(info.instance_uuid.c_str(), false))
  {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("Instance UUID %C is in use, VM %C gets a new one\n"), info.instance_uuid.c_str(),
               info.vm_name.c_str()));
    info.instance_uuid.clear();
  }
  if (!info.vm_uuid.empty() && soap.vm_exists(info.vm_uuid.c_str(), false))
  {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("BIOS UUID %C is in use, VM %C gets a new one\n"), info.vm_uuid.c_str(),
               info.vm_name.c_str()));
    info.vm_uuid.clear();
  }
}

// Applies the duplicate policy to the machine that already bears the name; true lets create_vm go
// on, false skips the entry. "timestamp" makes the new machine beside the old one, "ignore" skips,
// "overwrite" sets the old one aside and "unregister" takes it out of the inventory. With an empty
// policy overwrite_vm_ decides between skipping and overwriting. "timestamp" comes before the
// protection check because it leaves the existing machine untouched.
bool VMware_Restore_Executor::handle_existing_vm(WebService_Util &soap, const std::string &existing_moid,
                                                 json_spirit::Object &entry, VM_Info &info, Aside_VM &aside,
                                                 Machine_Claim &claim)
{
  VMware_Restore_Options const defaults;
  const VMware_Restore_Options &options = opts_ != nullptr ? *opts_ : defaults;
  std::string const name = info.vm_name;
  const std::string &policy = options.duplicate_vm_;
  if (policy == "timestamp")
  {
    // For "web" this gives "web_" and the time stamp, with "_2" after it when two entries get the
    // same name within one second.
    std::string const suffixed = free_name(soap, info.folder_moid, name + "_" + local_time_stamp());
    // Both names must change together: the machine is created with info.vm_name, while create_vm
    // reads the entry's name back for its alerts and for residual_vms_.
    entry["target_vm_name"] = suffixed;
    info.vm_name = suffixed;
    return true;
  }
  if ((policy.empty() && !options.overwrite_vm_) || policy == "ignore")
  {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("Skip restoring VM %C, already exists.\n"), name.c_str()));
    return false;
  }
  // Tested before the branches that take the original away, so neither overwriting nor
  // unregistering touches a protected machine.
  if (protected_flag_)
  {
    ACE_DEBUG((LM_WARNING, policy.empty() ? ACE_TEXT("Skip restoring VM %C, VM is protected\n")
                                          : ACE_TEXT("Skip restoring VM %C, VM is protected.\n"),
               name.c_str()));
    return false;
  }
  if (policy.empty() || policy == "overwrite")
  {
    // Claimed before it is touched: when the claim is refused, the original is still as it was.
    // The claim belongs to create_vm, so it outlasts this method.
    if (!claim_replaced_vm(soap, existing_moid, name, claim))
      return false;
    // Replaced only once its successor is restored: until then it is kept
    // aside, so that a failed restore loses nothing.
    if (!aside.set_aside(soap, existing_moid, name))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to delete existing VM %C, skip restoring it.\n"), name.c_str()));
      return false;
    }
    return true;
  }
  if (policy == "unregister")
  {
    if (!claim_replaced_vm(soap, existing_moid, name, claim))
      return false;
    // The static call leaves aside unused, so create_vm ties no original to the new machine.
    if (!Aside_VM::unregister(soap, existing_moid, name, ASIDE_TEXTS))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to unregister existing VM %C, skip restoring it.\n"), name.c_str()));
      return false;
    }
    return true;
  }
  return true;
}

// Claims the machine about to be replaced. Claims go by instance uuid, but the caller knows only
// the machine's id, so the uuid is looked up first; without one the machine cannot be claimed and
// the entry is skipped. True only for TAKEN: BUSY is logged with its holder, and any other outcome
// returns false without a message here.
bool VMware_Restore_Executor::claim_replaced_vm(WebService_Util &soap, const std::string &vm_moid,
                                                const std::string &name, Machine_Claim &claim)
{
  json_spirit::Array const asked{json_spirit::Object{{"moid", vm_moid}, {"type", "VirtualMachine"}}};
  json_spirit::Array found;
  // Stays null when the lookup fails, finds nothing or answers with something that is not an
  // object; the test below treats this like an empty uuid.
  const std::string *instance_uuid = nullptr;
  if (soap.get_vms_instance_uuid(asked, found) && !found.empty() && found.front().type() == json_spirit::obj_type)
    instance_uuid = json_spirit::object_get_str(found.front().get_obj(), "instance_uuid");
  if (instance_uuid == nullptr || instance_uuid->empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get the instance UUID of existing VM %C, skip restoring it.\n"),
               name.c_str()));
    return false;
  }
  std::string const what = "VM restore job " + def_.uid;
  Machine_Claim::Outcome const outcome = claim.take(*instance_uuid, what);
  if (outcome == Machine_Claim::BUSY)
  {
    // Set aside under a running backup or restore, the machine would vanish
    // from under it.
    ACE_ERROR((LM_ERROR, ACE_TEXT("VM %C (%C) is in use by %C on this agent host, the %C does not replace it, "
                                  "skip restoring it.\n"),
               name.c_str(), instance_uuid->c_str(),
               claim.holder().empty() ? "another job" : claim.holder().c_str(), what.c_str()));
    return false;
  }
  return outcome == Machine_Claim::TAKEN;
}

bool VMware_Restore_Executor::get_catalog(const std::string &catalog_uuid, json_spirit::Object &catalog)
{
  return read_catalog_record(static_cast<int>(def_.max_retry_seconds), catalog_uuid, src_->id(), false,
                             ACE_TEXT("Failed to get catalog %C\n"), catalog);
}

// Collects the recorded controllers. Key, bus number and type are required because
// update_controller_key later uses them to find each one's counterpart in the new machine. One bad
// element fails the whole list.
bool VMware_Restore_Executor::get_controllers_from_catalog(const json_spirit::Object &cat,
                                                           std::vector<VM_Controller> &controllers)
{
  try
  {
    for (const json_spirit::Value &element : required(cat, "controllers", json_spirit::array_type).get_array())
      controllers.push_back(read_record<VM_Controller>(element, {"key", "bus_num", "type"}));
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get controllers from catalog, %C\n"), e.what()));
    return false;
  }
  return true;
}

bool VMware_Restore_Executor::get_network_adapters_from_catalog(const json_spirit::Object &cat,
                                                                std::vector<VM_Network> &nics)
{
  VMware_Restore_Options const defaults;
  const VMware_Restore_Options &options = opts_ != nullptr ? *opts_ : defaults;
  try
  {
    for (const json_spirit::Value &element :
         required(cat, "network_adapters", json_spirit::array_type).get_array())
    {
      VM_Network nic = read_record<VM_Network>(element, {"type", "backing_type", "name", "switch_uuid", "port_group_key"});
      // Copies only the wanted members into a fresh record, so that nothing else that was loaded,
      // above all the recorded MAC address, reaches the new machine unasked.
      VM_Network adapter;
      adapter.type = nic.type;
      adapter.backing_type = nic.backing_type;
      adapter.name = nic.name;
      adapter.switch_uuid = nic.switch_uuid;
      adapter.port_group_key = nic.port_group_key;
      if (options.reserve_mac_)
      {
        // Required only when they are used: a record without them still serves a restore with
        // reserve_mac_ off.
        require_keys(element.get_obj(), {"mac_type", "mac"});
        adapter.mac_type = nic.mac_type;
        adapter.mac = nic.mac;
      }
      else
      {
        // Lets vSphere choose a new address.
        adapter.mac_type = "Generated";
        adapter.mac = "00:00:00:00:00:00";
      }
      nics.push_back(adapter);
    }
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get network adapters from catalog, %C\n"), e.what()));
    return false;
  }
  return true;
}

// The ctrl_key read here is still the source machine's; update_cdroms_controller_key replaces it
// once the new machine exists.
bool VMware_Restore_Executor::get_cdroms_from_catalog(const json_spirit::Object &cat, std::vector<VM_CDROM> &cdroms)
{
  try
  {
    for (const json_spirit::Value &element : required(cat, "cd_roms", json_spirit::array_type).get_array())
      cdroms.push_back(read_record<VM_CDROM>(element, {"type", "iso_file", "iso_ds_moid", "ctrl_key", "unit_num"}));
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get CD-ROMs from catalog, %C\n"), e.what()));
    return false;
  }
  return true;
}

// Fills info from the catalogue record. All members are required, even those update_vm_info may
// replace afterwards, because an original-location restore uses them as they are.
bool VMware_Restore_Executor::get_vm_info_from_catalog(const json_spirit::Object &cat, VM_Info &info)
{
  try
  {
    // This list and the extraction below must name the same members: one missing here could be
    // absent from the record without anyone noticing.
    require_keys(cat, {"vm_name", "cpu_num", "memory_size", "vm_uuid", "instance_uuid", "guestos_id", "firmware",
                       "version", "datastore", "esxi_moid", "resource_pool_moid", "folder_moid",
                       "cpu_cores_per_socket"});
    json_spirit::checked_extract(cat)("vm_name", info.vm_name)("cpu_num", info.cpu_num)(
      "memory_size", info.memory_size)("vm_uuid", info.vm_uuid)("instance_uuid", info.instance_uuid)(
      "guestos_id", info.guestos_id)("firmware", info.firmware)("version", info.version)(
      "datastore", info.datastore)("esxi_moid", info.host_moid)("resource_pool_moid", info.resource_pool_moid)(
      "folder_moid", info.folder_moid)("cpu_cores_per_socket", info.cpu_cores_per_socket);
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM info from catalog, %C\n"), e.what()));
    return false;
  }
  return true;
}

// Points each adapter at the network the entry maps it to: the first element of "networks" whose
// "source_name" equals the adapter's recorded name. An adapter without a mapping fails the call,
// while a mapping without an adapter is ignored. On an original-location restore, or without
// adapters, "networks" is not read and may be absent.
bool VMware_Restore_Executor::update_network_adapters(const json_spirit::Object &entry, std::vector<VM_Network> &nics,
                                                      WebService_Util &soap)
{
  VMware_Restore_Options const defaults;
  const VMware_Restore_Options &options = opts_ != nullptr ? *opts_ : defaults;
  if (options.original_restore_ || nics.empty())
    return true;
  try
  {
    const json_spirit::Array &networks = required(entry, "networks", json_spirit::array_type).get_array();
    for (VM_Network &nic : nics)
    {
      const json_spirit::Object *mapping = nullptr;
      for (const json_spirit::Value &element : networks)
      {
        if (element.type() != json_spirit::obj_type)
          throw std::runtime_error("a network mapping is not an object");
        const json_spirit::Object &candidate = element.get_obj();
        // Checked on each candidate up to the match, so the later at("target_name") finds its
        // member and get_str its kind.
        required(candidate, "target_name", json_spirit::str_type);
        if (required(candidate, "source_name", json_spirit::str_type).get_str() == nic.name)
        {
          mapping = &candidate;
          break;
        }
      }
      if (mapping == nullptr)
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get target network of %C\n"), nic.name.c_str()));
        return false;
      }
      nic.name = mapping->at("target_name").get_str();
      std::string switch_moid, key;
      json_spirit::checked_extract(*mapping)("switch_moid", switch_moid)("key", key);
      // Only both members together select the switch backing; with one or neither the adapter is
      // attached by the network's name.
      if (mapping->count("switch_moid") != 0 && mapping->count("key") != 0)
      {
        nic.port_group_key = key;
        soap.get_switch_uuid(switch_moid, nic.switch_uuid);
        nic.backing_type = VM_NIC_BACKING_SWITCH;
      }
      else
        nic.backing_type = VM_NIC_BACKING_NETWORK;
    }
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get target network info, %C\n"), e.what()));
    return false;
  }
  return true;
}

bool VMware_Restore_Executor::update_vm_info(const json_spirit::Object &entry, VM_Info &info)
{
  VMware_Restore_Options const defaults;
  const VMware_Restore_Options &options = opts_ != nullptr ? *opts_ : defaults;
  if (options.original_restore_)
    return true;
  try
  {
    // The host is optional in the entry. Without this an entry that names none would keep the
    // source's recorded host next to another pool and folder.
    info.host_moid.clear();
    json_spirit::checked_extract(entry)("host_moid", info.host_moid);
    info.resource_pool_moid = required(entry, "resource_pool_moid", json_spirit::str_type).get_str();
    info.datastore = required(entry, "datastore_name", json_spirit::str_type).get_str();
    info.folder_moid = required(entry, "vm_folder_moid", json_spirit::str_type).get_str();
    info.vm_name = required(entry, "target_vm_name", json_spirit::str_type).get_str();
    // Optional: what the entry leaves out keeps the recorded value.
    json_spirit::checked_extract(entry)("cpu_num", info.cpu_num)("memory_size", info.memory_size)(
      "cpu_cores_per_socket", info.cpu_cores_per_socket);
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get VM info from job definition, %C\n"), e.what()));
    return false;
  }
  return true;
}

// Maps recorded controller keys to those of the new machine. The new keys may differ, so a pair is
// found by type and bus number: if the recorded key 1000 on bus 0 has a counterpart of the same
// type and bus with key 1001, key_map[1000] becomes 1001. A recorded controller without a
// counterpart fails the call; additional controllers of the new machine are ignored.
bool VMware_Restore_Executor::update_controller_key(const std::vector<VM_Controller> &controllers,
                                                    std::map<int, int> &key_map, const std::string &instance_uuid,
                                                    WebService_Util &soap)
{
  std::vector<VM_Controller> created;
  if (!soap.get_controllers(instance_uuid.c_str(), created))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get controllers from restored VM %C\n"), instance_uuid.c_str()));
    return false;
  }
  for (const VM_Controller &controller : controllers)
  {
    bool found = false;
    for (const VM_Controller &candidate : created)
    {
      if (candidate.type == controller.type && candidate.bus_num == controller.bus_num)
      {
        key_map[controller.key] = candidate.key;
        found = true;
        break;
      }
    }
    if (!found)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to find restored controller key %d, type %d, bus %d\n"), controller.key,
                 static_cast<int>(controller.type), controller.bus_num));
      return false;
    }
  }
  return true;
}

// Replaces the keys in place, so it may run only once per list: a second pass would look up new
// keys as if they were recorded ones. A CD-ROM whose controller is not in the map fails the call.
bool VMware_Restore_Executor::update_cdroms_controller_key(const std::map<int, int> &map_key,
                                                           std::vector<VM_CDROM> &cdroms)
{
  for (VM_CDROM &cdrom : cdroms)
  {
    std::map<int, int>::const_iterator it = map_key.find(cdrom.ctrl_key);
    if (it == map_key.end())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get restored CD-ROM controller key %d\n"), cdrom.ctrl_key));
      return false;
    }
    cdrom.ctrl_key = it->second;
  }
  return true;
}

// Completes the entry's "disks" for the new machine. On a restore to another place the job already
// lists them and only each "controller_key" is translated through map_key. On an original-location
// restore the list is built from the record's pieces and replaces what the entry held. In both
// cases a controller key missing from the map fails the call.
bool VMware_Restore_Executor::generate_disks_info(const std::map<int, int> &map_key, const json_spirit::Object &cat,
                                                  json_spirit::Object &entry)
{
  VMware_Restore_Options const defaults;
  const VMware_Restore_Options &options = opts_ != nullptr ? *opts_ : defaults;
  if (!options.original_restore_)
  {
    json_spirit::Object::iterator disks = entry.find("disks");
    // An entry without disks is accepted: the machine is made and has none to restore.
    if (disks == entry.end() || disks->second.is_null())
      return true;
    try
    {
      if (disks->second.type() != json_spirit::array_type)
        throw std::runtime_error("\"disks\" is not an array");
      for (json_spirit::Value &disk : disks->second.get_array())
      {
        if (disk.type() != json_spirit::obj_type)
          throw std::runtime_error("a disk is not an object");
        int key = static_cast<int>(required(disk.get_obj(), "controller_key", json_spirit::int_type).get_int64());
        std::map<int, int>::const_iterator it = map_key.find(key);
        if (it == map_key.end())
        {
          ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to find restored controller key %d\n"), key));
          return false;
        }
        // Changed in place, so a failure at a later disk leaves the earlier ones translated;
        // create_vm then returns without filling "target_vm_uuid".
        disk.get_obj()["controller_key"] = it->second;
      }
    }
    catch (const std::exception &e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get disk info from job, %C\n"), e.what()));
      return false;
    }
    return true;
  }

  json_spirit::Array disks;
  std::set<std::string> parsed_disks;
  try
  {
    for (const json_spirit::Value &piece : required(cat, "pieces", json_spirit::array_type).get_array())
    {
      if (piece.type() != json_spirit::obj_type)
        throw std::runtime_error("a piece is not an object");
      const json_spirit::Object &attrs =
        required(piece.get_obj(), "extended_attrs", json_spirit::obj_type).get_obj();
      // Configuration-file pieces carry an "id".
      if (attrs.empty() || attrs.count("id") != 0)
        continue;
      std::string const disk_name = required(attrs, "disk_name", json_spirit::str_type).get_str();
      // insert reports a name seen before: for pieces of disks A, A and B two entries result, A's
      // taken from its first piece.
      if (!parsed_disks.insert(disk_name).second)
        continue;
      require_keys(attrs, {"datastore_moid", "disk_unit_number", "disk_delta_flag", "disk_size", "disk_ctrl_key"});
      Restore_Disk_Entry disk;
      disk.source_disk_name = disk_name;
      int ctrl_key = 0;
      json_spirit::checked_extract(attrs)("datastore_moid", disk.datastore_moid)("disk_unit_number",
                                                                                 disk.unit_number)(
        "disk_delta_flag", disk.provisioning)("disk_size", disk.disk_size)("disk_ctrl_key", ctrl_key);
      disk.has_disk_size = true;
      // Keeps only the datastore: "[ds1] web/web.vmdk" gives "[ds1]", while source_disk_name holds
      // the full recorded name.
      disk.disk_name = datastore_part(disk_name);
      std::map<int, int>::const_iterator it = map_key.find(ctrl_key);
      if (it == map_key.end())
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to find restored controller key %d\n"), ctrl_key));
        return false;
      }
      disk.controller_key = it->second;
      disk.retain_uuid = true;
      disk.create = true;
      std::string disk_uuid, lun_uuid;
      // Neither is in the required list above, since one of them is enough. "disk_uuid" wins when
      // both are present, "lun_uuid" alone also sets rdm, and a disk with neither fails the call.
      json_spirit::checked_extract(attrs)("disk_uuid", disk_uuid)("lun_uuid", lun_uuid);
      if (!disk_uuid.empty())
        disk.uuid = disk_uuid;
      else if (!lun_uuid.empty())
      {
        disk.uuid = lun_uuid;
        disk.rdm = true;
      }
      else
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get disk uuid from catalog\n")));
        return false;
      }
      disks.push_back(disk.dump());
    }
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get disk info from catalog, %C\n"), e.what()));
    return false;
  }
  // Assigned only after the whole loop went well, so a failure leaves the entry's "disks" as they
  // were.
  entry["disks"] = std::move(disks);
  return true;
}

// Logs the attempt and the success; a failure is left to the caller to report, as delete_orphans
// does.
bool VMware_Restore_Executor::delete_vm(WebService_Util &soap, const std::string &vm_moid, const std::string &vm_name)
{
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Deleting VM %C\n"), vm_name.c_str()));
  if (!soap.delete_vm(vm_moid))
    return false;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Deleted VM %C\n"), vm_name.c_str()));
  return true;
}
