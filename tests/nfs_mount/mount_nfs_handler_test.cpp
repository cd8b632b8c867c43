// "vmware.mount.datastore" served by the agent's handler: requests cross a
// real socket pair, the handler runs the mount command line, which the
// stand-in checks against a real NFS server before it bind-mounts.

#include "nfs_mount_fixture.h"

#include "vmware/common/vmware_mount_manager.h"
#include "vmware/websvcs_agent/vmware_mount_nfs_handler.h"

#include "support/log_capture.h"
#include "support/socket_pair_channel.h"

#include "json_rpc/json_rpc_response.h"
#include "json_spirit/json_spirit_writer.h"
#include "runtime/subprocess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

using namespace nfs_mount_test;

namespace
{
  // Equal to the host id that the test environment gives to Host_Manager. The handler serves
  // requests from this channel only, so changing one of the two strings without the other makes
  // the requests fail.
  const char *const OWN_CHANNEL = "agent-host-uuid";

  // What came back for one request. If received is false nothing arrived and the other members
  // keep their defaults, so error being false does not by itself mean success.
  struct Answer
  {
    bool received = false;
    bool error = false;
    int code = 0;
    std::string message;
    json_spirit::Value result;
  };

  // The handler is called in this process, but the mounts it makes are kept by the single
  // VMware_Mount_Manager instance. They therefore outlive the fixture object, which gtest builds
  // anew for each case, and TearDown has to release them.
  class Mount_Handler_Test : public ::testing::Test
  {
  protected:
    // References are counted per holder, so umount is called once for each: a holder with a count
    // of 2 gets two calls. The holder's own name has to be passed, because a requester cannot
    // release another's reference.
    void TearDown() override
    {
      // Whatever a case left mounted goes, so the next starts clean.
      for (const auto &mount : VMware_Mount_Manager::instance()->mounts())
        for (const auto &holder : mount.second.holders)
          for (uint32_t i = 0; i < holder.second; ++i)
            VMware_Mount_Manager::instance()->umount(mount.first.host, mount.first.path, true, holder.first);
    }

    // Takes the params as raw JSON text so that cases can send malformed ones. Each call uses a
    // new channel, delivers the request to the handler directly and then reads the response from
    // the peer's end.
    Answer call(const std::string &params_text, const std::string &channel_id = OWN_CHANNEL)
    {
      // The raw pointer is kept because deliver() and peer_receive() are called on the concrete
      // class, while channel is what the handler gets. Nothing here deletes raw itself.
      Socket_Pair_Channel *raw = new Socket_Pair_Channel(channel_id);
      JSON_RPC_Channel_Ptr channel(raw);
      std::string const request = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(++id_) +
                                  ",\"method\":\"vmware.mount.datastore\",\"params\":" + params_text + "}";
      raw->deliver(handler_, channel, request);
      Answer answer;
      JSON_RPC_Object_var object = raw->peer_receive();
      if (object.null())
        return answer;
      answer.received = true;
      // The id goes up with every call, so a response that belongs to another request would be
      // noticed here.
      EXPECT_EQ(json_spirit::Value(id_), object->id());
      // Success and error responses are both read through this type. The cast is unchecked, so it
      // relies on the handler answering with nothing but responses.
      const JSON_RPC_Response &response = static_cast<const JSON_RPC_Response &>(*object);
      answer.error = object->type() == JSON_RPC_Object::TYPE_RESPONSE_ERROR;
      answer.code = response.error_code();
      answer.message = response.error_message();
      answer.result = response.result();
      return answer;
    }

    // The host, path and mount flag go through the JSON writer, which escapes them; the case with
    // a newline in the path needs that. readonly is pasted as a bare JSON token and requester is
    // quoted but not escaped, so both must be plain text. A null pointer leaves the member out.
    static std::string params(const std::string &host, const std::string &path, bool mount, const char *readonly,
                              const char *requester)
    {
      json_spirit::Object p;
      p["host"] = host;
      p["path"] = path;
      p["mount"] = mount;
      std::string text = json_spirit::write_string(json_spirit::Value(p));
      // Drops the closing brace so that more members can be appended; the return puts it back.
      // With "true" and "a" the text ends in ,"readonly":true,"requester":"a"}.
      text.pop_back();
      if (readonly != nullptr)
        text += std::string(",\"readonly\":") + readonly;
      if (requester != nullptr)
        text += std::string(",\"requester\":\"") + requester + "\"";
      return text + "}";
    }

