/*
 * Runs a seeded random series of disk changes, guest writes, backups and restores against a
 * simulated vCenter and checks the restored disks against copies of the sources. Each round
 * changes the hardware, writes as the guest, backs up and then restores the committed points. A
 * backup copies the flat files before its job starts; if it commits exactly one set, those copies
 * become a point that later restores are compared with. Problems are collected in findings_, and
 * the first round that has one is the last. tracking_epoch_ and merge_epoch_ record whether change
 * tracking was reset, which limits the rollbacks and merges that may be tried.
 */
#include "chain_run.h"

#include "disk_image_files.h"
#include "guest_writer.h"

#include "support/test_files.h"
#include "support/vcsim_login.h"

#include "vmware/common/utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

namespace
{
  // The backup kinds, handed to the site as the job's subtype; the next line holds the restore
  // subtypes.
  const int FULL = 1, INCREMENTAL = 2, CUMULATIVE = 3, MERGE = 6;
  const int DISK_RESTORE = 23, NEW_MACHINE = 24, QUICK_ROLLBACK = 27;
  const char COMMIT_PATH[] = "/q4/r/catalog/sets";
  const char MERGE_SNAPSHOT_PATH[] = "/q4/r/v2/pools/pool-chain/filesystems/*/snapshots";
  const char MERGE_ROLLBACK_PATH[] = "/q4/r/v2/pools/pool-chain/filesystems/*/rollback";

