// Datastore files moved through the simulator's "/folder" interface over
// HTTPS (vCenter) and plain HTTP (ESXi), and what a failed transfer leaves.

#include "vmware/common/utils.h"
#include "vmware/common/vmware_tls_trust.h"

#include "support/freed_memory_watch.h"
#include "support/log_capture.h"
#include "support/test_files.h"
#include "support/vcsim_extension_controls.h"
#include "support/vcsim_process.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{
const char *const DATASTORE = "LocalDS_0";

bool exists(const std::string &path)
{
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A fixed seed gives the same bytes on each run, so a failure can be repeated. The tests use
// different seeds, so a file left by one does not pass for that of another.
std::string random_bytes(size_t size, unsigned seed)
{
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char &c : bytes)
    c = static_cast<char>(generator());
  return bytes;
}

std::string make_local_dir()
{
  std::string pattern = std::string(TEST_BINARY_DIR) + "/tmp";
  ::mkdir(pattern.c_str(), 0755);
  pattern += "/http_transfer_XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
  // closing zero. On failure an empty string is returned, which SetUp checks.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  return ::mkdtemp(name.data()) != nullptr ? std::string(name.data()) : std::string();
}

void remove_tree(const std::string &dir)
{
  // An empty name means that make_local_dir failed and there is nothing to remove.
  if (!dir.empty())
    std::system(("rm -rf '" + dir + "'").c_str());
}

VMware_Login login_of(const Vcsim_Process &sim, const std::string &password)
{
  return VMware_Login(sim.host().c_str(), static_cast<uint16_t>(sim.port()), sim.username().c_str(),
                      password.c_str(), sim.ssl(), 6);
}
}

// The simulator is shared by the tests and keeps its datastore as a directory on this machine, so
// the remote side is prepared and checked with plain file calls. Local directories are made anew
// for each test, but datastore files stay, which is why the tests use names of their own below
// "transfer dir".
class Datastore_Transfer : public ::testing::Test
{
protected:
  void SetUp() override
  {
    Vcsim_Process &sim = Vcsim_Process::shared_vcenter();
    ASSERT_TRUE(sim.running()) << sim.last_error();
    // The trust object is shared by the whole process and two tests below change it. Setting the
    // thumbprint here before each test puts the right one back.
    VMware_TLS_Trust::instance()->expect_thumbprint(sim.host(), static_cast<unsigned>(sim.port()),
                                                    sim.thumbprint());
    local_dir_ = make_local_dir();
    ASSERT_FALSE(local_dir_.empty());
    datastore_dir_ = sim.datastore_dir(DATASTORE);
    ASSERT_FALSE(datastore_dir_.empty());
    ::mkdir((datastore_dir_ + "/transfer dir").c_str(), 0755);
  }

  void TearDown() override
  {
    // Disarms failures that a test left behind. TearDown also runs after a failed ASSERT, so the
    // next test finds the simulator answering normally.
    vcsim_controls::folder_fail(sim(), "GET", 0, "");
    vcsim_controls::folder_fail(sim(), "PUT", 0, "");
    remove_tree(local_dir_);
  }

  Vcsim_Process &sim() { return Vcsim_Process::shared_vcenter(); }

  // An empty password stands for the simulator's own, so a test of a refused login has to pass a
  // text that is not empty.
  bool transfer(const std::string &remote, const std::string &local, bool download,
                const std::string &password = std::string())
  {
    VMware_Login const login = login_of(sim(), password.empty() ? sim().password() : password);
    return http_file_access(login, remote, local, "DC0", DATASTORE, download);
  }

  std::string local_dir_;
  std::string datastore_dir_;
};

