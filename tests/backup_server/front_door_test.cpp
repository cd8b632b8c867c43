// The backup server stand-in's front door, tried against the real server
// process as a caller without a key, a careless client and another host
// would: bodies of callers without a key are never read, heads and bodies
// are bounded, idle clients hold no thread and go, a full server answers
// 503 and recovers; the call log keeps no secret, the database is the
// owner's alone; a host's key keeps its own channel only; error bodies stay
// JSON whatever bytes the path holds; a stop leaves nothing behind; no
// process of the product writes a core file. Every route turns away a
// caller without a good key; a file that holds a key is taken only when it
// is its owner's alone; what the server makes, others cannot read.

#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_writer.h"
#include "support/agent_process.h"
#include "support/backup_server_process.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/process_status.h"
#include "support/raw_http_connection.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using json_spirit::Object;
using json_spirit::Value;

namespace
{
  const size_t MIB = 1024 * 1024;
  // The route table of the test that tries bad keys spells this name out in its targets, so a
  // change here has to be made there too.
  const char POOL[] = "front-pool";
  // The tests look for this text in call logs, error bodies and files on disk. It must not occur
  // there by chance, and it is pasted into JSON bodies as it is, so it must need no escaping.
  const char SECRET[] = "Very-S3cret-Passw0rd";

  // Reads in binary mode so that a search sees the bytes as they lie on disk. A file that cannot
  // be opened gives an empty string, in which nothing is found, so the callers check with stat or
  // lstat first that the path exists.
  std::string file_text(const std::string &path)
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Whether text is well-formed UTF-8 (as every JSON text must be).
  bool is_utf8(const std::string &text)
  {
    for (size_t i = 0; i < text.size();)
    {
      unsigned char const c = static_cast<unsigned char>(text[i]);
      // The lead byte gives the length of the sequence: 0xxxxxxx one, 110xxxxx two, 1110xxxx
      // three, 11110xxx four. For 0xc3, c >> 5 is 6, so n is 2. A continuation byte in this place,
      // such as 0xaf, matches none of these and gives 0.
      size_t const n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      // The sequence has to end within the text: a final e2 82 fails because it needs three bytes
      // and has two. The lead bytes 0xc0 and 0xc1 could only begin an overlong form of an ASCII
      // character.
      if (n == 0 || i + n > text.size() || (n == 2 && c < 0xc2))
        return false;
      // The bytes after the lead byte must look like 10xxxxxx, which the mask 0xc0 singles out.
      for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80)
          return false;
      i += n;
    }
    return true;
  }

  // One request on a connection of its own; its status and body.
  int ask(int port, const std::string &head, const std::string &body = "", std::string *answer = nullptr)
  {
    // A failed connect or send gives 0, which is no HTTP status, so a comparison with an expected
    // status fails instead of passing by accident.
    Raw_HTTP_Connection connection;
    if (!connection.connect(port) || !connection.send(head + body))
      return 0;
    return connection.read_answer(answer);
  }

  // The body only lends its length to the head. The caller has to hand the same text to ask(),
  // which sends it after the head.
  std::string post_head(const std::string &target, const std::string &key, const std::string &body)
  {
    return request_head("POST", target, key, body.size());
  }

  // Each test starts its own server, so memory peaks, thread counts, key files and recorded calls
  // are not mixed between tests.
  class Front_Door : public ::testing::Test
  {
  protected:
    // A server of its own for each test, with the arguments given.
    std::unique_ptr<Backup_Server_Process> start_server(const std::vector<std::string> &arguments = {},
                                                        bool allow_faults = false)
    {
      // The check on start() is not a fatal one, since gtest's fatal assertions cannot be used in
      // a function that returns a value. A server that did not start is therefore still handed
      // back, with the failure recorded.
      auto server = std::make_unique<Backup_Server_Process>(allow_faults);
      server->arguments(arguments);
      EXPECT_TRUE(server->start()) << server->last_error();
      return server;
    }

    // One snapshot of the server process. Tests compare two of them; because peak_kib is a
    // high-water mark, a short burst of memory between the snapshots shows even when it has been
    // freed again.
    static Process_Status status_of(const Backup_Server_Process &server)
    {
      Process_Status status;
      EXPECT_TRUE(status.read(server.pid()));
      return status;
    }
  };
}

