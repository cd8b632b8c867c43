/*
 * Turns a disk layout into one SOAP reconfigure request, then fills the flat files of the disks it
 * made with seeded random bytes. build comes first: it collects the device changes for controllers
 * and disks in one string, sends them together, and matches the resulting disks to the layout by
 * name. The disks it finds are kept in disks_, which the two write calls walk, so before a build
 * they succeed without writing anything. Steps that fail leave their message in error_ and return
 * false, mostly through a comma expression that assigns the text and then yields false.
 */
#include "layout_machine.h"

#include "support/vcsim_process.h"
#include "support/vddk_stand_in.h"

#include "vmware/common/utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>

namespace
{
  bool write_random(const std::string &path, const Layout_Range &range, std::mt19937_64 &random)
  {
    // Opened without O_CREAT or O_TRUNC: the flat file must already exist, and the bytes outside
    // the range keep their values, so a later change lands on top of the first write.
    int const fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
      return false;
    std::string bytes(static_cast<size_t>(range.length), '\0');
    for (char &c : bytes)
      c = static_cast<char>(random() % 255 + 1); // no zero byte: every byte is data
    // A short write counts as a failure too, since the count must equal the whole range.
    bool const ok = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(range.offset)) ==
                    static_cast<ssize_t>(bytes.size());
    // close runs before ok is looked at, so the descriptor is released even when the write failed.
    return ::close(fd) == 0 && ok;
  }

  // Goes through the input once, so the ampersand of an entity just added is not escaped again.
  // Quotes are left alone, which suits element text but not attribute values.
  std::string xml_escaped(const std::string &text)
  {
    std::string out;
    for (char c : text)
      switch (c)
      {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
      }
    return out;
  }
}

// Gives 0 for a type that is not in the table. The numbers must agree with VM_Controller::type,
// because controller_key compares the two to recognise a controller the machine already has.
int controller_type_number(const char *type)
{
  static const std::map<std::string, int> numbers = {
    {"VirtualLsiLogicController", 1}, {"VirtualLsiLogicSASController", 2}, {"VirtualBusLogicController", 4},
    {"ParaVirtualSCSIController", 5},  {"VirtualSATAController", 6},         {"VirtualAHCIController", 7},
    {"VirtualNVMEController", 8},      {"VirtualIDEController", 9}};
  auto const it = numbers.find(type);
  return it == numbers.end() ? 0 : it->second;
}

Layout_Machine::Layout_Machine(Vcsim_Process &sim, WebService_Util &ws, const std::string &vm_moid,
                               const std::string &instance_uuid)
  : sim_(sim), ws_(ws), admin_(sim), vm_moid_(vm_moid), instance_uuid_(instance_uuid)
{
}

// Directories added by hand win over the simulator's own for the same name.
std::string Layout_Machine::datastore_dir(const std::string &name) const
{
  auto const extra = extra_dirs_.find(name);
  return extra != extra_dirs_.end() ? extra->second : sim_.datastore_dir(name);
}

bool Layout_Machine::remove_model_disks()
{
  std::vector<VM_Disk_Info> model;
  if (!ws_.get_disk_info(instance_uuid_.c_str(), 0, model))
    return error_ = "cannot list the model's disks", false;
  for (const VM_Disk_Info &disk : model)
    if (!ws_.remove_disk(vm_moid_, disk.disk_key, 0, true))
      return error_ = "cannot remove the model's disk " + disk.disk_name, false;
  return true;
}