TEST_F(Datastore_Transfer, DownloadsAFileWhoseNameNeedsEncoding)
{
  // Every byte of the name that means something in a URL.
  std::string const remote = "transfer dir/a b#1?x=2&y%3.bin";
  // 3 MiB and 17 bytes: large enough to arrive in several pieces, with a length that is no
  // multiple of a usual buffer size.
  std::string const bytes = random_bytes(3 * 1024 * 1024 + 17, 1);
  write_file(datastore_dir_ + "/" + remote, bytes);

  std::string const local = local_dir_ + "/copy.bin";
  ASSERT_TRUE(transfer(remote, local, true));
  EXPECT_EQ(bytes, read_file(local));
  // No other name may be left beside the copy, such as that of a partial file.
  EXPECT_EQ(std::vector<std::string>{"copy.bin"}, directory_names(local_dir_));
}

TEST_F(Datastore_Transfer, UploadReplacesTheDatastoreFile)
{
  std::string const remote = "transfer dir/vm 1.vmx";
  write_file(datastore_dir_ + "/" + remote, "old contents\n");
  std::string const local = local_dir_ + "/vm.vmx";
  std::string const bytes = random_bytes(1024 * 1024 + 3, 2);
  write_file(local, bytes);

  ASSERT_TRUE(transfer(remote, local, false));
  EXPECT_EQ(bytes, read_file(datastore_dir_ + "/" + remote));
  // The source of an upload must come out of it unchanged.
  EXPECT_EQ(bytes, read_file(local));
}

TEST_F(Datastore_Transfer, AnEmptyFileTravelsBothWays)
{
  std::string const remote = "transfer dir/empty";
  // The target starts with text, so an empty result shows that the file was replaced and not
  // merely skipped. The same holds for the local file before the download.
  write_file(datastore_dir_ + "/" + remote, "something");
  std::string const local = local_dir_ + "/empty";
  write_file(local, "");
  ASSERT_TRUE(transfer(remote, local, false));
  EXPECT_EQ("", read_file(datastore_dir_ + "/" + remote));
  write_file(local, "stale");
  ASSERT_TRUE(transfer(remote, local, true));
  EXPECT_EQ("", read_file(local));
}

TEST_F(Datastore_Transfer, AMissingDatastoreFileLeavesTheLocalFileAlone)
{
  Log_Capture log;
  std::string const local = local_dir_ + "/kept";
  write_file(local, "kept");
  EXPECT_FALSE(transfer("transfer dir/no such file", local, true));
  // The body of the 404 answer must not end up in the local file, nor may the file be emptied
  // before the status is known.
  EXPECT_EQ("kept", read_file(local));
  EXPECT_EQ(std::vector<std::string>{"kept"}, directory_names(local_dir_));
  EXPECT_TRUE(log.contains(LM_ERROR, "HTTP status 404")) << log.dump();
}

TEST_F(Datastore_Transfer, FailedDownloadsLeaveNothingBehind)
{
  std::string const remote = "transfer dir/source.bin";
  std::string const bytes = random_bytes(2 * 1024 * 1024, 3);
  write_file(datastore_dir_ + "/" + remote, bytes);

  // One way for the simulator to fail a GET, and the text the log must then hold. The status is 0
  // for the kinds that give no HTTP error of their own, and for these the general message is
  // expected.
  struct Case
  {
    const char *kind;
    int status;
    const char *logged;
  };
  const Case cases[] = {
    {"status", 500, "HTTP status 500"},
    {"status", 503, "HTTP status 503"},
    {"close", 0, "Failed to download"},
    {"cut", 0, "Failed to download"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.status));
    Log_Capture log;
    std::string const local = local_dir_ + "/target.bin";
    write_file(local, "old local copy");
    // The 1 arms a single failure. If the transfer tried again by itself, the second attempt would
    // succeed and the next check would fail.
    ASSERT_TRUE(vcsim_controls::folder_fail(sim(), "GET", 1, c.kind, c.status));
    EXPECT_FALSE(transfer(remote, local, true));
    // The old copy must survive even when the transfer breaks off after it has begun, so new bytes
    // may not replace it before they are complete.
    EXPECT_EQ("old local copy", read_file(local));
    EXPECT_EQ(std::vector<std::string>{"target.bin"}, directory_names(local_dir_));
    EXPECT_TRUE(log.contains(LM_ERROR, c.logged)) << log.dump();
  }
  // Nothing stays armed: the next download works.
  std::string const local = local_dir_ + "/target.bin";
  ASSERT_TRUE(transfer(remote, local, true));
  EXPECT_EQ(bytes, read_file(local));
}