TEST_F(Front_Door, a_body_is_read_only_after_its_key_and_within_its_route_limit)
{
  auto server = start_server();
  std::string const body = "{\"uuid\": \"" + std::string(POOL) + "\"}";
  // The pool has to exist, so that the upload without a key is refused for its key and not for a
  // missing pool. The peak is read after this call, so the cost of a first JSON request is not
  // charged to the cases below.
  ASSERT_EQ(ask(server->port(), post_head("/q4/r/v2/pools", server->access_key(), body), body), 201);
  long const before = status_of(*server).peak_kib;

  struct Case
  {
    const char *what;
    const char *method;
    std::string target;
    std::string key;
    int status;
  } const cases[] = {
    {"JSON route, no key", "POST", "/q4/r/v2/resources", "", 401},
    {"JSON route, unknown key", "POST", "/q4/rpc", "not-a-key", 401},
    {"storage upload, no key", "PUT", std::string("/q4/storage/") + POOL + "/file", "", 401},
    {"JSON route with a key, past its limit", "POST", "/q4/r/v2/resources", server->access_key(), 413},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    // Sixteen clients at once, each with 64 MiB to send.
    std::vector<std::future<int>> answers;
    // Together the sixteen clients announce 1 GiB for each case, while the server may grow by less
    // than 32 MiB over all the cases. The lambda holds the case by reference, which is sound
    // because its answers are collected before the loop moves on. A client that cannot connect
    // returns -1, which equals no expected status.
    for (int i = 0; i < 16; ++i)
      answers.push_back(std::async(std::launch::async, [&server, &c] {
        Raw_HTTP_Connection connection;
        if (!connection.connect(server->port()))
          return -1;
        return connection.send_body_until_answered(request_head(c.method, c.target, c.key, 64 * MIB), 64 * MIB);
      }));
    for (auto &answer : answers)
      EXPECT_EQ(answer.get(), c.status);
  }
  Process_Status const after = status_of(*server);
  // The bodies were never gathered: far less than one of them.
  EXPECT_LT(after.peak_kib - before, 32L * 1024) << "peak " << before << " KiB, then " << after.peak_kib << " KiB";
  // After some sixty refused uploads an ordinary request still has to be served.
  EXPECT_EQ(ask(server->port(), request_head("GET", "/q4/r/v2/resources", server->access_key())), 200);
}

TEST_F(Front_Door, a_request_head_too_large_is_refused_before_it_is_gathered)
{
  auto server = start_server();
  long const before = status_of(*server).peak_kib;
  // Each case breaks a different bound. The last one comes to only about 3.5 KB of filler, far
  // below the others, so it can be refused only for its number of lines.
  struct Case
  {
    const char *what;
    size_t lines;
    size_t line_length;
  } const cases[] = {
    {"60000 header lines", 60000, 20},
    {"one header line of 1 MiB", 1, MIB},
    {"101 header lines", 101, 20},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    Raw_HTTP_Connection connection;
    ASSERT_TRUE(connection.connect(server->port()));
    std::string head = "GET /q4/r/v2/resources HTTP/1.1\r\nX-Access-Key: " + server->access_key() + "\r\n";
    // The server may answer before the head is complete, so the loop looks for a waiting answer
    // before each line and stops when there is one. The head goes out in pieces of at least 64
    // KiB, which are cleared once sent.
    for (size_t i = 0; i < c.lines && !connection.readable(0); ++i)
    {
      std::string const line = "X-Filler-" + std::to_string(i) + ": " + std::string(c.line_length, 'f') + "\r\n";
      head += line;
      if (head.size() >= 64 * 1024 && !connection.send(head))
        break;
      if (head.size() >= 64 * 1024)
        head.clear();
    }
    // The result of this send is ignored, since the server may have refused and closed already.
    // What counts is the answer, 431, the status for header fields that are too large.
    connection.send(head + "\r\n");
    EXPECT_EQ(connection.read_answer(), 431);
  }
  EXPECT_LT(status_of(*server).peak_kib - before, 16L * 1024);
  // Within the limits all is well.
  std::string fine = request_head("GET", "/q4/r/v2/resources", server->access_key());
  // The head ends in an empty line, so inserting two characters before its end puts each filler
  // after the last header and before that line. Ninety fillers stay below the 101 refused above.
  for (int i = 0; i < 90; ++i)
    fine.insert(fine.size() - 2, "X-Filler-" + std::to_string(i) + ": f\r\n");
  EXPECT_EQ(ask(server->port(), fine), 200);
}