  // A file that cannot be examined counts as 0 bytes, so callers see a missing flat file as a size
  // mismatch rather than as an error.
  uint64_t file_size(const std::string &path)
  {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

  // choose_kind() matches these names against the kinds setting, so changing one also changes what
  // that setting accepts.
  const char *kind_name(int subtype)
  {
    switch (subtype)
    {
      case FULL: return "full";
      case INCREMENTAL: return "incremental";
      case CUMULATIVE: return "cumulative";
      default: return "merge";
    }
  }

  std::set<std::string> set_uuids(const json_spirit::Array &sets)
  {
    std::set<std::string> uuids;
    for (const json_spirit::Value &set : sets)
      if (set.type() == json_spirit::obj_type && set.get_obj().count("uuid") != 0)
        uuids.insert(set.get_obj().at("uuid").get_str());
    return uuids;
  }
}

// The choices are drawn from random_, seeded here. Adding, removing or reordering a draw changes
// what an existing seed does from that point on.
Chain_Run::Chain_Run(uint64_t seed, const Chain_Settings &settings, const std::string &work_dir)
  : seed_(seed), settings_(settings), work_dir_(work_dir), random_(seed)
{
}

std::string Chain_Run::summary() const
{
  std::string text;
  for (const auto &road : roads_)
    text += (text.empty() ? "" : ", ") + std::to_string(road.second) + " " + road.first;
  return text;
}

void Chain_Run::note(const std::string &text)
{
  journal_ += "  round " + std::to_string(round_) + ":" + text + "\n";
}

// Also steers the run: a non-empty findings_ stops run() from starting another round, though the
// rest of the current round may still go on.
void Chain_Run::finding(const std::string &text)
{
  findings_.push_back("seed " + std::to_string(seed_) + " round " + std::to_string(round_) + ": " + text);
  note(" FINDING " + text);
}

std::vector<std::string> Chain_Run::run()
{
  // A failed set-up without a finding of its own still yields one entry, so a caller never takes
  // it for a clean run.
  if (!set_up())
    return findings_.empty() ? std::vector<std::string>{"seed " + std::to_string(seed_) + ": no machine"} : findings_;
  for (int number = 1; number <= settings_.rounds && findings_.empty(); ++number)
    round(number);
  return findings_;
}

// The order matters: the site has to be up before the login and the admin session, and the
// placement is read from the model's disks before they are removed.
bool Chain_Run::set_up()
{
  std::filesystem::create_directories(work_dir_ + "/points");
  if (!site_.start(work_dir_ + "/site"))
    return finding("the site did not start: " + site_.failure()), false;
  if (site_.site().vms.empty())
    return finding("the simulator has no machine"), false;
  vm_ = site_.site().vms.front();
  ws_ = vcsim_test::login(site_.sim());
  admin_.reset(new Admin_Soap(site_.sim()));
  VM_Info info;
  if (!ws_->get_vm_info(vm_.instance_uuid.c_str(), info))
    return finding("no machine information"), false;
  folder_moid_ = info.folder_moid;
  vm_name_ = info.vm_name;

  // Disks of our own in place of the model's empty ones.
  std::vector<VM_Disk_Info> model;
  if (!ws_->get_disk_info(vm_.uuid.c_str(), 0, model) || model.empty())
    return finding("the machine has no disk to take the placement from"), false;
  datastore_moid_ = model[0].datastore_moid;
  controller_key_ = model[0].disk_ctrl_key;
  // With a path of vm/disk.vmdk the part up to and including the slash is kept, so disk_dir_ ends
  // in vm/ and new file names are simply appended. Without a slash, npos + 1 wraps to 0 and the
  // directory part is empty.
  std::string const path = get_disk_path(model[0].disk_name);
  disk_dir_ = "[" + get_datastore_name(model[0].disk_name) + "] " + path.substr(0, path.rfind('/') + 1);
  for (const VM_Disk_Info &disk : model)
    if (!ws_->remove_disk(vm_.moid, disk.disk_key, 0, false))
      return finding("cannot remove the model's disk"), false;

  // Two or three disks, the range that change_hardware() keeps later on.
  int const count = 2 + static_cast<int>(below(2));
  // Drawn even when odd_size is off, so the setting does not shift the sizes drawn after it.
  size_t const odd = below(static_cast<uint64_t>(count));
  for (int i = 0; i < count; ++i)
  {
    // Whole KiB that are no whole number of 64 KiB chunks; one disk half a
    // KiB more.
    uint64_t kib = 1536 + below(4608);
    // One step is enough, as the neighbour of a multiple of 64 is not one: 1536 KiB becomes 1537,
    // which is 24 whole chunks and 1 KiB. On the odd disk that makes 1537 * 1024 + 512 = 1574400
    // bytes.
    if (kib % 64 == 0)
      ++kib;
    if (!add_disk(kib * 1024 + (settings_.odd_size && static_cast<size_t>(i) == odd ? 512 : 0)))
      return false;
  }
  Guest_Writer guest(random_);
  for (const Source_Disk &disk : disks_)
  {
    std::string what;
    // Some disks start blank and may stay so for a while.
    if (chance(0.65) && !(guest.change(disk.flat, disk.size, what) && guest.change(disk.flat, disk.size, what)))
      return finding("cannot write the first data: " + what), false;
    note(" disk " + disk.name + " " + std::to_string(disk.size) + " bytes" + (what.empty() ? " blank" : what));
  }
  return true;
}

// Rebuilds disks_ from scratch, so references into it do not survive a call. The size is that of
// the flat file on the simulator's datastore, not what the API reports, which lets callers check
// that a capacity really reached the file.
bool Chain_Run::read_disks()
{
  std::vector<VM_Disk_Info> current;
  if (!ws_->get_disk_info(vm_.uuid.c_str(), 0, current))
    return finding("cannot list the machine's disks"), false;
  disks_.clear();
  for (const VM_Disk_Info &info : current)
  {
    Source_Disk disk;
    disk.uuid = info.disk_uuid;
    disk.name = info.disk_name;
    disk.key = info.disk_key;
    disk.controller_key = info.disk_ctrl_key;
    disk.unit = info.disk_unit_number;
    disk.datastore_moid = info.datastore_moid;
    disk.flat = flat_path_of(site_.sim().datastore_dir(get_datastore_name(info.disk_name)) + "/" +
                             get_disk_path(info.disk_name));
    disk.size = file_size(disk.flat);
    disks_.push_back(disk);
  }
  return true;
}

bool Chain_Run::add_disk(uint64_t size)
{
  // A unit any device of the controller holds is taken: the model's CD-ROM
  // drive sits on the disks' controller too.
  std::set<int> used;
  for (const Source_Disk &disk : disks_)
    used.insert(disk.unit);
  std::vector<VM_Device> devices;
  if (!ws_->get_all_devices(vm_.uuid.c_str(), devices))
    return finding("cannot list the machine's devices"), false;
  for (const VM_Device &device : devices)
    if (device.controller_key == controller_key_)
      used.insert(device.unit_number);
  // The lowest free unit is taken. Unit 7 is skipped because a SCSI controller occupies it itself:
  // with 0 to 6 in use the disk gets 8.
  int unit = 0;
  while (used.count(unit) != 0 || unit == 7)
    ++unit;
  // The fixed prefix plus one digit makes the first group of eight; with the groups of 4, 4, 4 and
  // 12 and the dashes that is 36 characters and the terminator, within the 40 bytes.
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "6000C29%01x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(below(16)),
                static_cast<unsigned>(below(0x10000)), static_cast<unsigned>(below(0x10000)),
                static_cast<unsigned>(below(0x10000)), static_cast<unsigned long long>(below(1ULL << 48)));
  Admin_Disk disk;
  disk.vm_moid = vm_.moid;
  disk.datastore_moid = datastore_moid_;
  // disks_made_ only grows, so the name of a removed disk is not used again.
  disk.file_name = disk_dir_ + "chain_" + std::to_string(disks_made_++) + ".vmdk";
  disk.uuid = uuid;
  disk.controller_key = controller_key_;
  disk.unit_number = unit;
  disk.capacity = size;
  if (!admin_->add_disk(disk))
    return finding("cannot add a disk of " + std::to_string(size) + " bytes: " + admin_->last_error()), false;
  if (!read_disks())
    return false;
  // Accepting the request is not enough: the flat file must have exactly the requested size, the
  // odd 512 bytes included.
  for (const Source_Disk &made : disks_)
    if (made.name == disk.file_name && made.size != size)
      return finding("the host made " + made.name + " " + std::to_string(made.size) + " bytes for a capacity of " +
                     std::to_string(size)),
             false;
  note(" added " + disk.file_name + " of " + std::to_string(size) + " bytes");
  return true;
}

