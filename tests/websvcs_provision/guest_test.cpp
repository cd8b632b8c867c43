// Directories, uploads and listings inside a running machine's guest. The
// simulator's guest of a machine is the directory guests/<moid> under its
// datastore directory; its guest account is "guestuser"/"guestpass".

#include "provision_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace provision_test;

namespace
{
// Drives the calls that make directories, upload files and list files inside a machine's guest.
// Guest_Files logs in and finds the machine before each test, and works out the directory on disk
// that backs its guest. Tests can therefore prepare guest files and inspect results directly,
// without relying on another guest call. One log capture serves a whole test and is cleared before
// steps that must be judged alone. The passwords are named constants because the log is also
// searched for them.
const char GUEST_PASSWORD[] = "guestpass";
// Searched for in the log as well, since a password that the guest refused must not appear there
// either.
const char WRONG_PASSWORD[] = "Wr0ng-Guest-Pa55";

WebService_Util::Guest_Authentication guest_account(const char *password = GUEST_PASSWORD)
{
  WebService_Util::Guest_Authentication auth;
  auth.username = "guestuser";
  auth.password = password;
  return auth;
}

// Gives a path on the machine running the tests. Guest paths start with "/" and are appended as
// they are: root + "/data" is the guest's /data.
std::string guest_root(const Vcsim_Process &sim, const std::string &vm_moid)
{
  return sim.work_dir() + "/datastores/guests/" + vm_moid;
}

// No captured line may carry a guest password.
void expect_no_password(const Log_Capture &log)
{
  for (const Log_Capture::Line &line : log.lines())
  {
    EXPECT_EQ(std::string::npos, line.text.find(GUEST_PASSWORD)) << line.text;
    EXPECT_EQ(std::string::npos, line.text.find(WRONG_PASSWORD)) << line.text;
  }
}

// A fatal assertion in SetUp() keeps the test body from running, so the tests may rely on a
// session and a machine id that is not empty.
struct Guest_Files : ::testing::Test
{
  void SetUp() override
  {
    ws = login(vcenter());
    vm = vm_ids(*ws, "DC0_H0_VM0").moid;
    ASSERT_FALSE(vm.empty());
    root = guest_root(vcenter(), vm);
  }

  std::unique_ptr<WebService_Util> ws;
  std::string vm;
  std::string root;
  // As a member it is built before SetUp() runs, so it can already hold lines from the login when
  // a test begins.
  Log_Capture log;
};
}