TEST_F(Datastore_Transfer, FailedUploadsLeaveTheDatastoreFile)
{
  std::string const remote = "transfer dir/kept.vmdk";
  std::string const old_bytes = "# Disk DescriptorFile\nversion=1\n";
  write_file(datastore_dir_ + "/" + remote, old_bytes);
  std::string const local = local_dir_ + "/new.vmdk";
  std::string const new_bytes = random_bytes(2 * 1024 * 1024, 4);
  write_file(local, new_bytes);

  struct Case
  {
    const char *kind;
    int status;
  };
  const Case cases[] = {{"status", 500}, {"status", 403}, {"close", 0}, {"cut", 0}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.status));
    Log_Capture log;
    // The counter covers the shared simulator's whole life, so the test compares it with its value
    // before the attempt.
    int const puts_before = vcsim_controls::folder_calls(sim())["PUT"];
    ASSERT_TRUE(vcsim_controls::folder_fail(sim(), "PUT", 1, c.kind, c.status));
    EXPECT_FALSE(transfer(remote, local, false));
    EXPECT_EQ(old_bytes, read_file(datastore_dir_ + "/" + remote));
    // Exactly one PUT: the upload reached the server and was not repeated after the failure.
    EXPECT_EQ(puts_before + 1, vcsim_controls::folder_calls(sim())["PUT"]);
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to upload")) << log.dump();
  }
  // With no failure armed the same call goes through, so the refusals above came from the armed
  // failures and not from the file or its name.
  ASSERT_TRUE(transfer(remote, local, false));
  EXPECT_EQ(new_bytes, read_file(datastore_dir_ + "/" + remote));
}

TEST_F(Datastore_Transfer, WrongPasswordIsRefused)
{
  std::string const remote = "transfer dir/secret";
  write_file(datastore_dir_ + "/" + remote, "secret");
  std::string const local = local_dir_ + "/secret";
  Log_Capture log;
  EXPECT_FALSE(transfer(remote, local, true, "wrong"));
  EXPECT_FALSE(exists(local));
  EXPECT_TRUE(log.contains(LM_ERROR, "HTTP status 401")) << log.dump();
  // The password must not be logged. As it is the word "wrong" here, a log message that used that
  // word for another reason would fail this check too.
  EXPECT_FALSE(log.contains("wrong")) << log.dump();
}

TEST_F(Datastore_Transfer, AMissingLocalFileIsNotUploaded)
{
  std::string const remote = "transfer dir/untouched";
  write_file(datastore_dir_ + "/" + remote, "untouched");
  // The count must stay the same, which shows that the missing local file is noticed before a PUT
  // is sent; an empty upload would have wiped the datastore file.
  int const puts_before = vcsim_controls::folder_calls(sim())["PUT"];
  EXPECT_FALSE(transfer(remote, local_dir_ + "/does not exist", false));
  EXPECT_EQ("untouched", read_file(datastore_dir_ + "/" + remote));
  EXPECT_EQ(puts_before, vcsim_controls::folder_calls(sim())["PUT"]);
}

TEST_F(Datastore_Transfer, AnotherCertificateIsRefused)
{
  Log_Capture log;
  // Replaces the thumbprint that SetUp stored for this host and port, so the simulator's real
  // certificate no longer matches.
  VMware_TLS_Trust::instance()->expect_thumbprint(sim().host(), static_cast<unsigned>(sim().port()),
                                                  "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33");
  std::string const remote = "transfer dir/pinned";
  write_file(datastore_dir_ + "/" + remote, "pinned");
  std::string const local = local_dir_ + "/pinned";
  EXPECT_FALSE(transfer(remote, local, true));
  // The refusal comes before any data is stored: not even an empty local file may appear.
  EXPECT_FALSE(exists(local));
  EXPECT_TRUE(log.contains(LM_ERROR, "is not the expected")) << log.dump();
}