void Chain_Run::round(int number)
{
  round_ = number;
  // Hardware first, so that the guest writes and the backup see the final set of disks and sizes.
  // After a finding here the disk list may not match the machine, and the round ends.
  change_hardware();
  if (!findings_.empty())
    return;
  guest_writes();
  backup_round();
  restore_points();
}

void Chain_Run::guest_writes()
{
  Guest_Writer guest(random_);
  for (const Source_Disk &disk : disks_)
  {
    std::string what;
    // One draw decides for the disk: below 0.05 it is cleared, from 0.05 up to 0.7 changed, and
    // otherwise left alone, so about three in ten are idle in a round.
    double const dice = std::uniform_real_distribution<double>(0, 1)(random_);
    bool ok = true;
    if (dice < 0.05)
      ok = guest.clear(disk.flat, disk.size, what);
    else if (dice < 0.7)
      ok = guest.change(disk.flat, disk.size, what);
    // Now and then the guest's first sectors look like a stored image: what
    // a pool file is must not depend on what the guest wrote.
    std::string const header =
      settings_.image_header && chance(0.05) ? stored_image_header() : std::string();
    // Written after the clear or change, so that neither can overwrite it. The header is empty
    // when the chance was not drawn or the pool holds no file of at least 4096 bytes yet.
    if (ok && !header.empty())
    {
      ok = guest.write(disk.flat, 0, header, what);
      what += " image-header@0";
      ++roads_["image headers written at sector 0"];
    }
    if (!ok)
      finding("the guest cannot write " + disk.flat + ":" + what);
    if (!what.empty())
      note(" " + get_disk_path(disk.name) + what);
  }
}

// Returns the first 4096 bytes of the first large enough file that the directory walk meets in the
// pool's data. A missing directory sets ec, which ends the loop and gives an empty string.
std::string Chain_Run::stored_image_header()
{
  std::string const data = site_.server().root() + "/var/opt/quorvan/kestrum3/backupd/pools/" +
                           Chain_Site::POOL + "/data";
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(data, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->file_size() >= 4096)
      return read_file(it->path().string()).substr(0, 4096);
  return std::string();
}