TEST_F(Front_Door, idle_clients_hold_no_thread_and_are_closed_while_keyed_clients_are_served)
{
  // Both cases have far more clients than the four workers. In the second, the 300 clients also
  // outnumber the 64 connections allowed, so the server has to make room among idle ones before it
  // can serve the client with a key.
  struct Case
  {
    const char *what;
    std::vector<std::string> arguments;
  } const cases[] = {
    {"300 idle connections, room for all", {"--workers", "4", "--idle-seconds", "2"}},
    {"300 idle connections, room for 64", {"--workers", "4", "--idle-seconds", "2", "--connections", "64"}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    auto server = start_server(c.arguments);
    // Taken before the first idle client connects, so that any thread started for one of them
    // makes the later count differ.
    int const threads = status_of(*server).threads;
    std::vector<std::unique_ptr<Raw_HTTP_Connection>> idle;
    for (int i = 0; i < 300; ++i)
    {
      idle.push_back(std::make_unique<Raw_HTTP_Connection>());
      ASSERT_TRUE(idle.back()->connect(server->port()));
      // A third send nothing, a third a part of a head, a third one byte
      // now and then.
      if (i % 3 == 1)
        idle.back()->send("GET /q4/r/v2/resources HTTP/1.1\r\nX-Acc");
      if (i % 3 == 2)
        idle.back()->send("G");
    }
    // Starting at 2 with steps of 3 picks the clients that sent "G" above; with the "T" sent
    // further down they spell GET one byte at a time. The results of these sends are not checked,
    // because the server may have closed some of the connections by then.
    for (int i = 2; i < 300; i += 3)
      idle[i]->send("E");
    EXPECT_EQ(ask(server->port(), request_head("GET", "/q4/r/v2/resources", server->access_key())), 200);
    EXPECT_EQ(status_of(*server).threads, threads) << "threads for idle clients";
    for (int i = 2; i < 300; i += 3)
      idle[i]->send("T");
    // All three kinds of client have to be closed, 100 of each, whether for idleness or for want
    // of room. A limit that caught only the silent ones would leave the total short of 300.
    int closed = 0;
    for (auto &connection : idle)
      closed += connection->closed_by_server(20000) ? 1 : 0;
    EXPECT_EQ(closed, 300);
    EXPECT_EQ(ask(server->port(), request_head("GET", "/q4/r/v2/resources", server->access_key())), 200);
  }
}

TEST_F(Front_Door, a_full_server_answers_503_and_serves_again_once_it_has_room)
{
  auto server = start_server({"--workers", "2", "--queue", "1"});
  std::string const key = server->host_key("busy-host");
  // Polls of an empty channel hold their workers: two served, one queued.
  // A busy machine may not have a worker take the queued poll before the
  // next comes, which is then refused for want of room: such a poll is
  // sent again, so that the three hold their places.
  std::vector<std::unique_ptr<Raw_HTTP_Connection>> polls;
  for (int i = 0; i < 3; ++i)
  {
    bool placed = false;
    for (int attempt = 0; attempt < 50 && !placed; ++attempt)
    {
      // Every attempt needs a new connection, as the one that was refused has had its answer. A
      // refused poll is dropped at the end of its attempt and does not count among the three.
      auto poll = std::make_unique<Raw_HTTP_Connection>();
      ASSERT_TRUE(poll->connect(server->port()));
      ASSERT_TRUE(poll->send(request_head("GET", "/q4/channels/busy-host/requests?wait=60", key)));
      // With wait=60 and nothing sent to the channel, a poll that has a place stays silent. An
      // answer within this short time can only be a refusal, and silence is taken to mean that the
      // poll is held.
      if (poll->readable(300))
      {
        ASSERT_EQ(poll->read_answer(nullptr, 1000), 503) << "a poll of an empty channel is answered only when refused";
        continue;
      }
      // The connection has to stay open, for the server ends a poll whose client is gone and the
      // place would be free again.
      polls.push_back(std::move(poll));
      placed = true;
    }
    ASSERT_TRUE(placed) << "poll " << i << " never found room";
  }
  // The third is queued once the front has read it; until then a probe may
  // itself take the queue's place.
  int status = 0;
  for (int attempt = 0; attempt < 50 && status != 503; ++attempt)
  {
    status = ask(server->port(), request_head("GET", "/q4/r/v2/resources", server->access_key()));
    if (status != 503)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 503);
  // Closing the clients is the only thing that frees the workers here: nothing was sent to the
  // channel. The loop below pauses for about ten seconds at most, well within the 60 seconds of
  // the polls, so a 200 cannot come from polls that merely ran out.
  for (auto &poll : polls)
    poll->close();
  // The polls see their clients gone and end.
  for (int attempt = 0; attempt < 100 && status != 200; ++attempt)
  {
    status = ask(server->port(), request_head("GET", "/q4/r/v2/resources", server->access_key()));
    if (status != 200)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 200);
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(server->pid(), 0), 0) << "the server lives";
}

TEST_F(Front_Door, calls_are_recorded_on_a_test_bed_only_and_never_with_a_secret)
{
  for (bool const test_bed : {false, true})
  {
    SCOPED_TRACE(test_bed ? "with --allow-faults" : "without --allow-faults");
    auto server = start_server({}, test_bed);
    ASSERT_EQ(server->add_resource("vc-1", "vc.example", 443, "admin", SECRET, true), "vc-1");
    // The closing brace is missing, so the password stands in a text that does not parse as JSON.
    // Withholding it field by field cannot work here, and the record of this call must still not
    // show it.
    std::string const raw = std::string("{\"uuid\": \"vc-2\", \"address\": \"a\", \"port\": 1, \"username\": \"u\","
                                        " \"password\": \"") + SECRET + "\"";
    EXPECT_EQ(ask(server->port(), post_head("/q4/r/v2/resources", server->access_key(), raw), raw), 400)
        << "a body cut short";
    std::string calls;
    int const listed =
      ask(server->port(), request_head("GET", "/q4/test/calls", server->access_key()), "", &calls);
    if (test_bed)
    {
      ASSERT_EQ(listed, 200);
      Value rows;
      ASSERT_TRUE(json_spirit::read(calls, rows)) << calls;
      // The two calls are the good registration and the one cut short. The request that lists the
      // calls does not count itself.
      ASSERT_EQ(rows.get_obj().at("total").get_int(), 2) << calls;
      EXPECT_NE(calls.find("(withheld)"), std::string::npos) << calls;
      EXPECT_NE(calls.find("vc.example"), std::string::npos) << "what is no secret stays: " << calls;
    }
    else
      EXPECT_NE(listed, 200);
    // Checked in both modes: without the test bed, calls holds the body of the refusal, which must
    // not show the password either.
    EXPECT_EQ(calls.find(SECRET), std::string::npos) << calls;
    // SQLite keeps recent writes in the "-wal" file, so the password could be there and not yet in
    // the database itself. The server has to be running at this point, because SQLite normally
    // removes both side files when the last connection closes.
    for (const char *suffix : {"", "-wal", "-shm"})
    {
      std::string const path = server->database() + suffix;
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
      EXPECT_EQ(file_text(path).find(SECRET), std::string::npos) << path << " holds the password";
    }
  }
}

