/*
 * Puts a simulated machine with two disks into a known state, runs the backup servant against it
 * and reads back what was stored or restored. The servers and the work directory are made once per
 * suite, while SetUp resets disks and snapshots before each test. A run goes from run_backup
 * through run_servant to a servant host, whose answer becomes a Backup_Run; the commit methods
 * then record its catalog in the pool. restore_chain rebuilds a disk from the stored pieces, and
 * expect_disks_of compares a restored machine with bytes saved earlier.
 */
#include "backup_servant_fixture.h"

#include "vmware/common/progress_info.h"
#include "vmware/common/utils.h"
#include "vmware/common/websvcs_records.h"

#include "json_spirit/json_spirit_writer.h"
#include "zolm/image_data_callback.h"

#include "runtime/uuid_string.h"

#include "support/backup_record_commit.h"
#include "support/servant_host_run.h"
#include "support/servant_requests.h"
#include "support/servant_root.h"
#include "support/test_files.h"
#include "support/vcsim_login.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>

extern char **environ;

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

// Shared by the tests of a suite: set in SetUpTestSuite, deleted and set back to null in
// TearDownTestSuite.
Backup_Server_Process *Backup_Servant_Test::server_ = nullptr;
VDDK_Stand_In *Backup_Servant_Test::stand_in_ = nullptr;
std::string Backup_Servant_Test::work_dir_;

namespace backup_test
{
  // A missing or non-boolean member counts as failure, so a run that got no result reads as
  // failed.
  bool Backup_Run::succeeded() const
  {
    Object::const_iterator it = result.find("succeeded");
    return it != result.end() && it->second.type() == json_spirit::bool_type && it->second.get_bool();
  }

  // The reference points into result, so it must not outlive the run. Without a catalog object it
  // refers to a shared empty one, which callers can search without a check.
  const Object &Backup_Run::catalog() const
  {
    static const Object empty;
    Object::const_iterator it = result.find("catalog");
    return it != result.end() && it->second.type() == json_spirit::obj_type ? it->second.get_obj() : empty;
  }

  // A missing list gives no codes, but an alert inside the list has to carry a code, since at()
  // throws without one.
  std::vector<uint64_t> Backup_Run::alert_codes() const
  {
    std::vector<uint64_t> codes;
    Object::const_iterator it = result.find("alerts");
    if (it != result.end() && it->second.type() == json_spirit::array_type)
      for (const Value &alert : it->second.get_array())
        codes.push_back(alert.get_obj().at("code").get_uint64());
    return codes;
  }

  std::vector<std::string> disk_pieces(const Object &catalog, int disk_key)
  {
    std::vector<std::string> paths;
    Object::const_iterator pieces = catalog.find("pieces");
    if (pieces == catalog.end())
      return paths;
    for (const Value &piece : pieces->second.get_array())
    {
      const Object &attrs = piece.get_obj().at("extended_attrs").get_obj();
      Object::const_iterator key = attrs.find("disk_key");
      // Pieces whose attributes hold an "id" are left out even if their disk_key matches. The rest
      // keep the catalog's order, which restore_chain relies on when it applies them.
      if (attrs.count("id") == 0 && key != attrs.end() && key->second.get_int() == disk_key)
        paths.push_back(piece.get_obj().at("path").get_str());
    }
    return paths;
  }
}

namespace
{
  const char MACHINE[] = "DC0_H0_VM0";

  // Sizes that are whole KiB, as vSphere keeps capacities, but odd in
  // sectors and in CBT blocks.
  const uint64_t DISK_A_SIZE = (5 << 20) + 3 * 1024;
  // Past the last whole MiB, disk A has a tail of 3072 bytes and disk B one of 1024.
  const uint64_t DISK_B_SIZE = (3 << 20) + 1024;

  // Byte offsets and lengths that miss sector and block borders: the third range has 100 bytes
  // before the 1 MiB mark and 200 after it, and the last ends exactly at the disk's end. A size
  // has to exceed 2 MiB by enough to hold the fourth range too, which both disks do.
  std::vector<Disk_Range> initial_ranges(uint64_t size)
  {
    return {{0x1234, 777}, {3 * 65536 + 5, 70000}, {(1 << 20) - 100, 300}, {(2 << 20) + 513, 3 * 4096},
            {size - 1000, 1000}};
  }

}