void Chain_Run::change_hardware()
{
  if (settings_.grow && chance(0.15))
  {
    // A copy, not a reference: read_disks() below empties disks_, and the old uuid, name and size
    // are still needed for the check and the journal.
    Source_Disk const disk = disks_[below(disks_.size())];
    // Rounding down to a KiB and adding at least one KiB always gives a larger size: 1574400
    // becomes 1573888, plus 1024 is 1574912. A multiple of 64 KiB gets another KiB, so that the
    // disk still ends in a partial chunk.
    uint64_t size = disk.size - disk.size % 1024 + 1024 * (1 + below(2048));
    if (size % 65536 == 0)
      size += 1024;
    if (settings_.odd_size && chance(0.3))
      size += 512;
    Admin_Disk grown;
    grown.vm_moid = vm_.moid;
    grown.datastore_moid = disk.datastore_moid;
    grown.file_name = disk.name;
    grown.uuid = disk.uuid;
    grown.key = disk.key;
    grown.controller_key = disk.controller_key;
    grown.unit_number = disk.unit;
    grown.capacity = size;
    if (!admin_->grow_disk(grown))
      return finding("cannot grow " + disk.name + ": " + admin_->last_error());
    if (!read_disks())
      return;
    // Looked up by uuid in the freshly read list, since the request may be reported as done while
    // the file kept its old length.
    for (const Source_Disk &after : disks_)
      if (after.uuid == disk.uuid && after.size != size)
        return finding("growing " + disk.name + " from " + std::to_string(disk.size) + " to " +
                       std::to_string(size) + " bytes through ReconfigVM left its flat file at " +
                       std::to_string(after.size) + " bytes");
    ++roads_["disks grown"];
    note(" grew " + disk.name + " from " + std::to_string(disk.size) + " to " + std::to_string(size));
  }
  // Disks are added only below three and removed only above two, so the machine keeps two or
  // three, and a round does at most one of the two.
  if (settings_.add_remove && disks_.size() < 3 && chance(0.12))
  {
    uint64_t kib = 1024 + below(3072);
    if (kib % 64 == 0)
      ++kib;
    if (add_disk(kib * 1024))
      ++roads_["disks added"];
  }
  else if (settings_.add_remove && disks_.size() > 2 && chance(0.1))
  {
    // Copied because read_disks() replaces the list before the name is written to the journal.
    Source_Disk const disk = disks_[below(disks_.size())];
    if (!ws_->remove_disk(vm_.moid, disk.key, 0, true))
      return finding("cannot remove " + disk.name);
    read_disks();
    ++roads_["disks removed"];
    note(" removed " + disk.name);
  }
}

// Has to run while nothing writes to the disks, so callers take the copies before starting a job.
// The caller owns the files: backup() keeps them with a committed point or deletes them, and
// restore_in_place() deletes its own.
std::vector<Chain_Run::Point_Disk> Chain_Run::copy_sources(const std::string &tag)
{
  std::vector<Point_Disk> copies;
  for (const Source_Disk &disk : disks_)
  {
    Point_Disk copy;
    copy.uuid = disk.uuid;
    copy.name = disk.name;
    copy.size = file_size(disk.flat);
    // copies_ makes each name unique, even when two backups in one round use the same tag.
    copy.copy = work_dir_ + "/points/" + tag + "_" + std::to_string(copies_++) + ".img";
    if (!copy_disk_file(disk.flat, copy.copy))
      finding("cannot copy " + disk.flat);
    copies.push_back(copy);
  }
  return copies;
}

Chain_Run::Injection Chain_Run::inject(int subtype)
{
  // The flag is must_fail: true makes a successful run a finding, while false accepts either
  // outcome, as the job may recover from a passing failure.
  std::vector<Injection> choices = {{"every VDDK read fails", true},
                                    {"every VDDK open fails", true},
                                    {"the catalogue refuses the commit", true},
                                    {"two VDDK reads fail", false},
                                    {"the changed-area query fails once", false},
                                    {"the backup snapshot fails once", false}};
  if (subtype == MERGE)
  {
    choices.push_back({"the pool refuses the merge snapshot", true});
    choices.push_back({"every VDDK read fails and the pool refuses the rollback", true});
  }
  // Removes the changed-area query by its position, index 4. The merge entries are appended behind
  // it and do not move it, but reordering the list above would remove a different fault.
  if (subtype == MERGE && !settings_.merge_full_copy)
    choices.erase(choices.begin() + 4);
  // The text doubles as the key for the branches below, so the two spellings must agree. A choice
  // that matches none of them falls to the last branch, the snapshot failure.
  Injection const chosen = choices[below(choices.size())];
  if (chosen.what == "every VDDK read fails")
    site_.vddk().set_knobs({"kestrum.fail = Read"});
  else if (chosen.what == "every VDDK open fails")
    site_.vddk().set_knobs({"kestrum.fail = Open"});
  else if (chosen.what == "two VDDK reads fail")
    site_.vddk().set_knobs({"kestrum.fail = Read:2"});
  else if (chosen.what == "the catalogue refuses the commit")
    site_.server().set_fault(COMMIT_PATH, 500, "{\"message\": \"catalogue offline\"}");
  else if (chosen.what == "every VDDK read fails and the pool refuses the rollback")
  {
    site_.vddk().set_knobs({"kestrum.fail = Read"});
    site_.server().set_fault(MERGE_ROLLBACK_PATH, 500, "{\"message\": \"rollback refused\"}");
  }
  else if (chosen.what == "the pool refuses the merge snapshot")
    site_.server().set_fault(MERGE_SNAPSHOT_PATH, 500, "{\"message\": \"snapshot refused\"}");
  else if (chosen.what == "the changed-area query fails once")
    site_.sim().fail_with_fault("QueryChangedDiskAreas", 1, "injected");
  else
    site_.sim().fail_with_fault("CreateSnapshot_Task", 1, "injected");
  return chosen;
}