    // Returns the mount point, or an empty string when the result is not a string. An error is
    // recorded but does not stop the case, so callers check for an empty string before they use
    // the path.
    std::string mount_of(const std::string &path, const char *readonly, const char *requester)
    {
      Answer const answer = call(params("127.0.0.1", path, true, readonly, requester));
      EXPECT_TRUE(answer.received && !answer.error) << answer.message;
      return answer.result.type() == json_spirit::str_type ? answer.result.get_str() : std::string();
    }

    // A release names no access mode, so the manager has to find the mount by export and
    // requester. False means that the handler answered without an error but released nothing; an
    // error answer also fails the expectation.
    bool release_of(const std::string &path, const char *requester)
    {
      Answer const answer = call(params("127.0.0.1", path, false, nullptr, requester));
      EXPECT_TRUE(answer.received && !answer.error) << answer.message;
      return answer.result.type() == json_spirit::bool_type && answer.result.get_bool();
    }

    // The stream is closed before it is tested because the byte may sit in its buffer until then.
    // A write that fails on flushing therefore counts as not written.
    static bool can_write(const std::string &dir)
    {
      std::string const probe = dir + "/written-by-test";
      std::ofstream out(probe);
      out << "x";
      out.close();
      bool const written = static_cast<bool>(out) && ::access(probe.c_str(), F_OK) == 0;
      ::unlink(probe.c_str());
      return written;
    }

    JSON_RPC_VMware_Mount_NFS_Handler handler_;
    int id_ = 0;
  };
}

TEST_F(Mount_Handler_Test, Two_Servants_Share_One_Mount_And_Each_Releases_Only_Its_Own)
{
  std::string const before = commands();
  std::string const first = mount_of(exports().writable, nullptr, "servant-a");
  // A trailing slash and a spelled-out "true" must lead to the same mount as the plain path with
  // readonly left out. If either were taken as a different mount, the two points would differ.
  std::string const second = mount_of(exports().writable + "/", "true", "servant-b");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, second);
  EXPECT_TRUE(is_mount_point(first));
  EXPECT_EQ("flat extent", read_file(first + "/disk-flat.vmdk"));
  EXPECT_FALSE(can_write(first)) << "readonly defaults to true";

  // One mount command, the operands after "--", hardened options.
  std::string const issued = commands().substr(before.size());
  // Comparing the whole text proves that there was exactly one command, and that the path given
  // with a trailing slash started no second one.
  EXPECT_EQ("mount -t nfs -o nosuid,nodev,noexec,ro -- 127.0.0.1:" + exports().writable + " " + first + "\n", issued);

  // servant-a gives back its reference; servant-b still reads through the mount.
  EXPECT_TRUE(release_of(exports().writable, "servant-a"));
  EXPECT_TRUE(is_mount_point(first));
  // servant-a holds nothing any more: it cannot take servant-b's mount away.
  Log_Capture log;
  // The export is still mounted, but not for this requester, so the answer is false. An export
  // that nobody has mounted gives true instead.
  EXPECT_FALSE(release_of(exports().writable, "servant-a"));
  EXPECT_TRUE(log.contains(LM_ERROR, "requester holds no mount"));
  EXPECT_TRUE(is_mount_point(first));
  EXPECT_EQ("flat extent", read_file(first + "/disk-flat.vmdk"));

  // The last reference goes, and only now is the umount command run and the directory removed.
  EXPECT_TRUE(release_of(exports().writable + "/", "servant-b"));
  EXPECT_FALSE(is_mount_point(first));
  EXPECT_NE(0, ::access(first.c_str(), F_OK)) << "the mount directory is removed";
  EXPECT_NE(std::string::npos, commands().find("umount -f -- " + first + "\n"));
}

