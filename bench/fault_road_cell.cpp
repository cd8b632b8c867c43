/*
 * Runs a fault table cell for a road other than backup, such as restore, mount or rollback.
 * prepare() makes one good backup and keeps copies of the disks; run_faulted() strikes a run of
 * the road through Fault_Cell::finish_struck_runs(), looks at what it left, and then starts the
 * road once more. inspect() is called after both runs and joins the two findings in the same
 * fields. What a successful run rightly made is checked and removed by take_apart() before the
 * next run, so that it is not taken for a leftover later.
 */
#include "fault_road_cell.h"

#include "support/instant_recovery_mount.h"
#include "support/json_member.h"
#include "support/test_files.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using json_test::member;

namespace
{
  const int MERGE_BACKUP = 6;
  // Shared by next_target(), which names machines with it, and made_prefix(), which finds them
  // again by it.
  const char MOUNT_PREFIX[] = "ft-mount-";

  std::string listed(const std::vector<std::string> &names, size_t due)
  {
    // due is how many entries successful runs account for, so one name with one due gives "0".
    // With none due, five names give "5: a, b, c": the full count, but at most three names.
    if (names.size() <= due)
      return "0";
    std::string text = std::to_string(names.size() - due);
    for (size_t i = 0; i < names.size() && i < 3; ++i)
      text += (i == 0 ? ": " : ", ") + names[i];
    return text;
  }

  // Appends what the next run left to what the faulted run left.
  void then(std::string &field, const std::string &after)
  {
    field += " -> after next: " + after;
  }

  bool same_bytes(const std::string &a, const std::string &b)
  {
    std::string const x = read_file(a), y = read_file(b);
    // Two files that are both empty, or both read as empty, do not count as the same, so missing
    // contents cannot pass for a good restore.
    return !x.empty() && x == y;
  }

  int64_t record_id(const Value &record)
  {
    const Value &id = member(record, "id");
    // A record without an integer id becomes 0, so all such records look alike to the id sets
    // below.
    return id.type() == json_spirit::int_type ? id.get_int64() : 0;
  }
}

Fault_Road_Cell::Fault_Road_Cell(const Fault_Site_Settings &settings, const Fault_Timing &timing, std::string road,
                                 std::string fault, std::string point)
  : settings_(settings), timing_(timing), road_(std::move(road)), fault_(std::move(fault)), point_(std::move(point))
{
}

void Fault_Road_Cell::stage(const std::string &what) const
{
  Fault_Cell::mark_stage(settings_.work_dir, what);
}

std::string Fault_Road_Cell::next_target()
{
  // Counted up before use: ft-mount-1, ft-mount-2 and so on, so no two runs of a cell share a
  // target name.
  return MOUNT_PREFIX + std::to_string(++targets_);
}

std::string Fault_Road_Cell::made_prefix(Fault_Site &site) const
{
  return road_ == "mount" ? std::string(MOUNT_PREFIX) : site.vm_name() + "_";
}