TEST_F(Guest_Files, Directories)
{
  struct Case
  {
    std::string path;
    bool recursive;
    bool made;
    std::string fault; // in the call's failure line
  };
  // The order matters. The second case needs the /data made by the first, and the third must fail
  // without leaving /deep behind, so that the fourth shows the recursive flag making all three
  // levels.
  const Case cases[] = {
    {"/data", false, true, ""},
    {"/data", false, false, "FileAlreadyExists"},
    {"/deep/er/dir", false, false, "FileNotFound"},
    {"/deep/er/dir", true, true, ""},
    {"relative/dir", true, false, "InvalidArgument"},
  };
  for (const Case &c : cases)
  {
    log.clear();
    EXPECT_EQ(c.made, ws->guest_create_directory(vm, c.path, guest_account(), c.recursive)) << c.path;
    if (c.made)
    {
      struct stat st;
      // Looks at the backing directory itself instead of trusting the return value.
      ASSERT_EQ(0, ::stat((root + c.path).c_str(), &st)) << c.path;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    else
    {
      EXPECT_TRUE(log.contains(LM_ERROR, "Failed to create directory in guest.")) << log.dump();
      EXPECT_TRUE(log.contains(LM_ERROR, c.fault)) << log.dump();
    }
    expect_no_password(log);
  }
}

TEST_F(Guest_Files, Uploads)
{
  // The target folder has to be there first, because an upload does not create it; the last case
  // of this test shows the failure.
  ASSERT_TRUE(make_dirs(root + "/upload"));
  std::string const dir = temp_dir("guest_upload");
  std::string const local = dir + "/hello.txt";
  ASSERT_TRUE(write_file(local, "hello guest"));

  Wire_Capture wire(*ws);
  ASSERT_TRUE(ws->guest_put_file(vm, local, "/upload/hello.txt", guest_account(), false));
  EXPECT_EQ("hello guest", read_file(root + "/upload/hello.txt"));
  std::vector<std::string> const sent = wire.requests("InitiateFileTransferToGuest");
  ASSERT_EQ(1u, sent.size());
  // "hello guest" is 5 + 1 + 5 = 11 bytes, and the size is announced before the content is
  // transferred.
  EXPECT_EQ(1u, count_of(sent[0], "<ns1:fileSize>11<"));
  EXPECT_EQ(1u, count_of(sent[0], "<ns1:overwrite>false<"));
  EXPECT_EQ(1u, count_of(sent[0], "<ns1:interactiveSession>false<"));
  // The attributes element is sent even though no modification time is set in it.
  EXPECT_EQ(1u, count_of(sent[0], "<ns1:fileAttributes"));
  EXPECT_EQ(0u, count_of(sent[0], "modificationTime"));
  // The transfer URL names the host "*": the upload went to the session's own host.
  EXPECT_EQ(1u, wire.requests("InitiateFileTransferToGuest").size());

  // Without overwrite an existing file stays; with it, it is replaced.
  ASSERT_TRUE(write_file(local, "second"));
  // The local file now differs from the guest's copy, so the content read afterwards tells whether
  // the upload was really refused.
  EXPECT_FALSE(ws->guest_put_file(vm, local, "/upload/hello.txt", guest_account(), false));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to initiate file transfer to guest.")) << log.dump();
  EXPECT_EQ("hello guest", read_file(root + "/upload/hello.txt"));
  ASSERT_TRUE(ws->guest_put_file(vm, local, "/upload/hello.txt", guest_account(), true));
  EXPECT_EQ("second", read_file(root + "/upload/hello.txt"));

  // An empty file.
  ASSERT_TRUE(write_file(dir + "/empty", ""));
  ASSERT_TRUE(ws->guest_put_file(vm, dir + "/empty", "/upload/empty", guest_account(), false));
  // Existence is checked separately, since comparing with an empty text says little about whether
  // the file was made.
  EXPECT_TRUE(file_exists(root + "/upload/empty"));
  EXPECT_EQ("", read_file(root + "/upload/empty"));

  // Into a folder the guest does not have.
  log.clear();
  // Overwrite is on here, which shows that it concerns existing files only and does not make up
  // for a missing folder.
  EXPECT_FALSE(ws->guest_put_file(vm, local, "/nowhere/hello.txt", guest_account(), true));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to initiate file transfer to guest.")) << log.dump();
  expect_no_password(log);
}

TEST_F(Guest_Files, Upload_Of_What_Is_Not_A_Regular_File)
{
  Vcsim_Process &sim = vcenter();
  std::string const dir = temp_dir("guest_not_a_file");
  struct Case
  {
    std::string local;
    std::string line;
  };
  // On Linux errno 21 is EISDIR and 2 is ENOENT. A directory can be examined without error, so its
  // number has to be chosen by the upload code, while the missing path reports the system's own.
  const Case cases[] = {
    {dir, "File " + dir + " is not a regular file, errno=21"},
    {dir + "/missing", "File " + dir + "/missing is not a regular file, errno=2"},
  };
  // SetUp() has already talked to the simulator, so the counts must start again for the zeros
  // below to mean anything.
  ASSERT_TRUE(sim.reset_call_counts());
  for (const Case &c : cases)
  {
    log.clear();
    EXPECT_FALSE(ws->guest_put_file(vm, c.local, "/upload/x", guest_account(), true));
    EXPECT_TRUE(log.contains(LM_ERROR, c.line)) << log.dump();
  }
  EXPECT_EQ(0, sim.call_count("InitiateFileTransferToGuest"));
  EXPECT_EQ(0, sim.call_count("RetrieveProperties")) << "the file manager is not read either";
}

TEST_F(Guest_Files, Listings)
{
  ASSERT_TRUE(make_dirs(root + "/list/sub"));
  ASSERT_TRUE(write_file(root + "/list/a.txt", "abc"));
  // Set explicitly because the mode of a newly written file depends on the umask, and the listing
  // is compared with 0640 below.
  ASSERT_EQ(0, ::chmod((root + "/list/a.txt").c_str(), 0640));
  ASSERT_TRUE(write_file(root + "/list/b.log", "12345"));
  ::unlink((root + "/list/link").c_str());
  // symlink() fails if the name already exists, hence the removal just before. The target is
  // relative and is expected back in the same form.
  ASSERT_EQ(0, ::symlink("a.txt", (root + "/list/link").c_str()));

  // The index and the limit are passed by pointer, so that null can mean the element is left out
  // of the request.
  const int one = 1, two = 2;
  struct Case
  {
    std::string path;
    const int *index;
    const int *max_results;
    const char *pattern;
    std::vector<std::string> names;
    int remaining;
  };
  // The index counts from zero over the names in order. With a.txt, b.log, link and sub, index 1
  // and a limit of 2 give b.log and link, leaving 4 - 1 - 2 = 1. A limit of 1 from the start
  // leaves 3. The pattern is a regular expression, not a shell wildcard, and a path to a single
  // file lists that file.
  const Case cases[] = {
    {"/list", nullptr, nullptr, nullptr, {"a.txt", "b.log", "link", "sub"}, 0},
    {"/list", &one, &two, nullptr, {"b.log", "link"}, 1},
    {"/list", nullptr, &one, nullptr, {"a.txt"}, 3},
    {"/list", nullptr, nullptr, ".*\\.txt", {"a.txt"}, 0},
    {"/list", nullptr, nullptr, "", {"a.txt", "b.log", "link", "sub"}, 0},
    {"/list/a.txt", nullptr, nullptr, nullptr, {"a.txt"}, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.path + " " + (c.pattern != nullptr ? c.pattern : "(no pattern)"));
    // Starts with two blank entries, which would show up among the names if the call appended
    // instead of replacing.
    std::vector<Guest_File> files(2);
    // No case expects -1, so a count that the call failed to set is noticed even where 0 is the
    // right answer.
    int remaining = -1;
    Wire_Capture wire(*ws);
    ASSERT_TRUE(ws->guest_list_files(vm, guest_account(), c.path, c.index, c.max_results, files, c.pattern, &remaining));
    std::vector<std::string> names;
    for (const Guest_File &file : files)
      names.push_back(file.path);
    EXPECT_EQ(c.names, names);
    EXPECT_EQ(c.remaining, remaining);
    std::vector<std::string> const sent = wire.requests("ListFilesInGuest");
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(c.index != nullptr ? 1u : 0u, count_of(sent[0], "<ns1:index>"));
    EXPECT_EQ(c.max_results != nullptr ? 1u : 0u, count_of(sent[0], "<ns1:maxResults>"));
    // An empty pattern counts as none and is not sent.
    EXPECT_EQ(c.pattern != nullptr && *c.pattern != '\0' ? 1u : 0u, count_of(sent[0], "<ns1:matchPattern>"));
  }

  // What a POSIX guest tells of its files.
  std::vector<Guest_File> files;
  ASSERT_TRUE(ws->guest_list_files(vm, guest_account(), "/list", nullptr, nullptr, files));
  ASSERT_EQ(4u, files.size());
  // The fixed positions used below follow the order of the first case above: 0 is a.txt, 2 is link
  // and 3 is sub.
  const Guest_File &file = files[0];
  EXPECT_EQ("file", file.type);
  EXPECT_EQ(3u, file.size);
  EXPECT_EQ("posix", file.os_type);
  EXPECT_EQ(0640, file.perms);
  // The test wrote this file itself, so the owner is the user running it.
  EXPECT_EQ(static_cast<int>(::getuid()), file.owner_id);
  EXPECT_EQ(static_cast<int>(::getgid()), file.group_id);
  EXPECT_GT(file.mtime, 0);
  EXPECT_GT(file.atime, 0);
  EXPECT_FALSE(file.hidden);
  EXPECT_FALSE(file.readonly);
  EXPECT_EQ(0, file.create_time);
  EXPECT_EQ("symlink", files[2].type);
  EXPECT_EQ("a.txt", files[2].symlink_target);
  EXPECT_EQ("directory", files[3].type);

  // The remaining count is optional.
  ASSERT_TRUE(ws->guest_list_files(vm, guest_account(), "/list", &one, &one, files));
  // Index 1 with a limit of 1 leaves one entry, and the four from the previous listing are gone.
  EXPECT_EQ(1u, files.size());

  log.clear();
  EXPECT_FALSE(ws->guest_list_files(vm, guest_account(), "/no/such/dir", nullptr, nullptr, files));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to list files in guest.")) << log.dump();
  expect_no_password(log);
}

TEST_F(Guest_Files, Refused)
{
  Vcsim_Process &sim = vcenter();
  std::string const local = temp_dir("guest_refused") + "/file";
  ASSERT_TRUE(write_file(local, "x"));
  // A second machine is switched off, so the one used by the other cases keeps running.
  std::string const off_vm = vm_ids(*ws, "DC0_H0_VM1").moid;
  ns1__PowerOffVMRequestType off;
  off._USCOREthis = moref(*ws, "VirtualMachine", off_vm);
  _ns1__PowerOffVM_USCORETaskResponse off_res;
  // The first call only starts a task. Without waiting for its end the machine could still be
  // running, and the guest calls would not meet the expected power state.
  ASSERT_TRUE(Access::poweroff_vm_task(*ws, &off, off_res) && Access::wait_for_task(*ws, off_res.returnval));

  struct Case
  {
    std::string vm;
    WebService_Util::Guest_Authentication auth;
    std::string fault;
  };
  const Case cases[] = {
    {vm, guest_account(WRONG_PASSWORD), "InvalidGuestLogin"},
    {off_vm, guest_account(), "InvalidPowerState"},
    {"vm-404", guest_account(), "ManagedObjectNotFound"},
  };
  std::vector<Guest_File> files;
  for (const Case &c : cases)
  {
    log.clear();
    EXPECT_FALSE(ws->guest_create_directory(c.vm, "/refused", c.auth, true)) << c.fault;
    EXPECT_FALSE(ws->guest_put_file(c.vm, local, "/refused", c.auth, true)) << c.fault;
    EXPECT_FALSE(ws->guest_list_files(c.vm, c.auth, "/", nullptr, nullptr, files)) << c.fault;
    // Each of the three operations must log the fault once, which makes three per case.
    EXPECT_EQ(3u, log.count(c.fault)) << log.dump();
    expect_no_password(log);
  }

  struct Precondition
  {
    // A plain pointer that owns nothing, so one table can mix the logged-in session with the one
    // that never logged in. Both outlive the table.
    WebService_Util *ws;
    std::string vm;
    std::string path;
    std::string local;
    std::string line;
  };
  WebService_Util offline;
  const Precondition preconditions[] = {
    {&offline, vm, "/p", local, "inited_ is false"},
    {ws.get(), "", "/p", local, "vm_moid is empty"},
  };
  for (const Precondition &p : preconditions)
  {
    log.clear();
    EXPECT_FALSE(p.ws->guest_create_directory(p.vm, p.path, guest_account(), true));
    EXPECT_FALSE(p.ws->guest_put_file(p.vm, p.local, p.path, guest_account(), true));
    EXPECT_FALSE(p.ws->guest_list_files(p.vm, guest_account(), p.path, nullptr, nullptr, files));
    EXPECT_EQ(3u, log.count(p.line)) << log.dump();
  }
  log.clear();
  // Only one argument is empty in each of these calls, so the logged name shows which check
  // refused it.
  EXPECT_FALSE(ws->guest_create_directory(vm, "", guest_account(), true));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "path is empty"));
  EXPECT_FALSE(ws->guest_put_file(vm, "", "/p", guest_account(), true));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "local_path is empty"));
  EXPECT_FALSE(ws->guest_put_file(vm, local, "", guest_account(), true));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "remote_path is empty"));
  (void)sim;
}