// Returns the key that disks use to refer to this controller. One already present with the same
// type and bus number is reused and devices stays untouched; otherwise an add operation is
// appended to devices.
std::string Layout_Machine::controller_key(const Layout_Controller &controller, int index, std::string &devices)
{
  std::vector<VM_Controller> present;
  ws_.get_controllers(instance_uuid_.c_str(), present);
  for (const VM_Controller &candidate : present)
    if (static_cast<int>(candidate.type) == controller_type_number(controller.type) &&
        candidate.bus_num == controller.bus)
      return std::to_string(candidate.key);
  // A new device has no real key yet, so it gets a temporary negative one that disks in the same
  // request can name: index 0 gives -100, index 1 gives -101. Disk keys start at -200, so the two
  // ranges stay apart for up to 100 controllers.
  std::string const key = std::to_string(-100 - index);
  // sharedBus belongs to SCSI controllers only. ParaVirtualSCSIController matches by "SCSI" and
  // VirtualLsiLogicController by "Logic", while VirtualAHCIController matches neither and goes
  // without it.
  devices += "<deviceChange><operation>add</operation><device xsi:type=\"" + std::string(controller.type) +
             "\"><key>" + key + "</key><busNumber>" + std::to_string(controller.bus) + "</busNumber>" +
             (std::strstr(controller.type, "SCSI") != nullptr || std::strstr(controller.type, "Logic") != nullptr
                ? "<sharedBus>noSharing</sharedBus>"
                : "") +
             "</device></deviceChange>";
  return key;
}

std::string Layout_Machine::disk_device(const Layout_Disk &disk, const std::string &controller_key,
                                        const std::string &datastore_moid, int index)
{
  std::string const provisioning = disk.provisioning;
  // "lazy" is what remains when both the thin and the eager flag are false. The capacity is sent
  // in both units, so a size of 1048576 gives 1024 KB and 1048576 bytes.
  return "<deviceChange><operation>add</operation><fileOperation>create</fileOperation>"
         "<device xsi:type=\"VirtualDisk\"><key>" +
         std::to_string(-200 - index) + "</key><backing xsi:type=\"VirtualDiskFlatVer2BackingInfo\"><fileName>" +
         xml_escaped("[" + disk.datastore + "] " + disk.path) + "</fileName><datastore type=\"Datastore\">" +
         datastore_moid + "</datastore><diskMode>" + disk.mode + "</diskMode><thinProvisioned>" +
         (provisioning == "thin" ? "true" : "false") + "</thinProvisioned><eagerlyScrub>" +
         (provisioning == "eager" ? "true" : "false") + "</eagerlyScrub></backing><controllerKey>" + controller_key +
         "</controllerKey><unitNumber>" + std::to_string(disk.unit) + "</unitNumber><capacityInKB>" +
         std::to_string(disk.size / 1024) + "</capacityInKB><capacityInBytes>" + std::to_string(disk.size) +
         "</capacityInBytes></device></deviceChange>";
}

bool Layout_Machine::build(const std::vector<Layout_Controller> &controllers, const std::vector<Layout_Disk> &disks)
{
  if (!remove_model_disks())
    return false;
  std::map<std::string, std::string> datastore_moids;
  std::string devices;
  std::vector<std::string> keys;
  // Keys are gathered in layout order because Layout_Disk::controller indexes this vector; that
  // index must be in range.
  for (size_t i = 0; i < controllers.size(); ++i)
    keys.push_back(controller_key(controllers[i], static_cast<int>(i), devices));
  for (size_t i = 0; i < disks.size(); ++i)
  {
    const Layout_Disk &disk = disks[i];
    // A reference into the map, so the moid found below is remembered and later disks on the same
    // datastore skip the lookup. Empty means not looked up yet.
    std::string &moid = datastore_moids[disk.datastore];
    if (moid.empty())
    {
      if (datastore_dir(disk.datastore).empty())
        return error_ = "no datastore " + disk.datastore, false;
      json_spirit::Array listed;
      if (!ws_.get_datastore_list("", "", listed, disk.datastore.c_str()))
        return error_ = "cannot list the datastore " + disk.datastore, false;
      // Only an exact name match is taken from the listing.
      for (const json_spirit::Value &row : listed)
        if (row.get_obj().at("name").get_str() == disk.datastore)
          moid = row.get_obj().at("moid").get_str();
      if (moid.empty())
        return error_ = "cannot find the datastore " + disk.datastore, false;
    }
    // For "dir/a b.vmdk" this makes "dir" under the datastore's directory before the disk is
    // requested; a directory that already exists is fine.
    std::filesystem::create_directories(std::filesystem::path(datastore_dir(disk.datastore) + "/" + disk.path)
                                          .parent_path());
    devices += disk_device(disk, keys[static_cast<size_t>(disk.controller)], moid, static_cast<int>(i));
  }
  if (!admin_.reconfigure(vm_moid_, devices))
    return error_ = "the layout was refused: " + admin_.last_error(), false;
  return find_made_disks(disks);
}