TEST_F(Mount_Handler_Test, Read_Write_Request_Never_Gets_The_Read_Only_Mount)
{
  std::string const readonly = mount_of(exports().writable, "true", "backup");
  std::string const writable = mount_of(exports().writable, "false", "restore");
  ASSERT_FALSE(readonly.empty());
  ASSERT_FALSE(writable.empty());
  EXPECT_NE(readonly, writable);
  EXPECT_FALSE(can_write(readonly));
  EXPECT_TRUE(can_write(writable));
  // "noexec -- " with no "ro" between them is what shows a read-write mount; with ",ro" added this
  // text would not be found.
  EXPECT_NE(std::string::npos,
            commands().find("mount -t nfs -o nosuid,nodev,noexec -- 127.0.0.1:" + exports().writable + " " + writable));

  // Each requester's release finds its own mount.
  EXPECT_TRUE(release_of(exports().writable, "restore"));
  EXPECT_FALSE(is_mount_point(writable));
  EXPECT_TRUE(is_mount_point(readonly));
  EXPECT_TRUE(release_of(exports().writable, "backup"));
  EXPECT_FALSE(is_mount_point(readonly));
}

TEST_F(Mount_Handler_Test, Mounted_Files_Cannot_Run)
{
  // A read-write mount is needed here because the program is written through the mount point
  // itself.
  std::string const dir = mount_of(exports().writable, "false", "restore");
  ASSERT_FALSE(dir.empty());
  std::string const program = dir + "/tool.sh";
  // The script would exit with 0 if it ran, and it gets mode 0755 below, so a non-zero status
  // cannot come from the script or from missing execute permission.
  write_file(program, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(0, ::chmod(program.c_str(), 0755));
  EXPECT_NE(0, std::system(program.c_str())) << "noexec keeps programs on the datastore from running";
  ::unlink(program.c_str());
}

TEST_F(Mount_Handler_Test, Server_Refusals_Are_Mount_Errors_And_Free_The_Directory_Number)
{
  Answer const denied = call(params("127.0.0.1", exports().foreign, true, "true", "a"));
  EXPECT_TRUE(denied.error);
  EXPECT_EQ(-32603, denied.code);
  EXPECT_EQ("Mount error", denied.message);

  // Read-write asked of an export the server gives read-only.
  Log_Capture log;
  Answer const readonly = call(params("127.0.0.1", exports().readonly, true, "false", "a"));
  EXPECT_TRUE(readonly.error);
  EXPECT_EQ("Mount error", readonly.message);
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to mount 127.0.0.1:" + exports().readonly + " to "));

  // The failed attempts used no number: the next mount takes the one they tried.
  std::string const failed_dir = log.lines().back().text;
  std::string const dir = mount_of(exports().readonly, "true", "a");
  ASSERT_FALSE(dir.empty());
  // The new mount point must occur inside the old failure message, which means that the directory
  // of the failed attempt was used again.
  EXPECT_NE(std::string::npos, failed_dir.find(dir)) << failed_dir;
  EXPECT_EQ("seed", read_file(dir + "/seed.txt"));
}

TEST_F(Mount_Handler_Test, Hosts_And_Paths_That_Could_Change_The_Command_Are_Refused)
{
  struct Case
  {
    std::string host;
    std::string path;
  };
  // Each row spoils one operand and keeps the other valid. A leading dash could be read as an
  // option, and a space, semicolon or comma could split or extend the command line; an unclosed
  // bracket, an empty value, a newline and a path that does not start with a slash are refused as
  // well.
  const Case cases[] = {
    {"-oremount", exports().writable},
    {"--bind", exports().writable},
    {"[-x]", exports().writable},
    {"", exports().writable},
    {"host name", exports().writable},
    {"host;reboot", exports().writable},
    {"host,nosuid", exports().writable},
    {"[::1", exports().writable},
    {"127.0.0.1", "relative/path"},
    {"127.0.0.1", ""},
    {"127.0.0.1", exports().writable + "\n"},
    {"127.0.0.1", "-o/rw"},
  };
  std::string const before = commands();
  for (const Case &c : cases)
  {
    // A release is checked as strictly as a mount, since its operands come from the same kind of
    // request. Both must fail with invalid params and not with a mount error, which would mean
    // that a command had been tried.
    for (bool mount : {true, false})
    {
      Answer const answer = call(params(c.host, c.path, mount, "true", "a"));
      EXPECT_TRUE(answer.error) << c.host << " " << c.path;
      EXPECT_EQ(-32602, answer.code) << c.host << " " << c.path;
      EXPECT_EQ("Invalid params", answer.message);
    }
  }
  EXPECT_EQ(before, commands()) << "no command ran";
}

TEST_F(Mount_Handler_Test, Addresses_In_Every_Form_Are_Accepted)
{
  // The check is called directly, so none of these hosts has to exist. A dash inside a name is
  // fine, as in nfs-server, although a leading one is refused, and an IPv6 address is accepted
  // with or without brackets.
  for (const char *host : {"127.0.0.1", "nfs-server.example.com", "::1", "[::1]", "fe80::1"})
  {
    std::string reason;
    EXPECT_TRUE(VMware_Mount_Manager::valid_host(host, reason)) << host << ": " << reason;
  }
}

TEST_F(Mount_Handler_Test, Requests_From_Other_Channels_Are_Refused)
{
  std::string const before = commands();
  // An empty id, another host's id and the own id in upper case are all refused, so the comparison
  // is exact and case matters.
  for (const char *channel : {"", "another-host-uuid", "AGENT-HOST-UUID"})
  {
    Log_Capture log;
    Answer const answer = call(params("127.0.0.1", exports().writable, true, "true", "a"), channel);
    EXPECT_TRUE(answer.error) << channel;
    EXPECT_EQ(-32000, answer.code);
    EXPECT_TRUE(log.contains(LM_ERROR, "not this host's channel")) << log.dump();
  }
  EXPECT_EQ(before, commands());
  // The refusal comes before the manager is asked, so it leaves neither a command in the log nor
  // an entry in the mount list.
  EXPECT_TRUE(VMware_Mount_Manager::instance()->mounts().empty());

  // A mount taken on the own channel cannot be released from another one.
  std::string const dir = mount_of(exports().writable, "true", "a");
  // The export and requester are those of the live mount and only the channel differs, so the
  // channel alone is the cause of the refusal.
  Answer const release = call(params("127.0.0.1", exports().writable, false, nullptr, "a"), "another-host-uuid");
  EXPECT_TRUE(release.error);
  EXPECT_TRUE(is_mount_point(dir));
}

TEST_F(Mount_Handler_Test, Malformed_Requests_Get_Invalid_Params)
{
  // In order: positional params in place of an object, a missing host, path and mount flag, a
  // string for the flag, a number for the host, and a number for the requester. The requester may
  // be left out, but when present it has to be a string.
  const char *cases[] = {
    "[\"127.0.0.1\", \"/x\", true]",
    "{\"path\": \"/x\", \"mount\": true}",
    "{\"host\": \"127.0.0.1\", \"mount\": true}",
    "{\"host\": \"127.0.0.1\", \"path\": \"/x\"}",
    "{\"host\": \"127.0.0.1\", \"path\": \"/x\", \"mount\": \"yes\"}",
    "{\"host\": 7, \"path\": \"/x\", \"mount\": true}",
    "{\"host\": \"127.0.0.1\", \"path\": \"/x\", \"mount\": true, \"requester\": 5}",
  };
  for (const char *text : cases)
  {
    Answer const answer = call(text);
    EXPECT_TRUE(answer.error) << text;
    EXPECT_EQ(-32602, answer.code) << text;
  }
}

TEST_F(Mount_Handler_Test, Release_Of_An_Export_Never_Mounted_Is_True_Without_A_Command)
{
  std::string const before = commands();
  // The requested state already holds, so this is a success, unlike a release by someone who holds
  // no reference to a mount that exists.
  EXPECT_TRUE(release_of("/never/mounted", "a"));
  EXPECT_EQ(before, commands());
}

TEST_F(Mount_Handler_Test, Notifications_Are_Not_Served)
{
  Socket_Pair_Channel *raw = new Socket_Pair_Channel(OWN_CHANNEL);
  JSON_RPC_Channel_Ptr channel(raw);
  Log_Capture log;
  // The request has no id, which makes it a notification in JSON-RPC, and a notification gets no
  // response. The failure therefore shows only in the return value and the log, and the peer must
  // receive nothing. The params are valid, so they cannot be the reason.
  EXPECT_EQ(-1, raw->deliver(handler_, channel,
                             "{\"jsonrpc\":\"2.0\",\"method\":\"vmware.mount.datastore\",\"params\":" +
                               params("127.0.0.1", exports().writable, true, "true", "a") + "}"));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "obj is not JSON-RPC request!"));
  EXPECT_TRUE(raw->peer_receive(200).null());
}