// Resets every fault, whichever was set: a one-time failure that the job never reached would
// otherwise hit the following run, which is expected to succeed.
void Chain_Run::clear_injections()
{
  site_.vddk().set_knobs({});
  site_.server().set_fault(COMMIT_PATH, 0, "");
  site_.server().set_fault(MERGE_SNAPSHOT_PATH, 0, "");
  site_.server().set_fault(MERGE_ROLLBACK_PATH, 0, "");
  site_.sim().clear_failure("QueryChangedDiskAreas");
  site_.sim().clear_failure("CreateSnapshot_Task");
}

int Chain_Run::choose_kind()
{
  // Repeats are weights: of seven entries two are full, three incremental and two cumulative. When
  // merges are allowed they add three, or 3 in 10.
  std::vector<int> kinds = {FULL, FULL, INCREMENTAL, INCREMENTAL, INCREMENTAL, CUMULATIVE, CUMULATIVE};
  // Without whole copies into an existing merged disk, no merge run once
  // change tracking was reset since the last one.
  if (settings_.merge && (settings_.merge_full_copy || merge_epoch_ == -1 || merge_epoch_ == tracking_epoch_))
    kinds.insert(kinds.end(), {MERGE, MERGE, MERGE});
  // Filtering keeps the weights: with full,merge there remain two full entries and three merges.
  // The commas added on both sides make only whole names match.
  if (!settings_.kinds.empty())
  {
    std::vector<int> chosen;
    for (int kind : kinds)
      if (("," + settings_.kinds + ",").find(std::string(",") + kind_name(kind) + ",") != std::string::npos)
        chosen.push_back(kind);
    // When nothing is left, for example only merge was asked for but is not allowed now, the
    // unfiltered kinds are used, so the draw below always has something to choose from.
    if (!chosen.empty())
      kinds = chosen;
  }
  return kinds[below(kinds.size())];
}

// Writes one whole sector at a random sector offset on each disk, so that a merge run finds a
// change on all of them. A disk of 1574400 bytes has sectors 0 to 3074.
void Chain_Run::touch_every_disk()
{
  Guest_Writer guest(random_);
  for (const Source_Disk &disk : disks_)
  {
    std::string what;
    if (!guest.write(disk.flat, 512 * below(disk.size / 512), std::string(512, '\x5a'), what))
      finding("the guest cannot write " + disk.flat);
  }
  note(" a sector written on every disk before the merge run");
}

// The kind is chosen once for both runs, so after an injected fault the same kind has to succeed
// without it. The faulted run may commit a point too, and a round can then add two.
void Chain_Run::backup_round()
{
  int const subtype = choose_kind();
  std::string const kind = kind_name(subtype);
  if (subtype == MERGE && !settings_.idle_merge)
    touch_every_disk();
  if (settings_.faults && chance(0.25))
  {
    Injection const injection = inject(subtype);
    backup(subtype, kind, &injection, false);
    clear_injections();
  }
  backup(subtype, kind, nullptr, true);
}

