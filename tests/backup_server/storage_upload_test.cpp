// Uploads to the backup server stand-in's storage routes, sent byte for byte
// as a client may frame them: by Content-Length, in chunks of any size (with
// extensions, trailers, upper-case digits, bare line ends), several requests
// on one connection sent at once. A whole body is stored as it was sent and
// the connection serves the next request; a malformed framing or a body cut
// short is refused and leaves no file under the name.

#include "support/backup_server_process.h"
#include "support/raw_http_connection.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{
  const char POOL[] = "upload-pool";

  std::string file_text(const std::string &path)
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  bool exists(const std::string &path)
  {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  std::string random_bytes(size_t n, unsigned seed)
  {
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    for (char &c : bytes)
      c = static_cast<char>(generator());
    return bytes;
  }

  std::string hex(size_t n, bool upper = false)
  {
    char text[32];
    std::snprintf(text, sizeof text, upper ? "%zX" : "%zx", n);
    return text;
  }

  // The body cut into chunks of the sizes given by turns, each framed as
  // given; the last chunk and trailers as given.
  std::string chunked(const std::string &body, const std::vector<size_t> &sizes, const std::string &size_suffix,
                      const std::string &line_end, bool upper, const std::string &last)
  {
    std::string framed;
    size_t turn = 0;
    for (size_t at = 0; at < body.size(); ++turn)
    {
      size_t const n = std::min(sizes[turn % sizes.size()], body.size() - at);
      framed += hex(n, upper) + size_suffix + line_end + body.substr(at, n) + line_end;
      at += n;
    }
    return framed + last;
  }

  std::string put_head(const std::string &name, const std::string &key, const std::string &framing)
  {
    return "PUT /q4/storage/" + std::string(POOL) + "/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Access-Key: " +
           key + "\r\n" + framing + "\r\n";
  }

  class Storage_Upload : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      server_ = std::make_unique<Backup_Server_Process>(false);
      ASSERT_TRUE(server_->start()) << server_->last_error();
      std::string const body = "{\"uuid\": \"" + std::string(POOL) + "\"}";
      Raw_HTTP_Connection connection;
      ASSERT_TRUE(connection.connect(server_->port()));
      ASSERT_TRUE(connection.send(request_head("POST", "/q4/r/v2/pools", server_->access_key(), body.size()) + body));
      ASSERT_EQ(connection.read_answer(), 201);
    }

    std::string stored(const std::string &name) const
    {
      return server_->root() + "/var/opt/quorvan/kestrum3/backupd/pools/" + POOL + "/data/" + name;
    }

    std::unique_ptr<Backup_Server_Process> server_;
  };
}

TEST_F(Storage_Upload, a_whole_body_is_stored_as_sent_and_the_connection_serves_the_next_request)
{
  std::string const key = server_->access_key();
  std::string const body = random_bytes(5 * 1024 * 1024 + 12345, 7);
  std::string const small = random_bytes(100, 8);
  std::string const last = "0\r\n\r\n";
  struct Case
  {
    const char *what;
    std::string framing; // header lines
    std::string bytes;   // the body as sent
    std::string expected;
  } const cases[] = {
    {"Content-Length", "Content-Length: " + std::to_string(body.size()) + "\r\n", body, body},
    {"an empty body by Content-Length", "Content-Length: 0\r\n", "", ""},
    {"chunks of 1 MiB", "Transfer-Encoding: chunked\r\n", chunked(body, {1 << 20}, "", "\r\n", false, last), body},
    {"chunks of odd sizes, up to 3 MiB", "Transfer-Encoding: chunked\r\n",
     chunked(body, {1, 3 << 20, 4095, 70000, 17}, "", "\r\n", false, last), body},
    {"upper-case sizes, extensions and trailers", "Transfer-Encoding: Chunked\r\n",
     chunked(body, {65536, 1000}, " ;name=\"value\"", "\r\n", true, "0;end\r\nX-Check: 1\r\nX-More: 2\r\n\r\n"), body},
    {"bare line ends", "Transfer-Encoding: chunked\r\n", chunked(small, {7}, "", "\n", false, "0\n\n"), small},
    {"no chunk but the last", "Transfer-Encoding: chunked\r\n", last, ""},
  };
  int index = 0;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::string const name = "file-" + std::to_string(index++);
    // The upload and a request after it, sent at once: the second must be
    // read from what follows the body's end on the connection.
    Raw_HTTP_Connection connection;
    ASSERT_TRUE(connection.connect(server_->port()));
    ASSERT_TRUE(connection.send(put_head(name, key, c.framing) + c.bytes +
                                request_head("GET", "/q4/storage/" + std::string(POOL) + "/" + name + "?op=stat", key)));
    std::string answer;
    EXPECT_EQ(connection.read_answer(&answer, 60000), 201) << answer;
    EXPECT_TRUE(file_text(stored(name)) == c.expected) << "the stored file differs from the body sent";
    EXPECT_EQ(connection.read_answer(&answer), 200) << answer;
    EXPECT_NE(answer.find("\"size\":" + std::to_string(c.expected.size())), std::string::npos) << answer;
  }
}