TEST_F(Front_Door, a_host_key_keeps_its_own_channel_and_no_other)
{
  auto server = start_server();
  int const port = server->port();
  std::string const key_a = server->host_key("host-a");
  std::string const key_b = server->host_key("host-b");
  // The id 7 is the caller's own. It comes back in the last check of this test, although the
  // request travels to the agent under an id read from the delivery.
  std::string const rpc = "{\"jsonrpc\": \"2.0\", \"id\": 7, \"method\": \"vmware.mount.datastore\", \"params\": {}}";
  std::string const answer = "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {}}";
  std::string const endpoint = "{\"uuid\": \"vc-door\", \"address\": \"vc.example\", \"port\": 443,"
                               " \"username\": \"admin\", \"password\": \"" + std::string(SECRET) + "\"}";
  // The cases run in order on one server. An empty channel polled with wait=0 answers 204 at once.
  // No agent polls host-b yet, so the 200 for the call sent there shows only that the server's key
  // was let through, not that anyone carried out the call.
  struct Case
  {
    const char *what;
    std::string key;
    std::string head;
    std::string body;
    int status;
  } const cases[] = {
    {"A polls B's channel", key_a, request_head("GET", "/q4/channels/host-b/requests?wait=0", key_a), "", 403},
    {"A answers on B's channel", key_a, post_head("/q4/channels/host-b/answers", key_a, answer), answer, 403},
    {"A sends to B's agent", key_a, post_head("/q4/channels/host-b/rpc?timeout=1", key_a, rpc), rpc, 403},
    {"the server's key polls A's channel", server->access_key(),
     request_head("GET", "/q4/channels/host-a/requests?wait=0", server->access_key()), "", 403},
    {"A polls its own channel", key_a, request_head("GET", "/q4/channels/host-a/requests?wait=0", key_a), "", 204},
    {"the server's key sends to B's channel", server->access_key(),
     post_head("/q4/channels/host-b/rpc?timeout=1", server->access_key(), rpc), rpc, 200},
    {"A registers an endpoint", key_a, post_head("/q4/r/v2/resources", key_a, endpoint), endpoint, 403},
    {"A reads the endpoints", key_a, request_head("GET", "/q4/r/v2/resources", key_a), "", 200},
    {"the server's key registers an endpoint", server->access_key(),
     post_head("/q4/r/v2/resources", server->access_key(), endpoint), endpoint, 201},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ask(port, c.head, c.body), c.status) << c.what;

  // B's agent takes a request sent to B; A can neither take nor answer it.
  Raw_HTTP_Connection b_poll;
  ASSERT_TRUE(b_poll.connect(port));
  ASSERT_TRUE(b_poll.send(request_head("GET", "/q4/channels/host-b/requests?wait=30", key_b)));
  // Gives the poll time to reach the server, so that the request meets an agent that is already
  // waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The call returns only when B's answer has come or its timeout has passed, so it needs a thread
  // of its own while this one plays the agent. It uses the test's variables by reference;
  // caller.get() below waits for it before they go.
  auto caller = std::async(std::launch::async, [&] {
    std::string body;
    ask(port, post_head("/q4/channels/host-b/rpc?timeout=30", server->access_key(), rpc), rpc, &body);
    return body;
  });
  std::string delivery;
  ASSERT_EQ(b_poll.read_answer(&delivery, 20000), 200);
  EXPECT_NE(delivery.find("vmware.mount.datastore"), std::string::npos) << delivery;
  Value taken;
  ASSERT_TRUE(json_spirit::read(delivery, taken));
  // The answer has to carry the id found in the delivery, for that is how the server matches it to
  // the waiting caller.
  int64_t const id = taken.get_obj().at("request").get_obj().at("id").get_int64();
  std::string const reply = "{\"jsonrpc\": \"2.0\", \"id\": " + std::to_string(id) + ", \"result\": {\"by\": \"b\"}}";
  // A's two attempts come while the request is still open. B's answer being accepted after them,
  // with 204, shows that they neither used up the request nor closed it.
  EXPECT_EQ(ask(port, request_head("GET", "/q4/channels/host-b/requests?wait=0", key_a)), 403);
  EXPECT_EQ(ask(port, post_head("/q4/channels/host-b/answers", key_a, reply), reply), 403);
  EXPECT_EQ(ask(port, post_head("/q4/channels/host-b/answers", key_b, reply), reply), 204);
  std::string const result = caller.get();
  // The reply was sent with a blank after the colon and is looked for without one: the server
  // writes the result out afresh instead of passing the agent's bytes on.
  EXPECT_NE(result.find("\"by\":\"b\""), std::string::npos) << result;
  EXPECT_NE(result.find("\"id\":7"), std::string::npos) << result;
}

TEST_F(Front_Door, an_agent_keeps_its_channel_with_its_own_key_only)
{
  auto server = start_server();
  std::string const conf = server->root() + "/empty.conf";
  // Writing an empty string creates the file, so the agent has a configuration to open but no
  // handler in it. Keeping a channel needs none.
  std::ofstream(conf) << "";
  Agent_Process own(*server, "agent-own", conf, "own");
  EXPECT_TRUE(own.start()) << own.last_error();
  // Host B's key in the identity of a host that claims another uuid.
  Agent_Process impostor(*server, "agent-claimed", conf, "impostor");
  // The key has to be replaced before start(). It is a valid host key, so only its not belonging
  // to the claimed host can be the reason for a refusal.
  impostor.access_key(server->host_key("agent-other"));
  Log_Capture log;
  EXPECT_FALSE(impostor.start());
  EXPECT_EQ(impostor.exit_code(), 4);
}