bool Chain_Run::backup(int subtype, const std::string &kind, const Injection *injection, bool expect_success)
{
  std::string const transport = pick({"nbd", "nbdssl", "hotadd", "san"});
  json_spirit::Object options{{"vddk", "8.0"}, {"channels", 1}, {"transport_mode", transport}};
  // Tracking is turned off in about 8 percent of the runs where no_cbt is set. A merge is exempt
  // unless merge_full_copy allows it to copy whole disks.
  bool const tracked =
    !(settings_.no_cbt && (subtype != MERGE || settings_.merge_full_copy) && chance(0.08));
  if (!tracked)
    options["enable_cbt"] = false;
  std::string const what = kind + " over " + transport + (tracked ? "" : ", change tracking off") +
                           (injection != nullptr ? ", " + injection->what : "");
  // The sets made by the run are found by comparing the catalogue before and after. Only additions
  // count; sets that disappear are not looked at.
  std::set<std::string> const before = set_uuids(site_.sets_of(vm_.instance_uuid));
  // Taken before the job, as these copies are the truth that restores of this point are compared
  // with.
  std::vector<Point_Disk> copies = copy_sources("r" + std::to_string(round_));
  Job_Outcome const outcome = site_.backup(vm_, subtype, options);
  std::set<std::string> const after = set_uuids(site_.sets_of(vm_.instance_uuid));
  std::vector<std::string> added;
  for (const std::string &uuid : after)
    if (before.count(uuid) == 0)
      added.push_back(uuid);
 ++roads_[kind + " runs"];
  if (injection != nullptr)
    ++roads_["runs where " + injection->what];
  if (!tracked)
    ++roads_["runs without change tracking"];
  note(" backup " + what + ": exit " + std::to_string(outcome.exit_code) + ", " + std::to_string(added.size()) +
       " new sets");

  // The checks are independent and one run may break several. A failure is acceptable only when
  // expect_success is false, and even then it must leave no new set behind.
  bool const succeeded = outcome.exit_code == 0;
  if (succeeded && injection != nullptr && injection->must_fail)
    finding("the " + what + " run succeeded although " + injection->what);
  if (!succeeded && expect_success)
    finding("the " + what + " run failed:\n" + outcome.reasons());
  if (!succeeded && !added.empty())
    finding("the failed " + what + " run left " + std::to_string(added.size()) + " sets in the catalogue");
  if (succeeded && added.size() != 1)
    finding("the " + what + " run succeeded with " + std::to_string(added.size()) + " new sets");
  if (!succeeded || added.size() != 1)
  {
    // No point will refer to these copies, so they are deleted here; disk images would otherwise
    // pile up in the work directory.
    for (const Point_Disk &copy : copies)
      std::filesystem::remove(copy.copy);
    return false;
  }
  Point point;
  point.round = round_;
  point.set_uuid = added.front();
  point.what = what;
  point.disks = copies;
  point.tracking_epoch = tracking_epoch_;
  // Only such points are candidates for a quick rollback in restore_points().
  point.single_set = subtype == FULL || subtype == MERGE;
  point.tracked = tracked;
  points_.push_back(point);
  // Only a committed merge moves the mark. If a disk restore raises tracking_epoch_ afterwards,
  // choose_kind() offers no more merges unless merge_full_copy is set.
  if (subtype == MERGE)
    merge_epoch_ = tracking_epoch_;
  ++roads_["committed points"];
  return true;
}

json_spirit::Object Chain_Run::restore_definition(const Point &point, int subtype, const std::string &transport) const
{
  json_spirit::Object entry{{"catalog_uuid", point.set_uuid}, {"target_vm_name", vm_name_}};
  json_spirit::Object options{{"vddk", "8.0"}, {"transport_mode", transport}, {"channels", 1},
                              {"restore_nics", false}};
  // A new machine needs no target uuid or disk list. The other subtypes name the existing machine
  // and every disk of the point, each tied by uuid and not to be created.
  if (subtype == NEW_MACHINE)
  {
    options["original_restore"] = true;
    options["duplicate_vm"] = "timestamp";
  }
  else
  {
    json_spirit::Array disks;
    for (const Point_Disk &disk : point.disks)
      disks.push_back(json_spirit::Object{
        {"uuid", disk.uuid}, {"rdm", false}, {"create", false}, {"source_disk_name", disk.name}});
    entry["target_vm_uuid"] = vm_.instance_uuid;
    entry["disks"] = disks;
  }
  return json_spirit::Object{{"type", 2},
                             {"subtype", subtype},
                             {"name", "random chain restore"},
                             {"host_id", site_.site().resource},
                             {"target", json_spirit::Object{{"uuid", site_.site().resource}, {"name", "vCenter"}}},
                             {"options", options},
                             {"source", json_spirit::Object{{"id", site_.site().resource},
                                                            {"name", "simulated vCenter"},
                                                            {"pool_uuid", Chain_Site::POOL},
                                                            {"entries", json_spirit::Array{entry}}}}};
}