TEST_F(Storage_Upload, a_malformed_or_cut_body_is_refused_and_leaves_no_file)
{
  std::string const key = server_->access_key();
  std::string const body = random_bytes(3 * 1024 * 1024, 9);
  std::string const whole = chunked(body, {1 << 20}, "", "\r\n", false, "0\r\n\r\n");
  struct Case
  {
    const char *what;
    std::string framing;
    std::string bytes;
    bool cut; // the client ends its stream after the bytes
  } const cases[] = {
    {"a size that is not hex", "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n", false},
    {"no size at all", "Transfer-Encoding: chunked\r\n", "\r\nabc\r\n0\r\n\r\n", false},
    {"a size past 2^60", "Transfer-Encoding: chunked\r\n", "1000000000000000\r\nabc\r\n0\r\n\r\n", false},
    {"text after the size", "Transfer-Encoding: chunked\r\n", "3 x\r\nabc\r\n0\r\n\r\n", false},
    {"a chunk longer than its size", "Transfer-Encoding: chunked\r\n", "3\r\nabcd\r\n0\r\n\r\n", false},
    {"a size line without end", "Transfer-Encoding: chunked\r\n", "3" + std::string(8192, ' '), false},
    {"an unknown Transfer-Encoding", "Transfer-Encoding: gzip\r\n", "abc", false},
    {"chunks cut before the last", "Transfer-Encoding: chunked\r\n", whole.substr(0, whole.size() / 2), true},
    {"chunks cut before the trailers' end", "Transfer-Encoding: chunked\r\n", whole.substr(0, whole.size() - 2), true},
    {"a body shorter than its Content-Length", "Content-Length: " + std::to_string(body.size()) + "\r\n",
     body.substr(0, body.size() - 1), true},
  };
  int index = 0;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::string const name = "bad-" + std::to_string(index++);
    Raw_HTTP_Connection connection;
    ASSERT_TRUE(connection.connect(server_->port()));
    ASSERT_TRUE(connection.send(put_head(name, key, c.framing) + c.bytes));
    if (c.cut)
      connection.end_writes();
    std::string answer;
    EXPECT_EQ(connection.read_answer(&answer, 60000), 400) << answer;
    EXPECT_TRUE(connection.closed_by_server(10000)) << "the connection stays open after a refused body";
    EXPECT_FALSE(exists(stored(name)));
  }
  // The server still takes a whole upload.
  Raw_HTTP_Connection connection;
  ASSERT_TRUE(connection.connect(server_->port()));
  ASSERT_TRUE(connection.send(put_head("after", key, "Transfer-Encoding: chunked\r\n") + whole));
  EXPECT_EQ(connection.read_answer(nullptr, 60000), 201);
  EXPECT_TRUE(file_text(stored("after")) == body);
}