TEST_F(Mount_Handler_Test, Factory_Makes_A_Handler_And_Its_Destroyer)
{
  // The factory fills this in with the function that destroys the handler. The object has to be
  // released through it and not with delete, since the module that allocated it must also free it.
  ACE_Service_Object_Exterminator gobbler = nullptr;
  JSON_RPC_Handler *handler = _make_JSON_RPC_VMware_Mount_NFS_Handler(&gobbler);
  ASSERT_NE(nullptr, handler);
  ASSERT_NE(nullptr, gobbler);
  EXPECT_EQ(0, handler->init(0, nullptr));
  gobbler(handler);
}

TEST_F(Mount_Handler_Test, Servants_Asking_At_Once_Get_One_Mount)
{
  std::string const before = commands();
  // The threads call the manager directly and not through the handler, so the requests really
  // overlap.
  const int SERVANTS = 6;
  // Sized before the threads start, so each thread writes to its own element and the vector never
  // reallocates under them. No lock is needed, and the results are read after the joins.
  std::vector<std::string> points(SERVANTS);
  std::vector<std::thread> threads;
  for (int i = 0; i < SERVANTS; ++i)
    threads.emplace_back([&points, i] {
      VMware_Mount_Manager::instance()->mount("127.0.0.1", exports().writable, true, points[i],
                                              "servant-" + std::to_string(i));
    });
  for (std::thread &t : threads)
    t.join();
  // Without this check six failed mounts would pass the comparison below, as six empty strings are
  // equal too.
  ASSERT_FALSE(points[0].empty());
  for (const std::string &point : points)
    EXPECT_EQ(points[0], point);
  std::string const issued = commands().substr(before.size());
  // The log has one line per command, so a single newline means that five of the six requests
  // waited for or joined the mount made by the sixth.
  EXPECT_EQ(1u, std::count(issued.begin(), issued.end(), '\n')) << issued;
  auto mounts = VMware_Mount_Manager::instance()->mounts();
  ASSERT_EQ(1u, mounts.size());
  // Every thread used a different requester name, so there are six holders with one reference
  // each, and both numbers are 6.
  EXPECT_EQ(static_cast<uint32_t>(SERVANTS), mounts[0].second.ref_count);
  EXPECT_EQ(static_cast<size_t>(SERVANTS), mounts[0].second.holders.size());
}