TEST_F(Front_Door, error_bodies_of_the_storage_routes_are_json_whatever_the_path_holds)
{
  auto server = start_server();
  std::string const body = "{\"uuid\": \"" + std::string(POOL) + "\"}";
  // With the pool in place, the cases that name it fail for the file alone; only the first fails
  // for the pool.
  ASSERT_EQ(ask(server->port(), post_head("/q4/r/v2/pools", server->access_key(), body), body), 201);
  std::string const pool = std::string("/q4/storage/") + POOL;
  // The escapes decode to raw bytes that an error text quoting the path would carry. C0 AF is an
  // overlong slash, E2 82 the start of a three-byte sequence, ED A0 80 the surrogate U+D800, and
  // C3 A9 a proper two-byte letter. The control characters, the quote and the backslash are valid
  // UTF-8 but must be escaped inside a JSON string.
  struct Case
  {
    const char *what;
    std::string target;
    int status;
  } const cases[] = {
    {"bytes not UTF-8 in the pool name", "/q4/storage/%FF%FEpool/file", 404},
    {"an overlong form in a file name", pool + "/%C0%AFfile", 404},
    {"a cut sequence", pool + "/file%E2%82", 404},
    {"a surrogate", pool + "/%ED%A0%80file", 404},
    {"control characters", pool + "/fi%01le%1F", 404},
    {"quotes and backslashes", pool + "/%22fi%5Cle", 404},
    {"well-formed UTF-8", pool + "/caf%C3%A9", 404},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::string answer;
    EXPECT_EQ(ask(server->port(), request_head("GET", c.target, server->access_key()), "", &answer), c.status);
    EXPECT_TRUE(is_utf8(answer)) << answer;
    Value parsed;
    // A fatal check, because the next line reads fields that exist only in a parsed answer. The
    // code in the body has to agree with the HTTP status.
    ASSERT_TRUE(json_spirit::read(answer, parsed)) << answer;
    EXPECT_EQ(parsed.get_obj().at("error").get_obj().at("code").get_int(), c.status);
  }
  std::string answer;
  ask(server->port(), request_head("GET", pool + "/caf%C3%A9", server->access_key()), "", &answer);
  EXPECT_NE(answer.find("caf\xc3\xa9"), std::string::npos) << "well-formed text stays as it is: " << answer;
}

TEST_F(Front_Door, a_stopped_server_stops_ganesha_and_leaves_no_state_behind)
{
  auto server = start_server();
  std::string const nfs = server->root() + "/var/opt/quorvan/kestrum3/backupd/nfs";
  // Left by a server that was killed: pid 2^22 + 1 is past any pid.
  std::string const stale = nfs + "/4194305";
  std::filesystem::create_directories(stale);
  // The clean-up happens at start, so the directory is planted while the server runs and then the
  // server is restarted.
  ASSERT_TRUE(server->restart()) << server->last_error();
  EXPECT_FALSE(std::filesystem::exists(stale)) << "the state of a server that is gone is removed at the start";

  std::string const pool = "{\"uuid\": \"" + std::string(POOL) + "\"}";
  ASSERT_EQ(ask(server->port(), post_head("/q4/r/v2/pools", server->access_key(), pool), pool), 201);
  std::string const record = "{\"type\": 1, \"pool_uuid\": \"" + std::string(POOL) + "\", \"clients\": [\"127.0.0.1\"]}";
  int const exported = ask(server->port(), post_head("/q4/r/v2/nfs/exports", server->access_key(), record), record);
  // Built only now, because the restart gave the server a new pid, and the directory is named
  // after it.
  std::string const own = nfs + "/" + std::to_string(server->pid());
  EXPECT_TRUE(std::filesystem::is_directory(own));
  pid_t ganesha = -1;
  // The pid has to be read before the stop, which removes the directory that holds the file.
  if (exported == 201)
    std::ifstream(own + "/ganesha.pid") >> ganesha;
  server->stop();
  EXPECT_EQ(server->exit_code(), 0);
  EXPECT_FALSE(std::filesystem::exists(own)) << own;
  // The skip comes after the checks that do not need ganesha, so the exit code and the removal of
  // the directory are tested on every machine.
  if (exported != 201)
    GTEST_SKIP() << "ganesha does not run here (" << exported << "): its stop is not seen";
  // If no pid could be read, the value is 0 or -1, and kill() would then address a process group
  // or all processes. The check keeps such a value from reaching it.
  ASSERT_GT(ganesha, 0);
  EXPECT_NE(::kill(ganesha, 0), 0) << "ganesha " << ganesha << " still runs";
}