void Backup_Servant_Test::SetUpTestSuite()
{
  ASSERT_TRUE(sim().running()) << sim().last_error();
  // Canned answers let merge runs meet a pool service that fails a step.
  server_ = new Backup_Server_Process(true);
  ASSERT_TRUE(server_->start()) << server_->last_error();
  Object pool;
  pool["uuid"] = Value(backup_test::POOL);
  Value const body(pool);
  // The pool has to exist before a run names it as its target; 201 is the HTTP status for a
  // created resource.
  ASSERT_EQ(201, server_->request("POST", "/q4/r/v2/pools", &body, nullptr));

  // The child processes live under the server's install root: give it the
  // build's VDDK releases and the simulator's pinned certificate.
  prepare_servant_root(*server_, VDDK_INSTALL_ROOT, sim());

  // The process id keeps test programs that run at the same time out of each other's files.
  work_dir_ = std::string(TEST_BINARY_DIR) + "/test-tmp/backup_servant_" + std::to_string(::getpid());
  std::filesystem::create_directories(work_dir_);
  stand_in_ = new VDDK_Stand_In(work_dir_ + "/vddk");
  ASSERT_TRUE(stand_in_->map_datastores(sim()));
  ASSERT_TRUE(use_vddk_connect_params(work_dir_ + "/vddk-connect-params"));
  // The temporary stream is closed at the end of this statement, so the configuration is complete
  // on disk before a servant host reads it.
  std::ofstream(work_dir_ + "/svc.conf") << servant_service_line("vmware.backup", VMWARE_PROTECT_LIBRARY,
                                                                 "_make_VMware_Backup_Servant_Handler");
}

void Backup_Servant_Test::TearDownTestSuite()
{
  // Deleting a null pointer does nothing, so this also works after a setup that stopped halfway.
  delete stand_in_;
  stand_in_ = nullptr;
  delete server_;
  server_ = nullptr;
}

VMware_Login Backup_Servant_Test::login() const
{
  return vcsim_test::login_for(sim());
}

void Backup_Servant_Test::SetUp()
{
  ws_ = vcsim_test::login(sim());
  Array rows;
  ASSERT_TRUE(ws_->get_vms("", "", rows, MACHINE));
  ASSERT_FALSE(rows.empty());
  vm_uuid_ = rows[0].get_obj().at("uuid").get_str();
  instance_uuid_ = rows[0].get_obj().at("instance_uuid").get_str();
  vm_moid_ = rows[0].get_obj().at("moid").get_str();

  // Two thin disks of our own in place of the model's.
  std::vector<VM_Disk_Info> current;
  ASSERT_TRUE(ws_->get_disk_info(vm_uuid_.c_str(), 0, current));
  // The simulator outlives a single test, so the disks may already be there from an earlier one.
  // Two disks, the first with "bk_" in its name, are taken as ours and kept.
  bool const prepared = current.size() == 2 && current[0].disk_name.find("bk_") != std::string::npos;
  if (!prepared)
  {
    ASSERT_FALSE(current.empty());
    // A copy, because the datastore, directory and controller key are still needed after the
    // model's disks are removed and current is cleared.
    VM_Disk_Info const model = current[0];
    for (const VM_Disk_Info &disk : current)
      ASSERT_TRUE(ws_->remove_disk(vm_moid_, disk.disk_key, 0, false));
    std::string const ds = "[" + get_datastore_name(model.disk_name) + "] ";
    // Keeps the path up to and including its last slash, so "DC0_H0_VM0/x.vmdk" gives
    // "DC0_H0_VM0/". Without a slash, npos + 1 wraps to 0 and the directory is empty.
    std::string const dir = get_disk_path(model.disk_name).substr(0, get_disk_path(model.disk_name).rfind('/') + 1);
    ASSERT_TRUE(ws_->add_disk(vm_uuid_.c_str(), model.datastore_moid.c_str(), (ds + dir + "bk_a.vmdk").c_str(),
                              "6000C291-0000-0000-0000-00000000000a", model.disk_ctrl_key, 1, DISK_A_SIZE,
                              DISK_THIN_PROVISION));
    ASSERT_TRUE(ws_->add_disk(vm_uuid_.c_str(), model.datastore_moid.c_str(), (ds + dir + "bk_b.vmdk").c_str(),
                              "6000C291-0000-0000-0000-00000000000b", model.disk_ctrl_key, 2, DISK_B_SIZE,
                              DISK_THIN_PROVISION));
    current.clear();
    // Read again so that the keys and names below are those of the new disks.
    ASSERT_TRUE(ws_->get_disk_info(vm_uuid_.c_str(), 0, current));
  }
  ASSERT_EQ(current.size(), 2u);
  disks_.clear();
  // The first disk gets seed 11 and the second 12, so their contents differ from each other but
  // repeat from test to test.
  unsigned seed = 11;
  for (const VM_Disk_Info &info : current)
  {
    backup_test::Test_Disk disk;
    disk.key = info.disk_key;
    disk.name = info.disk_name;
    disk.disk_uuid = info.disk_uuid;
    disk.size = info.disk_size;
    std::string const descriptor =
        sim().datastore_dir(get_datastore_name(info.disk_name)) + "/" + get_disk_path(info.disk_name);
    disk.flat = flat_path_of(descriptor);
    // Done even for disks that were kept, which undoes what change_blocks did in an earlier test.
    // The size is passed in sectors.
    ASSERT_TRUE(write_sparse_disk(descriptor, disk.size / 512, initial_ranges(disk.size), seed++));
    disks_.push_back(disk);
  }
  std::vector<VM_Snapshot_Info> snapshots;
  ASSERT_TRUE(ws_->get_snapshot_list(vm_uuid_.c_str(), snapshots));
  // Snapshots left by an earlier test would otherwise turn up in product_snapshots.
  for (const VM_Snapshot_Info &snapshot : snapshots)
    ws_->delete_snapshot(vm_uuid_.c_str(), snapshot.id);

  const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Named after the test, so each test's pieces get their own directory in the pool. Parameterized
  // test names contain a slash, which would add a directory level to piece_path: "runs/0" becomes
  // "resource-runs_0".
  resource_uuid_ = std::string("resource-") + test->name();
  std::replace(resource_uuid_.begin(), resource_uuid_.end(), '/', '_');
  def_id_ = std::string("def-") + test->name();
  std::replace(def_id_.begin(), def_id_.end(), '/', '_');
  VM_Mem_Map_Handle progress;
  // Opened under the same definition id and machine moid that job_target gives to the servant.
  ASSERT_EQ(0, progress.open(def_id_.c_str(), vm_moid_.c_str(), true, true, 0750));
}