TEST(Ganesha_Process_Test, Reload_Adds_And_Removes_Exports)
{
  std::string const first = exports().root + "/reload/first";
  std::string const second = exports().root + "/reload/second";
  ASSERT_EQ(0, std::system(("mkdir -p '" + first + "' '" + second + "'").c_str()));
  // A server of its own, because reloading the shared one would take away the exports that other
  // cases use.
  Ganesha_Process server;
  ASSERT_TRUE(server.start({{first}})) << server.last_error();
  EXPECT_TRUE(server.wait_for_export(first, 3));
  EXPECT_TRUE(server.wait_for_export(first, 4));
  EXPECT_FALSE(server.wait_for_export(second, 3, 1));

  // The new list replaces the old one and is not added to it: second starts to answer and first is
  // refused, although the server was not restarted in between.
  ASSERT_TRUE(server.reload({{second}}));
  EXPECT_TRUE(server.wait_for_export(second, 3));
  EXPECT_TRUE(server.wait_for_export(second, 4));
  EXPECT_FALSE(server.wait_for_export(first, 3, 2)) << "a removed export is refused";
  server.stop();
  EXPECT_FALSE(server.running());
}

TEST(Mount_Standin_Test, Reads_Both_Versions_And_Refuses_What_Mount_Would)
{
  std::string const target = exports().root + "/standin_target";
  ASSERT_EQ(0, std::system(("mkdir -p '" + target + "'").c_str()));
  std::string const source = "127.0.0.1:" + exports().writable;
  struct Case
  {
    std::vector<std::string> args;
    int exit_code;
  };
  const Case cases[] = {
    {{"mount", "-t", "nfs4", "-o", "ro", "--", source, target}, 0},
    {{"mount", "-t", "nfs", "-o", "vers=4,nosuid", source, target}, 0},
    {{"mount", "-o", "nodev,noexec", "--", source, target}, 0},
    {{"mount", "-t", "nfs", "-o", "remount", "--", source, target}, 1},
    {{"mount", "-t", "cifs", "--", source, target}, 1},
    {{"mount", "-t", "nfs", "--", "-127.0.0.1:" + exports().writable, target}, 1},
    {{"mount", "-t", "nfs", "-x", source, target}, 1},
    {{"mount", "-t", "nfs", "--", "127.0.0.1:relative", target}, 1},
    {{"mount", "-t", "nfs", "--", "127.0.0.1:" + exports().root + "/not-exported", target}, 32},
    {{"mount", "-t", "nfs", "--", source, exports().root + "/no-such-target"}, 32},
  };
  for (const Case &c : cases)
  {
    std::string line;
    for (const std::string &arg : c.args)
      line += arg + " ";
    int status = 0;
    // The return value says only whether the command could be run. How it ended is in status,
    // which has to be decoded before it is compared.
    ASSERT_TRUE(subprocess(c.args, status)) << line;
    EXPECT_EQ(c.exit_code, subprocess_exit_code(status)) << line;
    // All rows share one target, so a successful mount is undone at once. Otherwise the check
    // after this block would fail, and so would the later rows that expect no mount.
    if (c.exit_code == 0)
    {
      EXPECT_TRUE(is_mount_point(target)) << line;
      EXPECT_EQ("flat extent", read_file(target + "/disk-flat.vmdk"));
      ASSERT_TRUE(subprocess({"umount", "-f", "--", target}, status));
      EXPECT_EQ(0, subprocess_exit_code(status));
    }
    EXPECT_FALSE(is_mount_point(target)) << line;
  }
}