TEST_F(Front_Door, no_process_of_the_product_may_write_a_core_file)
{
  auto server = start_server();
  std::string const conf = server->root() + "/empty.conf";
  std::ofstream(conf) << "";
  Agent_Process agent(*server, "core-host", conf, "core");
  ASSERT_TRUE(agent.start()) << agent.last_error();

  // A servant waits for its request on standard input meanwhile.
  int input[2];
  // The servant reads from a pipe into which nothing is written, so it waits for as long as this
  // test holds the write end open.
  ASSERT_EQ(::pipe(input), 0);
  std::string const servant_program = SERVANT_HOST_PROGRAM;
  // Taken before the fork, since getpid() in the child would give the child's own pid.
  pid_t const parent = ::getpid();
  pid_t const servant = ::fork();
  // The child only arranges its standard input and becomes the servant. It closes its copy of the
  // write end, or it would keep its own input open and never see the end of it. If execl fails,
  // _exit ends the child without running the test program's exit handlers.
  if (servant == 0)
  {
    become_test_child(parent);
    ::dup2(input[0], 0);
    ::close(input[0]);
    ::close(input[1]);
    ::execl(servant_program.c_str(), servant_program.c_str(), "-f", conf.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(input[0]);
  // The servant has turned core dumps off once it waits on its input.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  struct Case
  {
    const char *what;
    pid_t pid;
  } const cases[] = {
    {"backup server", server->pid()},
    {"agent", agent.pid()},
    {"servant", servant},
  };
  for (const Case &c : cases)
  {
    // Both limits have to be 0: a process may raise its soft limit up to the hard one, so a soft
    // limit of 0 alone could be undone.
    std::string soft, hard;
    ASSERT_TRUE(process_limit(c.pid, "Max core file size", soft, hard)) << c.what;
    EXPECT_EQ(soft, "0") << c.what;
    EXPECT_EQ(hard, "0") << c.what;
  }
  ::close(input[1]);
  // Closing the write end above gives the servant the end of its input, on which it is expected to
  // leave. waitpid then collects it, so no zombie stays behind.
  int status = 0;
  ::waitpid(servant, &status, 0);
}

TEST_F(Front_Door, every_route_turns_away_a_caller_without_a_good_key)
{
  // Faults are allowed so that the routes under /q4/test/ are there to be tried as well.
  auto server = start_server({}, true);
  int const port = server->port();
  std::string const key = server->access_key();
  // A host's key that works, then is taken out of the key file.
  std::string const revoked = server->host_key("host-revoked");
  // The key has to work once, so that its 401 further down can be put down to its removal. The key
  // file is then rewritten with the server's key alone, without a restart, so the running server
  // has to notice the change.
  ASSERT_EQ(ask(port, request_head("GET", "/q4/channels/host-revoked/requests?wait=0", revoked)), 204);
  ASSERT_TRUE(write_secret_file(server->access_key_file(), key + "\n"));
  std::string changed = key;
  // Whatever the last character is, the result differs from the key: an x becomes y, anything else
  // becomes x.
  changed.back() = changed.back() == 'x' ? 'y' : 'x';
  std::string upper = key;
  for (char &c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Most of these values are close to the good key. One character more or less would pass a
  // comparison that looks only at the shorter length, and capitals would pass one that ignores
  // case.
  struct Key
  {
    const char *what;
    std::string value;
  } const keys[] = {
    {"no key", ""},
    {"an unknown key", "not-a-key"},
    {"the key with its last character changed", changed},
    {"the key with one character more", key + "x"},
    {"the key less its last character", key.substr(0, key.size() - 1)},
    {"the key in capitals", upper},
    {"a key taken out of the key file", revoked},
  };
  std::string const pool = "{\"uuid\": \"" + std::string(POOL) + "\"}";
  std::string const endpoint = "{\"uuid\": \"vc-door\", \"address\": \"vc.example\", \"port\": 443,"
                               " \"username\": \"admin\", \"password\": \"" + std::string(SECRET) + "\"}";
  std::string const query =
    "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"vmware.query\", \"params\": {\"uuid\": \"vc-door\"}}";
  std::string const export_record =
    "{\"type\": 1, \"pool_uuid\": \"" + std::string(POOL) + "\", \"clients\": [\"127.0.0.1\"]}";
  std::string const fault = "{\"path\": \"/q4/r/v2/resources\", \"status\": 500}";
  // The pool was not created, so a server that looked up the target before the key would answer
  // 404 for many of these. The last row names no route at all and still has to give 401, which
  // keeps a caller without a key from finding out which paths exist. The table is kept by hand: a
  // new route is tested only once it has a row.
  struct Route
  {
    const char *method;
    std::string target;
    std::string body;
  } const routes[] = {
    {"POST", "/q4/rpc", query},
    {"GET", "/q4/r/v2/resources", ""},
    {"POST", "/q4/r/v2/resources", endpoint},
    {"GET", "/q4/r/v2/pools", ""},
    {"POST", "/q4/r/v2/pools", pool},
    {"POST", "/q4/r/v2/pools/front-pool/snapshots", "{}"},
    {"GET", "/q4/r/v2/pools/front-pool/snapshots/x", ""},
    {"GET", "/q4/r/v2/pools/front-pool/filesystems", ""},
    {"POST", "/q4/r/v2/pools/front-pool/filesystems", "{\"name\": \"fs\"}"},
    {"GET", "/q4/r/v2/pools/front-pool/filesystems/fs", ""},
    {"DELETE", "/q4/r/v2/pools/front-pool/filesystems/fs", ""},
    {"POST", "/q4/r/v2/pools/front-pool/filesystems/fs/mount", "{}"},
    {"POST", "/q4/r/v2/pools/front-pool/filesystems/fs/umount", "{}"},
    {"POST", "/q4/r/v2/pools/front-pool/filesystems/fs/snapshots", "{}"},
    {"DELETE", "/q4/r/v2/pools/front-pool/filesystems/fs/snapshots/x", ""},
    {"POST", "/q4/r/v2/pools/front-pool/filesystems/fs/rollback", "{}"},
    {"POST", "/q4/r/catalog/sets", "{}"},
    {"PUT", "/q4/r/catalog/sets/x/storages/front-pool", "{\"state\": [\"online\"]}"},
    {"POST", "/q4/r/catalog/views/vmware/catalogs", "{}"},
    {"GET", "/q4/r/instant_recovery/catalogs?id=1", ""},
    {"POST", "/q4/r/instant_recovery/catalogs", "{}"},
    {"PUT", "/q4/r/instant_recovery/catalogs?id=1", "{\"state\": \"error\"}"},
    {"DELETE", "/q4/r/instant_recovery/catalogs?id=1&uid=u", ""},
    {"GET", "/q4/r/v2/cdm/copies?uuid=x", ""},
    {"POST", "/q4/r/v2/cdm/copies", "{}"},
    {"GET", "/q4/r/v2/cdm/exportations", ""},
    {"POST", "/q4/r/v2/cdm/exportations", "{\"copy_uuid\": \"x\"}"},
    {"DELETE", "/q4/r/v2/cdm/exportations/x", ""},
    {"POST", "/q4/r/v2/cdm/exportations/x/notify", "{}"},
    {"GET", "/q4/r/v2/nfs/exports", ""},
    {"POST", "/q4/r/v2/nfs/exports", export_record},
    {"DELETE", "/q4/r/v2/nfs/exports/x", ""},
    {"GET", "/q4/r/v2/nfs/server", ""},
    {"POST", "/q4/r/image/vmdk", "{}"},
    {"GET", "/q4/channels/host-a/requests?wait=0", ""},
    {"POST", "/q4/channels/host-a/answers", "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {}}"},
    {"POST", "/q4/channels/host-a/rpc?timeout=1", query},
    {"GET", "/q4/storage/front-pool/file", ""},
    {"PUT", "/q4/storage/front-pool/file", "bytes of a file"},
    {"POST", "/q4/storage/front-pool/file?op=truncate&size=0", ""},
    {"GET", "/q4/test/calls", ""},
    {"POST", "/q4/test/faults", fault},
    {"GET", "/q4/no/such/path", ""},
  };
  for (const Route &route : routes)
    for (const Key &k : keys)
    {
      std::string answer;
      EXPECT_EQ(ask(port, request_head(route.method, route.target, k.value, route.body.size()), route.body, &answer),
                401)
          << route.method << " " << route.target << " with " << k.what << ": " << answer;
    }

  // Nothing those callers sent took effect.
  std::string listed;
  // The 200 also shows that the refused fault was not planted, since it asked for status 500 on
  // this very path.
  ASSERT_EQ(ask(port, request_head("GET", "/q4/r/v2/resources", key), "", &listed), 200);
  EXPECT_EQ(listed.find("vc-door"), std::string::npos) << listed;
  EXPECT_FALSE(std::filesystem::exists(server->root() + "/var/opt/quorvan/kestrum3/backupd/pools/" + POOL));
  // The same body was refused above with each bad key, so its success now shows that the key, and
  // not the body, was the reason.
  EXPECT_EQ(ask(port, post_head("/q4/r/v2/resources", key, endpoint), endpoint), 201) << "the key itself passes";
}

TEST_F(Front_Door, a_file_that_holds_a_key_is_taken_only_when_it_is_its_owners_alone)
{
  auto server = start_server();
  std::string const keys = server->access_key_file();
  std::string const password_key = server->root() + "/etc/opt/quorvan/kestrum3/password.key";
  std::string const aside = server->root() + "/keys-aside";
  // The two cases with a link give the file behind it the mode 0600, so that the link alone is the
  // ground for refusal. The other cases each open the file by one kind of access.
  struct Case
  {
    const char *what;
    std::string file;
    mode_t mode;
    bool through_link;
  } const cases[] = {
    {"access keys others may read", keys, 0604, false},
    {"access keys the group may read", keys, 0640, false},
    {"access keys the group may write", keys, 0620, false},
    {"access keys behind a symbolic link", keys, 0600, true},
    {"the password key others may read", password_key, 0644, false},
    {"the password key behind a symbolic link", password_key, 0600, true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    // The server is stopped before its file is touched, so that the change is met at a start and
    // not by a running server, which behaves differently, as the part after the loop shows.
    server->stop();
    if (c.through_link)
    {
      // The real file is moved aside and a link with its old name points to it, so the content the
      // server would read is unchanged.
      std::filesystem::rename(c.file, aside);
      std::filesystem::create_symlink(aside, c.file);
    }
    ::chmod(c.through_link ? aside.c_str() : c.file.c_str(), c.mode);
    Log_Capture log;
    EXPECT_FALSE(server->restart()) << "the server starts on " << c.file;
    server->stop();
    if (c.through_link)
    {
      std::filesystem::remove(c.file);
      std::filesystem::rename(aside, c.file);
    }
    ::chmod(c.file.c_str(), 0600);
    // With the file back in place and its mode at 0600 the server starts again, so nothing but the
    // mode or the link had stopped it.
    ASSERT_TRUE(server->restart()) << server->last_error();
  }

  // A running server keeps the keys it has while its file is open to others.
  int const port = server->port();
  // The new key must not be used before the chmod: the server could then have taken it in already,
  // and the 401 below would not come. The server's own key goes on working meanwhile, and once the
  // mode is 0600 again the new key passes without a restart.
  std::string const added = server->host_key("host-added");
  ASSERT_EQ(::chmod(keys.c_str(), 0644), 0);
  EXPECT_EQ(ask(port, request_head("GET", "/q4/channels/host-added/requests?wait=0", added)), 401);
  EXPECT_EQ(ask(port, request_head("GET", "/q4/r/v2/resources", server->access_key())), 200);
  ASSERT_EQ(::chmod(keys.c_str(), 0600), 0);
  EXPECT_EQ(ask(port, request_head("GET", "/q4/channels/host-added/requests?wait=0", added)), 204);

  // An agent whose identity others may read does not start; nor does the
  // management client take such a key file.
  std::string const conf = server->root() + "/empty.conf";
  std::ofstream(conf) << "";
  Agent_Process agent(*server, "agent-open", conf, "open");
  // The mode has to be set before start(), which is when the agent reads its identity.
  agent.host_conf_mode(0644);
  EXPECT_FALSE(agent.start()) << "an agent started on a host.conf others may read";
  std::string const key_file = server->root() + "/mgmt-key";
  // The open mode must be refused and the private one accepted. The second pass shows that the
  // complaint comes from the mode and not from the content, which is the same both times.
  for (mode_t const mode : {mode_t(0644), mode_t(0600)})
  {
    ASSERT_TRUE(write_secret_file(key_file, server->access_key() + "\n"));
    ASSERT_EQ(::chmod(key_file.c_str(), mode), 0);
    // The client's error output is merged into what popen reads, so the message is found on either
    // stream. The named agent does not exist, so the call cannot succeed in either pass, and the
    // text is what tells the two apart.
    std::string const command = std::string(MGMT_CLIENT) + " -s " + server->url() + " -a no-such-agent -K " +
                                key_file + " '{}' 2>&1";
    std::string said;
    if (FILE *out = ::popen(command.c_str(), "r"))
    {
      char buffer[512];
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
        said.append(buffer, n);
      ::pclose(out);
    }
    // Compares two truth values: the message must be there for 0644 and must be missing for 0600.
    EXPECT_EQ(said.find("cannot read the access key") != std::string::npos, mode != 0600) << said;
  }
}

TEST_F(Front_Door, what_the_server_makes_others_can_neither_read_nor_change)
{
  auto server = start_server();
  int const port = server->port();
  std::string const key = server->access_key();
  // This call and the next ones fill the tree that is searched below: a password in the database,
  // a stored file in nested directories and, where ganesha runs, its configuration.
  ASSERT_EQ(server->add_resource("vc-1", "vc.example", 443, "admin", SECRET, true), "vc-1");
  std::string const pool = "{\"uuid\": \"" + std::string(POOL) + "\"}";
  ASSERT_EQ(ask(port, post_head("/q4/r/v2/pools", key, pool), pool), 201);
  std::string const data = "the bytes of a backed-up disk";
  int const stored = ask(port, request_head("PUT", std::string("/q4/storage/") + POOL + "/data/vc-1/set-1/disk_0",
                                            key, data.size()),
                         data);
  EXPECT_TRUE(stored >= 200 && stored < 300) << stored;
  std::string const record = "{\"type\": 1, \"pool_uuid\": \"" + std::string(POOL) + "\", \"clients\": [\"127.0.0.1\"]}";
  bool const exported = ask(port, post_head("/q4/r/v2/nfs/exports", key, record), record) == 201;

  // Whether others may reach path: every directory above it, from the
  // server's root down, lets them through.
  std::string const top = server->root() + "/var";
  // Walks up from the directory of the file and ends after top, because each parent path is
  // shorter. For top /r/var and the file /r/var/a/f it checks /r/var/a and /r/var, then stops at
  // /r. On a directory the execute bit for others is what lets them pass; one without it shuts off
  // all that lies below.
  auto reachable = [&top](const std::filesystem::path &path) {
    for (std::filesystem::path dir = path.parent_path(); dir.string().size() >= top.size(); dir = dir.parent_path())
    {
      struct stat st;
      if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
        return false;
    }
    return true;
  };
  size_t files = 0;
  bool saw_ganesha_conf = false;
  // With an error code the iterator does not throw, and a failed step ends the walk early. The
  // count of files at the end keeps a walk that saw nothing from passing.
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec))
  {
    struct stat st;
    // lstat looks at the entry itself and does not follow a link, so what is judged is what the
    // server made in this tree.
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
    std::string const path = it->path().string();
    // The server runs as the user of this test, so whatever it makes has to belong to that user.
    EXPECT_EQ(st.st_uid, ::geteuid()) << path;
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << path << " may be changed by others";
    if (S_ISREG(st.st_mode))
    {
      ++files;
      saw_ganesha_conf = saw_ganesha_conf || it->path().filename() == "ganesha.conf";
      // A file with the read bit for others is accepted as long as some directory above it, up to
      // top, keeps them out.
      EXPECT_FALSE((st.st_mode & S_IROTH) != 0 && reachable(it->path())) << path << " may be read by others";
      // This covers the database too, so the password may not lie there in clear text.
      EXPECT_EQ(file_text(path).find(SECRET), std::string::npos) << path << " holds the password";
    }
  }
  EXPECT_GE(files, 2u) << "the database and the stored file at least";
  if (exported)
    EXPECT_TRUE(saw_ganesha_conf) << "ganesha's configuration is looked at";
}
