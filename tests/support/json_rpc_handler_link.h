#ifndef TESTS_SUPPORT_JSON_RPC_HANDLER_LINK_H
#define TESTS_SUPPORT_JSON_RPC_HANDLER_LINK_H

// A management handler behind a real JSON-RPC channel: the test writes each
// request as one line on its end of a socket pair, a dispatcher thread reads
// it on the other end and hands it to the handler as the host does, and the
// handler's answers come back as lines. Each call checks that exactly one
// answer arrived once the handler's workers are done.

#include "json_rpc/json_rpc_object.h"
#include "json_rpc/json_rpc_request.h"
#include "json_rpc/json_rpc_response.h"
#include "json_rpc/json_rpc_thread_handler.h"
#include "json_rpc/socket_json_rpc_channel.h"
#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_writer.h"

#include <ace/Global_Macros.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

extern "C" JSON_RPC_Handler *_make_JSON_RPC_VMware_List_Handler(ACE_Service_Object_Exterminator *);
extern "C" JSON_RPC_Handler *_make_JSON_RPC_VMware_Login_Handler(ACE_Service_Object_Exterminator *);
extern "C" JSON_RPC_Handler *_make_JSON_RPC_VMware_Moid_Url_Handler(ACE_Service_Object_Exterminator *);
extern "C" JSON_RPC_Handler *_make_JSON_RPC_VMware_Extension_Handler(ACE_Service_Object_Exterminator *);

typedef JSON_RPC_Handler *(*Handler_Factory)(ACE_Service_Object_Exterminator *);

// One answer as the caller saw it.
struct Answer
{
  int replies = 0;           // answers that arrived for the request
  bool is_error = false;
  int code = 0;
  std::string message;
  json_spirit::Value result;
  json_spirit::Value id;

  std::string describe() const
  {
    return is_error ? "error " + std::to_string(code) + " " + message : json_spirit::write_string(result);
  }
};

class Handler_Link
{
public:
  // The handler made by its factory, init with the arguments given.
  explicit Handler_Link(Handler_Factory factory, std::vector<std::string> args = {})
  {
    handler_ = factory(&gobbler_);
    EXPECT_NE(nullptr, handler_);
    EXPECT_NE(nullptr, gobbler_);
    std::vector<char *> argv;
    for (std::string &arg : args)
      argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    EXPECT_EQ(0, handler_->init(static_cast<int>(args.size()), argv.data()));
    int fds[2];
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    client_fd_ = fds[0];
    server_fd_ = fds[1];
    channel_ = JSON_RPC_Channel_Ptr(new Socket_JSON_RPC_Channel(server_fd_));
    dispatcher_ = std::thread([this] { dispatch(); });
  }

  ~Handler_Link()
  {
    ::shutdown(client_fd_, SHUT_WR);
    dispatcher_.join();
    handler_->fini();
    gobbler_(handler_);
    channel_ = JSON_RPC_Channel_Ptr();
    ::close(client_fd_);
    ::close(server_fd_);
  }

  JSON_RPC_Handler &handler() { return *handler_; }

  // Sends one request line (any JSON-RPC message) and collects what comes back.
  Answer send_line(const std::string &line, bool expect_answer = true)
  {
    std::string text = line + "\n";
    ++written_;
    EXPECT_EQ(static_cast<ssize_t>(text.size()), ::write(client_fd_, text.data(), text.size()));
    Answer answer;
    std::string reply;
    if (expect_answer && read_line(reply, 300 * 1000))
    {
      ++answer.replies;
      parse(reply, answer);
    }
    // Whatever else the request made the handler send.
    wait_idle();
    std::string extra;
    while (read_line(extra, 0))
      ++answer.replies;
    return answer;
  }

  Answer call(const json_spirit::Value &params, const std::string &method = "vmware.list")
  {
    JSON_RPC_Request request(method, params, json_spirit::Value(static_cast<long long>(++next_id_)));
    return send_line(request.to_string());
  }

private:
  void wait_idle()
  {
    // The dispatcher may still be handing the line over.
    while (dispatched_.load() != written_)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (auto *threaded = dynamic_cast<JSON_RPC_Thread_Handler *>(handler_))
      threaded->wait_workers();
  }

  void dispatch()
  {
    std::string buffer;
    char chunk[65536];
    for (;;)
    {
      ssize_t n = ::read(server_fd_, chunk, sizeof chunk);
      if (n <= 0)
        return;
      buffer.append(chunk, n);
      for (size_t end; (end = buffer.find('\n')) != std::string::npos;)
      {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        std::string error;
        JSON_RPC_Object_var object(JSON_RPC_Object::read(line, error));
        EXPECT_FALSE(object.null()) << error;
        if (!object.null())
          handler_->handle(JSON_RPC_Channel_Weak_Ptr(channel_), object);
        ++dispatched_;
      }
    }
  }

  bool read_line(std::string &line, int timeout_ms)
  {
    for (;;)
    {
      size_t const end = pending_.find('\n');
      if (end != std::string::npos)
      {
        line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return true;
      }
      pollfd pfd{client_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, timeout_ms) <= 0)
        return false;
      char chunk[65536];
      ssize_t n = ::read(client_fd_, chunk, sizeof chunk);
      if (n <= 0)
        return false;
      pending_.append(chunk, n);
    }
  }

  static void parse(const std::string &line, Answer &answer)
  {
    std::string error;
    JSON_RPC_Object_var object(JSON_RPC_Object::read(line, error));
    ASSERT_FALSE(object.null()) << error << ": " << line;
    auto *response = dynamic_cast<JSON_RPC_Response *>(object.get());
    ASSERT_NE(nullptr, response) << line;
    answer.id = response->id();
    answer.is_error = response->type() == JSON_RPC_Object::TYPE_RESPONSE_ERROR;
    answer.code = response->error_code();
    answer.message = response->error_message();
    answer.result = response->result();
  }

  JSON_RPC_Handler *handler_ = nullptr;
  ACE_Service_Object_Exterminator gobbler_ = nullptr;
  int client_fd_ = -1;
  int server_fd_ = -1;
  JSON_RPC_Channel_Ptr channel_;
  std::thread dispatcher_;
  unsigned written_ = 0;
  std::atomic<unsigned> dispatched_{0};
  std::string pending_;
  long long next_id_ = 0;
};

#endif