namespace
{
  // An NFS server that takes connections and never answers: listening
  // sockets on another loopback address at the test server's ports, never
  // accepted from (the kernel completes the connections by itself).
  class Hung_Server
  {
  public:
    explicit Hung_Server(const char *address)
    {
      // Both ports are needed, since a client that was refused on either one would fail at once
      // and not hang.
      for (int port : {server().nfs_port(), server().mount_port()})
      {
        int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where = {};
        where.sin_family = AF_INET;
        where.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &where.sin_addr);
        int const one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // One failure makes the flag false for good, and the remaining steps are then skipped. The
        // constructor cannot report this itself, so the user has to ask listening().
        listening_ = listening_ && fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0 &&
                     ::listen(fd, 16) == 0;
        fds_.push_back(fd);
      }
    }
    ~Hung_Server()
    {
      // The list may hold -1 from a socket that could not be made; close() only returns an error
      // for that.
      for (int fd : fds_)
        ::close(fd);
    }
    bool listening() const { return listening_; }

  private:
    std::vector<int> fds_;
    bool listening_ = true;
  };
}

TEST_F(Mount_Handler_Test, A_Hung_Server_Times_Out_And_Holds_Up_No_Other_Mount)
{
  Hung_Server hung("127.0.0.2");
  ASSERT_TRUE(hung.listening());
  // The time-out is static and shared by the whole process, so the old value is kept and put back
  // after the stuck thread has ended.
  int const saved_timeout = VMware_Mount_Manager::mount_timeout_seconds;
  // Shorter than the stand-in's own wait for an answer, so that the
  // manager's time-out is what ends the command.
  VMware_Mount_Manager::mount_timeout_seconds = 6;
  std::string const before = commands();
  // Atomic because it is read while the thread is still running. hung_result can be a plain bool,
  // as it is read only after join().
  std::atomic<bool> hung_done(false);
  bool hung_result = true;
  std::thread stuck([&] {
    std::string point;
    hung_result = VMware_Mount_Manager::instance()->mount("127.0.0.2", exports().writable, true, point, "stuck");
    hung_done = true;
  });
  // The hung mount's command runs before the other one is asked.
  for (int i = 0; i < 100 && commands().substr(before.size()).find("127.0.0.2:") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(commands().substr(before.size()).find("127.0.0.2:"), std::string::npos);

  std::string const point = mount_of(exports().writable, "true", "other");
  EXPECT_FALSE(point.empty());
  // Still false only if the manager runs mount commands without holding a lock that the other
  // request needs. With such a lock, mount_of() would have returned after the time-out.
  EXPECT_FALSE(hung_done.load()) << "the other mount waited for the hung one";
  stuck.join();
  EXPECT_FALSE(hung_result) << "a mount command that does not end fails";
  VMware_Mount_Manager::mount_timeout_seconds = saved_timeout;
  auto const mounts = VMware_Mount_Manager::instance()->mounts();
  ASSERT_EQ(1u, mounts.size());
  EXPECT_EQ("127.0.0.1", mounts[0].first.host);
  EXPECT_TRUE(release_of(exports().writable, "other"));
}