void Backup_Servant_Test::TearDown()
{
  // Ends only the session object; disks and snapshots stay as the test left them until the next
  // SetUp.
  ws_.reset();
}

Servant_Job_Target Backup_Servant_Test::job_target() const
{
  // Filled by position from five strings, so swapping two of them would still compile.
  return Servant_Job_Target{def_id_, resource_uuid_, vm_uuid_, instance_uuid_, vm_moid_};
}

std::vector<std::string> Backup_Servant_Test::disk_bytes() const
{
  std::vector<std::string> bytes;
  // One string per disk in the order of disks_, the order in which expect_disks_of reads its
  // expected bytes. Holes read as zeros, so a string has the file's full length.
  for (const backup_test::Test_Disk &disk : disks_)
    bytes.push_back(read_file(disk.flat));
  return bytes;
}

void Backup_Servant_Test::change_blocks(unsigned seed)
{
  for (size_t i = 0; i < disks_.size(); ++i)
  {
    // Bytes 4760 to 7759: the first 677 overwrite data that initially ended at 5437, the rest fill
    // a hole.
    backup_test::write_pattern(disks_[i].flat, 0x1234 + 100, 3000, seed + static_cast<unsigned>(i));
    // Lands wholly in an initial hole. The added 10 keeps this seed apart from the first pattern's
    // on both disks.
    backup_test::write_pattern(disks_[i].flat, 10 * 65536 + 777, 9000, seed + 10 + static_cast<unsigned>(i));
    // Clears 196608 to 262143, most of the second initial range; its last 4469 bytes stay as data
    // beyond the hole.
    backup_test::punch_hole(disks_[i].flat, 3 * 65536, 65536);
  }
}