// Recognises them by name: the source machine's name, an underscore and anything after it. The
// source itself lacks the underscore and is not matched, which matters because the caller deletes
// what is returned.
std::vector<std::string> Chain_Run::restored_machines()
{
  std::map<std::string, std::string> vms;
  std::vector<std::string> moids;
  if (!ws_->get_all_vms(folder_moid_, vms))
    return moids;
  for (const auto &vm : vms)
    if (vm.first.rfind(vm_name_ + "_", 0) == 0)
      moids.push_back(vm.second);
  return moids;
}

// Restores every committed point each round, not just the newest, so a later backup that damages
// an older point is noticed. The in-place restores come last and change the source disks.
void Chain_Run::restore_points()
{
  for (const Point &point : points_)
    restore_new_machine(point);
  // The rollback first: a restore into the disks ends the change ids that
  // a rollback asks from.
  if (settings_.rollback && chance(0.4))
  {
    // Pointers into points_ stay valid here, as no point is added while restoring.
    std::vector<const Point *> eligible;
    for (const Point &point : points_)
      if (point.single_set && point.tracked && point.tracking_epoch == tracking_epoch_ && disks_match_point(point))
        eligible.push_back(&point);
    if (!eligible.empty())
      restore_in_place(*eligible[below(eligible.size())], QUICK_ROLLBACK);
  }
  if (settings_.in_place && chance(0.3))
  {
    std::vector<const Point *> eligible;
    for (const Point &point : points_)
      if (disks_match_point(point))
        eligible.push_back(&point);
    if (!eligible.empty())
      restore_in_place(choose_in_place(eligible), DISK_RESTORE);
  }
}

// The list must not be empty, which the caller checks. The returned reference is to an element of
// points_.
const Chain_Run::Point &Chain_Run::choose_in_place(const std::vector<const Point *> &eligible)
{
  // Half the time a point at which a disk was blank that holds data now,
  // where there is one: nothing of that disk is in its sets, and all of it
  // must be cleared.
  std::vector<const Point *> blank;
  // A point is entered once for each disk that qualifies, so one with two such disks is twice as
  // likely to be drawn.
  for (const Point *point : eligible)
    for (const Point_Disk &disk : point->disks)
      for (const Source_Disk &source : disks_)
        if (source.uuid == disk.uuid && disk_file_blank(disk.copy) && !disk_file_blank(source.flat))
          blank.push_back(point);
  if (!blank.empty() && chance(0.5))
  {
    ++roads_["in-place restores of a disk blank at the point"];
    return *blank[below(blank.size())];
  }
  return *eligible[below(eligible.size())];
}

// Each disk of the point must still be on the machine with the same size, so a grown or removed
// disk rules the point out. Disks added since then do not.
bool Chain_Run::disks_match_point(const Point &point) const
{
  for (const Point_Disk &disk : point.disks)
  {
    bool found = false;
    for (const Source_Disk &source : disks_)
      found = found || (source.uuid == disk.uuid && source.size == disk.size);
    if (!found)
      return false;
  }
  return true;
}

