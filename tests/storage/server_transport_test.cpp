// The backup server's HTTP layer under its JSON routes: body limits,
// chunked bodies, malformed requests, and parallel streams.

#include "support/backup_server_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <string>

namespace
{
  // One raw exchange on a new connection: what the server answers to bytes
  // no HTTP library would send.
  std::string raw_exchange(int port, const std::string &bytes)
  {
    int const fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
      return std::string();
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
      answer.append(buffer, static_cast<size_t>(n));
    close(fd);
    return answer;
  }
}

TEST(Server_Transport, json_routes_keep_their_limits_and_errors)
{
  Backup_Server_Process server(false);
  ASSERT_TRUE(server.start()) << server.last_error();
  httplib::Client http(server.url());
  httplib::Headers const key = {{"X-Access-Key", server.access_key()}};

  // Without the key: refused with the JSON error body.
  auto refused = http.Post("/q4/rpc", "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(401, refused->status);
  EXPECT_NE(std::string::npos, refused->body.find("Missing or unknown access key"));

  // A chunked JSON-RPC body is read whole.
  std::string const request = "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"vmware.query\",\"params\":{\"uuid\":\"none\"}}";
  auto chunked = http.Post(
    "/q4/rpc", key,
    [&request](size_t, httplib::DataSink &sink) {
      sink.write(request.data(), 10);
      sink.write(request.data() + 10, request.size() - 10);
      sink.done();
      return true;
    },
    "application/json");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(200, chunked->status);
  EXPECT_NE(std::string::npos, chunked->body.find("Resource not found")) << chunked->body;

  // A JSON body past 64 MiB is refused, not gathered.
  std::string const huge(64 * 1024 * 1024 + 1, ' ');
  auto too_large = http.Post("/q4/rpc", key, huge, "application/json");
  ASSERT_TRUE(too_large);
  EXPECT_EQ(413, too_large->status);

  // Malformed requests are refused (a 400, or the connection closed at once)
  // and the server goes on.
  std::string const garbage = raw_exchange(server.port(), "NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(std::string::npos, garbage.find(" 200 ")) << garbage;
  std::string const bad_length =
    raw_exchange(server.port(), "POST /q4/rpc HTTP/1.1\r\nX-Access-Key: " + server.access_key() +
                                  "\r\nContent-Length: banana\r\n\r\n{}");
  EXPECT_EQ(std::string::npos, bad_length.find(" 200 ")) << bad_length;
  auto after = http.Get("/q4/r/v2/resources", key);
  ASSERT_TRUE(after);
  EXPECT_EQ(200, after->status);
}