Object Backup_Servant_Test::agent_backup_definition(const std::string &job_name, const std::string &credentials,
                                                    const std::string &vm_name) const
{
  // A new uid on each call makes two definitions separate jobs even under one name. The source id
  // is resource_uuid_, the name piece_path uses for the directory.
  return Object{{"uid", uuid_string()},
                {"type", 1},
                {"subtype", 1},
                {"name", job_name},
                {"host_id", credentials},
                {"retry_count", 0},
                {"retry_interval", 1},
                {"target", Object{{"uuid", backup_test::POOL}, {"name", "backup pool"}}},
                {"options", Object{{"vddk", "8.0"}, {"channels", 1}, {"transport_mode", "nbd"}}},
                {"source", Object{{"id", resource_uuid_},
                                  {"name", "simulated vCenter"},
                                  {"entries", Array{Object{{"type", "VirtualMachine"},
                                                           {"moid", vm_moid_},
                                                           {"name", vm_name},
                                                           {"uuid", vm_uuid_}}}}}}};
}

backup_test::Backup_Run Backup_Servant_Test::run_backup(int backup_type, const Object &options,
                                                 const std::string &vddk_version, const std::string &target_pool)
{
  Backup_Servant_Params params = backup_servant_params(*server_, backup_test::POOL, login(), job_target(), backup_type);
  // An empty target_pool keeps the pool given to backup_servant_params above.
  if (!target_pool.empty())
    params.target_uri = server_->url() + "/q4/storage/" + target_pool;
  params.job_act_id = "act-1";
  params.options["read_buffer_size"] = 65536;
  // Copied after the default, so a caller's read_buffer_size replaces 65536.
  for (const auto &member : options)
    params.options[member.first] = member.second;
  params.host_uuid = "host-1";

  ::setenv("VDDK_VERSION", vddk_version.c_str(), 1);
  // VDDK_VERSION has to be set before the host starts. It stays set in this process, so a direct
  // run_servant call sees the value of the last run_backup.
  backup_test::Backup_Run run = run_servant("svc.conf", json_rpc_request("vmware.backup", params.dump(), 1));
  // Taken from the request and not from the answer, so it is known for a failed run too.
  run.set_uuid = params.backup_set_uuid;
  return run;
}

backup_test::Backup_Run Backup_Servant_Test::run_servant(const std::string &conf, const Object &request)
{
  std::string const answer =
      run_servant_host(SERVANT_HOST_PROGRAM, work_dir_ + "/" + conf, json_spirit::write_string(Value(request))).answer;
  backup_test::Backup_Run run;
  // A non-fatal failure: the test is marked as failed, yet the caller still gets a Backup_Run to
  // look at.
  if (!servant_result(answer, run.result, run.error))
    ADD_FAILURE() << "no result: " << answer;
  return run;
}

namespace
{
  void commit_record(const backup_test::Backup_Run &run, Backup_Record_Commit &commit,
                     const Backup_Record_Owner &owner, const std::string &state)
  {
    const Object &record = run.catalog();
    // catalog() gives an empty object when the run has none, so a run without a record stops here
    // and nothing is committed.
    ASSERT_FALSE(record.empty());
    ASSERT_TRUE(commit.commit(record, owner, state)) << commit.error();
  }
}

void Backup_Servant_Test::commit(const backup_test::Backup_Run &run, const std::string &state)
{
  Backup_Record_Commit commit(*server_, backup_test::POOL);
  commit_record(run, commit, Backup_Record_Owner{resource_uuid_, instance_uuid_, vm_uuid_}, state);
}

void Backup_Servant_Test::commit_whole(const backup_test::Backup_Run &run)
{
  Backup_Record_Commit commit(*server_, backup_test::POOL);
  // Has to come before the commit, which is where the record is sent.
  commit.with_machine();
  commit_record(run, commit, Backup_Record_Owner{resource_uuid_, instance_uuid_, vm_uuid_}, "online");
}

std::string Backup_Servant_Test::piece_path(const std::string &piece) const
{
  return server_->root() + "/var/opt/quorvan/kestrum3/backupd/pools/" + backup_test::POOL + "/data/" +
         resource_uuid_ + "/" + piece;
}