void Chain_Run::restore_new_machine(const Point &point)
{
  // Over the simulator a SAN restore writes under a snapshot that is then
  // reverted: the host's base disk is the same file as its delta here.
  std::string const transport = pick({"nbd", "nbdssl", "hotadd"});
  std::string const what = "the point of round " + std::to_string(point.round) + " (" + point.what +
                           ") restored as a new machine over " + transport;
  Job_Outcome const outcome = site_.restore(restore_definition(point, NEW_MACHINE, transport));
  ++roads_["new-machine restores"];
  // Listed even after a failed job, so that a half-made machine is deleted at the end as well.
  std::vector<std::string> const made = restored_machines();
  if (outcome.exit_code != 0)
    finding(what + " failed:\n" + outcome.reasons());
  else if (made.size() != 1)
    finding(what + " left " + std::to_string(made.size()) + " machines");
  else
  {
    json_spirit::Array asked{json_spirit::Object{{"moid", made[0]}, {"type", "VirtualMachine"}}}, found;
    std::vector<VM_Disk_Info> restored;
    if (!ws_->get_vms_instance_uuid(asked, found) || found.empty() ||
        !ws_->get_disk_info(found[0].get_obj().at("instance_uuid").get_str().c_str(), 0, restored))
      finding(what + ": cannot list the new machine's disks");
    else if (restored.size() != point.disks.size())
      finding(what + " has " + std::to_string(restored.size()) + " disks where the source had " +
              std::to_string(point.disks.size()));
    for (const Point_Disk &disk : point.disks)
    {
      // Disks are paired by uuid rather than by order or name, so the restore has to keep the
      // uuids for the comparison to find its disk.
      const VM_Disk_Info *match = nullptr;
      for (const VM_Disk_Info &candidate : restored)
        if (candidate.disk_uuid == disk.uuid)
          match = &candidate;
      if (match == nullptr)
      {
        finding(what + " has no disk of uuid " + disk.uuid + " (" + disk.name + ")");
        continue;
      }
      std::string const flat = flat_path_of(site_.sim().datastore_dir(get_datastore_name(match->disk_name)) + "/" +
                                            get_disk_path(match->disk_name));
      // An empty result means that the contents agree; otherwise the text describes the
      // difference.
      std::string const difference = disk_difference(disk.copy, flat);
      if (!difference.empty())
        finding(what + ": disk " + disk.name + " differs: " + difference);
    }
  }
  note(" restored round " + std::to_string(point.round) + " as a new machine over " + transport + ": exit " +
       std::to_string(outcome.exit_code));
  // Deleted whatever the outcome, because the next restore expects to find exactly one machine and
  // would count a leftover.
  for (const std::string &moid : made)
    ws_->delete_vm(moid);
}

void Chain_Run::restore_in_place(const Point &point, int subtype)
{
  std::string const transport = pick({"nbd", "nbdssl", "hotadd"});
  std::string const what = "the point of round " + std::to_string(point.round) + " (" + point.what + ") " +
                           (subtype == QUICK_ROLLBACK ? "by quick rollback" : "restored into the machine's disks") +
                           " over " + transport;
  // Records the state before the job, so that disks the point does not contain can be shown to be
  // unchanged.
  std::vector<Point_Disk> const before = copy_sources("before");
  Job_Outcome const outcome = site_.restore(restore_definition(point, subtype, transport));
  ++roads_[subtype == QUICK_ROLLBACK ? "quick rollbacks" : "in-place restores"];
  note(" " + what + ": exit " + std::to_string(outcome.exit_code));
  // Counted even if the job failed. Points from before it no longer qualify for a rollback, as
  // their epoch differs from the current one.
  if (subtype == DISK_RESTORE)
    ++tracking_epoch_; // the restore switches change tracking off and on
  if (outcome.exit_code != 0)
    finding(what + " failed:\n" + outcome.reasons());
  // Points into point.disks and before, so both must outlive the comparison; the copies in before
  // are deleted only at the end.
  std::map<std::string, const Point_Disk *> expected;
  for (const Point_Disk &disk : point.disks)
    expected[disk.uuid] = &disk;
  // Adds only disks that the point lacks. If the point holds disk A and the machine now has A and
  // B, A must equal the point's copy and B its copy from just before the restore.
  for (const Point_Disk &untouched : before)
    if (expected.count(untouched.uuid) == 0)
      expected[untouched.uuid] = &untouched;
  for (const Source_Disk &disk : disks_)
  {
    auto const it = expected.find(disk.uuid);
    std::string const difference = it == expected.end() ? "" : disk_difference(it->second->copy, disk.flat);
    if (!difference.empty())
      finding(what + ": disk " + disk.name + " differs: " + difference);
  }
  std::vector<VM_Snapshot_Info> snapshots;
  ws_->get_snapshot_list(vm_.uuid.c_str(), snapshots);
  // Compares the first eight characters, the length of the prefix. A snapshot with such a name
  // still present after the job is reported, whether the job succeeded or not.
  for (const VM_Snapshot_Info &snapshot : snapshots)
    if (snapshot.name.compare(0, 8, "Kestrum3") == 0)
      finding(what + " left the snapshot " + snapshot.name);
  // Only the temporary copies go; those of the point are needed again in later rounds.
  for (const Point_Disk &copy : before)
    std::filesystem::remove(copy.copy);
}