TEST_F(Datastore_Transfer, WithoutAThumbprintTheCertificateMustChainToTheAuthorities)
{
  VMware_TLS_Trust *trust = VMware_TLS_Trust::instance();
  // Kept so that it can be put back at the end, since the setting would otherwise reach the tests
  // that follow.
  std::string const saved_ca = trust->ca_file();
  // Drops the thumbprint from SetUp; with it in place the certificate would be accepted without a
  // look at the authorities.
  trust->forget_thumbprints();
  std::string const remote = "transfer dir/chained";
  write_file(datastore_dir_ + "/" + remote, "chained");
  std::string const local = local_dir_ + "/chained";

  // The system's authorities do not know the simulator's own certificate.
  EXPECT_FALSE(transfer(remote, local, true));
  EXPECT_FALSE(exists(local));

  // Named as an authority, it is trusted (and it names 127.0.0.1).
  trust->ca_file(sim().cert_path());
  EXPECT_TRUE(transfer(remote, local, true));
  EXPECT_EQ("chained", read_file(local));
  // The checks above are EXPECTs and not ASSERTs, so this line is reached even when one of them
  // fails.
  trust->ca_file(saved_ca);
}

// Stands outside the fixture, as it needs no thumbprint: the simulated ESXi host speaks plain
// HTTP. ha-datacenter is the fixed datacenter name of a host without vCenter.
TEST(Datastore_Transfer_Esx, PlainHttpRoundTrip)
{
  Vcsim_Process &esx = Vcsim_Process::shared_esx();
  ASSERT_TRUE(esx.running()) << esx.last_error();
  ASSERT_FALSE(esx.ssl());
  std::string const ds_dir = esx.datastore_dir(DATASTORE);
  ASSERT_FALSE(ds_dir.empty());
  std::string const local_dir = make_local_dir();
  VMware_Login const login = login_of(esx, esx.password());

  std::string const bytes = random_bytes(512 * 1024, 5);
  write_file(local_dir + "/up", bytes);
  ASSERT_TRUE(http_file_access(login, "esx file.bin", local_dir + "/up", "ha-datacenter", DATASTORE, false));
  EXPECT_EQ(bytes, read_file(ds_dir + "/esx file.bin"));
  // The download goes to a second name, so the bytes compared below have made the whole round and
  // are not the uploaded file itself.
  ASSERT_TRUE(http_file_access(login, "esx file.bin", local_dir + "/down", "ha-datacenter", DATASTORE, true));
  EXPECT_EQ(bytes, read_file(local_dir + "/down"));
  remove_tree(local_dir);
}

TEST_F(Datastore_Transfer, CredentialsAreWipedBeforeTheirMemoryIsFreed)
{
  // Longer than a string keeps inline, so the texts live in freed blocks.
  std::string const password = "a-password-long-enough-for-the-heap-0042";
  // This copy is made before the watch starts and lives until after it ends, so its own memory is
  // not freed while the watch looks on.
  std::string const pair = sim().username() + ":" + password;
  std::string const local = local_dir_ + "/wiped";
  write_file(local, "data");
  // Declared outside the block so that the count outlives the watch, and the expectation is
  // evaluated once watching has ended.
  int hits;
  {
    // The Base64 form also passes through the HTTP client's own buffers; the
    // plain pair exists only where the credentials are built.
    Freed_Memory_Watch watch(pair);
    // The upload and the download each build the credentials, so both are tried. The local file
    // exists, so the upload is not turned away before it gets that far.
    EXPECT_FALSE(transfer("wiped.bin", local, false, password));  // refused: wrong password
    EXPECT_FALSE(transfer("wiped.bin", local, true, password));
    hits = watch.hits();
  }
  EXPECT_EQ(0, hits);
}