std::string Backup_Servant_Test::restore_chain(const std::vector<const backup_test::Backup_Run *> &chain,
                                               const backup_test::Test_Disk &disk)
{
  // Starts as zeros at the disk's full size, so areas that no image covers read as holes. Later
  // images overwrite earlier ones, so the chain has to be given oldest first.
  std::string bytes(disk.size, '\0');
  for (const backup_test::Backup_Run *run : chain)
  {
    for (const std::string &piece : backup_test::disk_pieces(run->catalog(), disk.key))
    {
      std::string const image = read_file(piece_path(piece));
      // Such a piece must have no content and adds nothing, so the bytes of earlier runs show
      // through.
      if (piece.find("not_exists_") != std::string::npos)
      {
        EXPECT_TRUE(image.empty()) << piece;
        continue;
      }
      std::string set_uuid;
      zolm::Image_Data_Callback callback(
          [&bytes](uint64_t offset, const unsigned char *data, size_t n) {
            // Data past the disk's end is refused; replace() would otherwise make the string
            // longer than the disk.
            if (offset + n > bytes.size())
              return false;
            bytes.replace(offset, n, reinterpret_cast<const char *>(data), n);
            return true;
          });
      zolm::Image_Parser parser(callback);
      parser.reset();
      size_t consumed = 0;
      EXPECT_FALSE(image.empty()) << piece;
      EXPECT_TRUE(parser.parse(image.data(), image.size(), consumed)) << piece << ": " << parser.error_text();
      // Parsing without an error isn't enough: the parser also has to end in this state once the
      // whole image is consumed.
      EXPECT_EQ(parser.state(), zolm::Image_Parser::STATE_DESC_HDR) << piece;
    }
  }
  return bytes;
}

std::vector<std::string> Backup_Servant_Test::product_snapshots()
{
  std::vector<VM_Snapshot_Info> snapshots;
  EXPECT_TRUE(ws_->get_snapshot_list(vm_uuid_.c_str(), snapshots));
  std::vector<std::string> names;
  for (const VM_Snapshot_Info &snapshot : snapshots)
    if (snapshot.name.compare(0, 8, "Kestrum3") == 0)
      names.push_back(snapshot.name);
  return names;
}

void backup_test::write_pattern(const std::string &path, uint64_t offset, size_t length, unsigned seed)
{
  std::mt19937 generator(seed);
  std::string bytes(length, '\0');
  // Setting the lowest bit makes each byte odd and so never zero: 0x40 becomes 0x41. The same seed
  // gives the same bytes again.
  for (char &c : bytes)
    c = static_cast<char>(generator() | 1);
  // Without O_CREAT or O_TRUNC the file has to exist already, and its bytes outside the pattern
  // are kept.
  int const fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(length), ::pwrite(fd, bytes.data(), length, static_cast<off_t>(offset)));
  ::close(fd);
}

void backup_test::punch_hole(const std::string &path, uint64_t offset, uint64_t length)
{
  int const fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Linux requires the keep-size flag along with hole punching; the file's length doesn't change.
  ASSERT_EQ(0, ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                           static_cast<off_t>(length)));
  ::close(fd);
}

void Backup_Servant_Test::expect_disks_of(const std::string &new_moid, const std::vector<std::string> &expected,
                                         const std::string &output)
{
  // The new machine is known by its moid, but get_disk_info takes a uuid, so that is looked up
  // first.
  Array asked{Object{{"moid", new_moid}, {"type", "VirtualMachine"}}}, found;
  ASSERT_TRUE(ws_->get_vms_instance_uuid(asked, found));
  std::string const new_instance = found.at(0).get_obj().at("instance_uuid").get_str();
  std::vector<VM_Disk_Info> restored;
  ASSERT_TRUE(ws_->get_disk_info(new_instance.c_str(), 0, restored));
  ASSERT_EQ(restored.size(), disks_.size()) << output;
  for (size_t i = 0; i < disks_.size(); ++i)
  {
    const backup_test::Test_Disk &disk = disks_[i];
    SCOPED_TRACE(disk.name);
    const VM_Disk_Info *match = nullptr;
    // Disks are paired by uuid because their names, and perhaps their order, can differ on the new
    // machine. The pointer leads into restored, which must stay unchanged while it is used.
    for (const VM_Disk_Info &candidate : restored)
      if (candidate.disk_uuid == disk.disk_uuid)
        match = &candidate;
    ASSERT_NE(match, nullptr) << "the new disk keeps the backed-up disk's uuid";
    EXPECT_EQ(match->disk_size, disk.size);
    std::string const descriptor =
      sim().datastore_dir(get_datastore_name(match->disk_name)) + "/" + get_disk_path(match->disk_name);
    std::string const bytes = read_file(flat_path_of(descriptor));
    ASSERT_EQ(bytes.size(), expected[i].size());
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of disk data. Being
    // non-fatal, it lets the other disk be checked too.
    EXPECT_TRUE(bytes == expected[i]) << "restored disk differs from the source at the backup";
  }
}