bool Layout_Machine::find_made_disks(const std::vector<Layout_Disk> &disks)
{
  std::vector<VM_Disk_Info> made;
  if (!ws_.get_disk_info(instance_uuid_.c_str(), 0, made))
    return error_ = "cannot list the made disks", false;
  disks_.clear();
  for (const Layout_Disk &disk : disks)
  {
    std::string const name = "[" + disk.datastore + "] " + disk.path;
    Made_Disk found;
    for (const VM_Disk_Info &info : made)
      if (info.disk_name == name)
      {
        // Points into the caller's vector, so the layout passed to build must stay alive and
        // unmoved as long as the write calls are used.
        found.layout = &disk;
        found.uuid = info.disk_uuid;
        found.name = info.disk_name;
        found.key = info.disk_key;
        found.datastore_moid = info.datastore_moid;
        found.flat = flat_path_of(datastore_dir(disk.datastore) + "/" + disk.path);
      }
    // layout is set only on a match, so null here means no disk of that name was made.
    if (found.layout == nullptr)
      return error_ = "the machine has no disk " + name, false;
    disks_.push_back(found);
  }
  return true;
}

bool Layout_Machine::write(bool first, unsigned seed)
{
  // One generator runs through all disks and ranges in order, so the same seed and layout give the
  // same bytes, while reordering disks or ranges changes them.
  std::mt19937_64 random(seed);
  for (const Made_Disk &disk : disks_)
    for (const Layout_Range &range : first ? disk.layout->first : disk.layout->change)
      if (!write_random(disk.flat, range, random))
        return error_ = "cannot write " + disk.flat, false;
  return true;
}

bool Layout_Machine::write_first(unsigned seed) { return write(true, seed); }

bool Layout_Machine::write_change(unsigned seed) { return write(false, seed); }

bool Layout_Machine::take_user_snapshot(const std::string &name)
{
  std::string answer;
  // The call only starts a task; its answer is then used to wait for the outcome, and the wait is
  // skipped when the call itself fails.
  if (!admin_.call("<CreateSnapshot_Task xmlns=\"urn:vim25\"><_this type=\"VirtualMachine\">" + vm_moid_ +
                     "</_this><name>" + name + "</name><memory>false</memory><quiesce>false</quiesce>"
                     "</CreateSnapshot_Task>",
                   answer) ||
      !admin_.wait_answer_task(answer))
    return error_ = "cannot take the user's snapshot: " + admin_.last_error(), false;
  return true;
}

bool Layout_Machine::power_off()
{
  std::string answer;
  if (!admin_.call("<PowerOffVM_Task xmlns=\"urn:vim25\"><_this type=\"VirtualMachine\">" + vm_moid_ +
                     "</_this></PowerOffVM_Task>",
                   answer) ||
      !admin_.wait_answer_task(answer))
    return error_ = "cannot power the machine off: " + admin_.last_error(), false;
  return true;
}

// disks_ is not refreshed, so it keeps the names and flat paths that build recorded.
bool Layout_Machine::rename(const std::string &name)
{
  std::string answer;
  if (!admin_.call("<Rename_Task xmlns=\"urn:vim25\"><_this type=\"VirtualMachine\">" + vm_moid_ +
                     "</_this><newName>" + xml_escaped(name) + "</newName></Rename_Task>",
                   answer) ||
      !admin_.wait_answer_task(answer))
    return error_ = "cannot rename the machine: " + admin_.last_error(), false;
  return true;
}