Cell_Outcome Fault_Road_Cell::run()
{
  auto const began = std::chrono::steady_clock::now();
  Cell_Outcome out;
  out.road = road_;
  out.fault = fault_;
  out.point = point_;
  {
    Fault_Site site(settings_);
    if (prepare(site, out))
      run_faulted(site, out);
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return out;
}

bool Fault_Road_Cell::prepare(Fault_Site &site, Cell_Outcome &out)
{
  stage("starting the site");
  if (!site.start() || !site.make_machine())
    return out.setup_failure = site.failure(), false;
  if (road_ == "mount")
  {
    // Checked before the backup is made, so a host that cannot mount ends the cell early with its
    // reason.
    if (!site.use_nfs())
      return out.setup_failure = "the simulator's hosts cannot mount the server's NFS exports (needs root)", false;
    site.backup_subtype(MERGE_BACKUP);
  }
  stage("the backup");
  Job_Result const backup = site.backup();
  std::vector<std::string> const sets = Fault_Site::set_uuids(site.sets());
  if (backup.exit_code != 0 || sets.size() != 1)
    return out.setup_failure = "the backup: " + backup.summary() + ", " + std::to_string(sets.size()) + " sets; " +
                               backup.first_error(),
           false;
  set_uuid_ = sets.front();
  // The order fixes what each copy means: this one is what the set holds, and the one after
  // change_disks() is what an in place run finds and should replace.
  backup_copies_ = site.copy_disks("backup");
  if (in_place())
  {
    if (!site.change_disks(101))
      return out.setup_failure = "cannot change the disks", false;
    before_copies_ = site.copy_disks("before");
    // The servant powers the machine off first: the early point holds that.
    site.power_on_machine();
  }
  // Taken after the backup, so the filesystems it made are part of the baseline and not reported
  // as left by the road.
  filesystems_before_ = site.pool_filesystems();
  return true;
}

void Fault_Road_Cell::run_faulted(Fault_Site &site, Cell_Outcome &out)
{
  std::string const target = next_target();
  // The striker calls this to start a second run, which draws a target of its own. The captured
  // site and cell both outlive the striker.
  Fault_Striker striker(site, fault_, point_, timing_, road_, [this, &site](const std::string &component) {
    return site.start_road(road_, set_uuid_, component, next_target());
  });
  if (!striker.arm())
  {
    out.setup_failure = striker.failure();
    return;
  }
  stage("the faulted run");
  Job_Start first = site.start_road(road_, set_uuid_, std::string(), target);
  // Returns only once the runs are over, the fault is undone and the processes have settled, so
  // the looks below see a site at rest.
  Fault_Cell::Struck_Runs const runs = Fault_Cell::finish_struck_runs(site, striker, first, settings_.work_dir, out);
  bool const two = runs.two;
  // Two runs may both succeed: each is due its machine.
  int const succeeded = (runs.first.exit_code == 0 ? 1 : 0) + (two && runs.second.exit_code == 0 ? 1 : 0);
  stage("looking at what the run left");
  // Has to come before take_apart() and drop_left_mounts(), which remove the very things it
  // counts.
  inspect(site, succeeded, out, std::string());
  if (site.simulator_restarted())
    out.disks = "n/a (new inventory)";
  else if (in_place())
    out.disks = in_place_disks(site, runs.first.exit_code == 0 && !two);
  else if (succeeded != 0)
    out.disks = take_apart(site, std::set<int64_t>(), std::vector<std::string>());
  if (road_ == "mount")
    drop_left_mounts(site, out);
  stage("the next run");
  next_run(site, out);
}

void Fault_Road_Cell::inspect(Fault_Site &site, int succeeded, Cell_Outcome &out, const std::string &before)
{
  // Two successful restores are due two machines. Other roads are due none, whatever their exit
  // codes.
  size_t const due = road_ == "restore" || road_ == "mount" ? static_cast<size_t>(succeeded) : 0;
  bool const first = before.empty();
  // The first look sets a field and the second appends to it, giving for example "1: x -> after
  // next: 0". Only whether before is empty matters, not its text.
  auto put = [first](std::string &field, const std::string &text) {
    if (first)
      field = text;
    else
      then(field, text);
  };

  std::vector<std::string> const made = site.machines_named(made_prefix(site));
  put(out.made, listed(made, due));

  bool answered = false;
  std::vector<std::string> const snapshots = site.product_snapshots(&answered);
  put(out.snapshots, site.simulator_restarted() && first ? "n/a (new inventory)"
                     : !answered                         ? "? (no answer)"
                                                         : listed(snapshots, 0));
  put(out.nas, listed(site.nas_datastores(), road_ == "mount" ? due : 0));

  std::vector<std::string> exports;
  // A row without a uuid is kept as "?", so the count stays right.
  for (const Value &row : site.server_rows("/q4/r/v2/nfs/exports"))
    exports.push_back(member(row, "uuid").type() == json_spirit::str_type ? member(row, "uuid").get_str() : "?");
  put(out.exports, listed(exports, road_ == "mount" ? due : 0));
  // Compared with the baseline from prepare(); a successful mount is due one filesystem, as it is
  // one export and one datastore.
  put(out.filesystems,
      listed(Fault_Cell::added(filesystems_before_, site.pool_filesystems()), road_ == "mount" ? due : 0));
  put(out.cache, listed(site.cache_files(), 0));

  // A record whose machine is not there claims a mount that does not
  // exist; one of a failed mount is left for the unmount to take away.
  std::vector<std::string> claims, kept;
  for (const Value &record : site.mount_records())
  {
    std::string const state = member(record, "state").type() == json_spirit::str_type
                                ? member(record, "state").get_str()
                                : std::string("?");
    const Value &uuid = member(member(record, "extended_attrs"), "instance_uuid");
    bool const there = uuid.type() == json_spirit::str_type && !uuid.get_str().empty() &&
                       site.machine_exists(uuid.get_str());
    if (!there)
      claims.push_back(std::to_string(record_id(record)) + " " + state + " without its machine");
    else
      kept.push_back(std::to_string(record_id(record)) + " " + state);
  }
  std::string records = listed(claims, 0);
  // With nothing due and one kept record the text reads "0 (+1: 7 mounted with a machine)".
  // Records within the number due are not mentioned.
  if (kept.size() > due)
    records += " (+" + listed(kept, due) + " with a machine)";
  put(out.records, records);

  if (in_place())
  {
    bool known = false;
    bool const on = site.change_tracking(&known);
    // The order of the tests matters: on means something only when the inventory is the old one
    // and the query was answered.
    put(out.tracking, site.simulator_restarted() ? "n/a" : !known ? "?" : on ? "on" : "OFF");
  }
}

std::string Fault_Road_Cell::in_place_disks(Fault_Site &site, bool succeeded)
{
  std::string text;
  bool all_backup = true;
  for (size_t i = 0; i < site.flats().size(); ++i)
  {
    bool const as_backup = same_bytes(backup_copies_[i], site.flats()[i]);
    bool const as_before = same_bytes(before_copies_[i], site.flats()[i]);
    all_backup = all_backup && as_backup;
    // A disk that equals both copies is told as "backup", since that is tested first. "MIXED"
    // means it equals neither, as when a run stopped partway through it.
    text += (i == 0 ? "" : ", ") + std::string(as_backup ? "backup" : as_before ? "before" : "MIXED");
  }
  // A failed run may leave any state, which is just reported; a successful one must leave each
  // disk as the backup has it.
  if (succeeded && !all_backup)
    return "FAIL: success reported, disks " + text;
  return text;
}

std::string Fault_Road_Cell::take_apart(Fault_Site &site, const std::set<int64_t> &records_before,
                                        const std::vector<std::string> &machines_before)
{
  // Only machines that were not there before are checked and deleted, so leftovers of an earlier
  // run stay in place for inspect().
  std::vector<std::string> const made = Fault_Cell::added(machines_before, site.machines_named(made_prefix(site)));
  std::string verdict;
  if (road_ == "restore")
  {
    // A restore that reports success restores byte for byte.
    for (const std::string &moid : made)
    {
      std::string const differs = site.compare_machine(moid, backup_copies_);
      // The first difference is kept, but the loop goes on through the other machines.
      if (!differs.empty() && verdict.empty())
        verdict = "FAIL: success reported, " + differs;
    }
    if (made.empty())
      verdict = "FAIL: success reported, no machine";
  }
  else if (road_ == "mount")
  {
    bool mounted = false;
    for (const Value &record : site.mount_records())
      if (records_before.count(record_id(record)) == 0)
      {
        mounted = mounted || (member(record, "state").type() == json_spirit::str_type &&
                              member(record, "state").get_str() == "mounted");
        // Taken apart as the unmount does it: what is left then is the
        // faulted run's.
        const Value &ds = member(member(record, "extended_attrs"), "datastore_moid");
        // From the top down: the machines, then the datastore, then the server's side of the
        // mount, so nothing is removed while something above still uses it.
        for (const std::string &moid : made)
          site.delete_machine(moid);
        if (ds.type() == json_spirit::str_type)
          site.remove_datastore(ds.get_str());
        release_mount_on_server(site.server(), Fault_Site::POOL, record);
      }
    if (!mounted)
      verdict = "FAIL: success reported, no mounted record";
  }
  // Comes after the comparison, which needs the machines. Deleting them keeps them out of the next
  // look.
  for (const std::string &moid : made)
    site.delete_machine(moid);
  return verdict.empty() ? std::string("ok") : verdict;
}

void Fault_Road_Cell::drop_left_mounts(Fault_Site &site, Cell_Outcome &out)
{
  stage("dropping the mounts left");
  for (const Value &record : site.mount_records())
  {
    // Whatever the drop answers goes into the note, so a mount that could not be dropped shows in
    // the outcome.
    std::string const done = site.drop_mount(record);
    out.note += (out.note.empty() ? "" : "; ") + std::string("the drop of record ") +
                std::to_string(record_id(record)) + ": " + done;
  }
}

void Fault_Road_Cell::next_run(Fault_Site &site, Cell_Outcome &out)
{
  // Machines and records still left by the faulted run are noted first, so that take_apart() does
  // not credit them to this run.
  std::vector<std::string> const machines_before = site.machines_named(made_prefix(site));
  std::set<int64_t> records_before;
  for (const Value &record : site.mount_records())
    records_before.insert(record_id(record));
  if (in_place() && !site.simulator_restarted())
    site.power_on_machine();
  // A server started again runs its NFS service on ports of its own.
  if (road_ == "mount")
    site.use_nfs();
  std::string const target = next_target();
  Job_Start run = site.start_road(road_, set_uuid_, std::string(), target);
  Job_Result const next = site.wait(run);
  std::string verdict = next.exit_code == 0 ? "ok" : next.summary() + ": " + next.first_error();
  // Exit 0 alone does not pass an in place run: the disks must match the backup. If several
  // differ, the last one is named.
  if (in_place() && next.exit_code == 0 && !site.simulator_restarted())
    for (size_t i = 0; i < site.flats().size(); ++i)
      if (!same_bytes(backup_copies_[i], site.flats()[i]))
        verdict = "succeeded, but disk " + std::to_string(i) + " is not the backup's";
  // Called even when the run failed, to remove what it made. Its verdict counts only after exit 0,
  // because its messages assume a reported success.
  std::string const apart = take_apart(site, records_before, machines_before);
  if (next.exit_code == 0 && apart != "ok")
    verdict = apart;
  // A new inventory's machine has no backup to roll back to.
  if (road_ == "rollback" && site.simulator_restarted() && next.exit_code != 0)
    verdict = "n/a (new inventory): " + verdict;
  out.next_run = verdict;
  // The false is a count of 0: what a good next run made is already taken apart, so nothing is due
  // and whatever is found is a leftover.
  inspect(site, false, out, "after next");
}
