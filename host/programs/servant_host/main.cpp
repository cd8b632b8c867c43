// The servant host: serves one JSON-RPC request for the job that started it.
//
//   servant_host -f <svc.conf> [-n <name>]
//
// The request comes as one line on standard input and the answer goes back
// as one line on standard output (both ends of the caller's channel). Both
// are moved to a private descriptor at once, so that nothing a service
// prints can mix with the answer; the service's own standard output goes to
// standard error, where its log lines go.

#include "json_rpc/json_rpc_handler.h"
#include "json_rpc/json_rpc_object.h"
#include "json_rpc/json_rpc_request.h"
#include "services/loaded_service.h"
#include "pipe_channel.h"
#include "priority_log_backend.h"
#include "services/service_config.h"
#include "runtime/core_dumps.h"
#include "servant/servant_caller_watch.h"

#include <ace/Get_Opt.h>
#include <ace/Log_Msg.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace
{
  const size_t MAX_REQUEST_LENGTH = 64 * 1024 * 1024;

  enum Exit_Code
  {
    EXIT_SERVED = 0,
    EXIT_USAGE = 2,
    EXIT_NO_CHANNEL = 3,
    EXIT_NO_REQUEST = 4,
    EXIT_BAD_REQUEST = 5,
    EXIT_NO_SERVICE = 6
  };

  struct Options
  {
    std::string conf_path;
    std::string name = "servant";
  };

  bool parse_options(int argc, char *argv[], Options &options)
  {
    ACE_Get_Opt get_opt(argc, argv, ACE_TEXT("f:n:"));
    for (int c; (c = get_opt()) != -1;)
    {
      switch (c)
      {
      case 'f':
        options.conf_path = get_opt.opt_arg();
        break;
      case 'n':
        options.name = get_opt.opt_arg();
        break;
      default:
        return false;
      }
    }
    return !options.conf_path.empty();
  }

  // The channel on a descriptor of its own, closed on exec so that programs
  // the service runs cannot hold it open; standard input then reads nothing
  // and standard output writes to standard error.
  int take_channel()
  {
    int const channel = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (channel < 0)
      return -1;
    int const null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0)
    {
      ::dup2(null_fd, STDIN_FILENO);
      ::close(null_fd);
    }
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    return channel;
  }

  // One line from the channel, without its newline; false at end of input
  // before a whole line, on a read error, or past the length limit.
  bool read_line(int fd, std::string &line)
  {
    char chunk[16384];
    std::string buffer;
    for (;;)
    {
      size_t const end = buffer.find('\n');
      if (end != std::string::npos)
      {
        line = buffer.substr(0, end);
        return true;
      }
      if (buffer.size() > MAX_REQUEST_LENGTH)
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read request: longer than %B bytes.\n"), MAX_REQUEST_LENGTH));
        return false;
      }
      ssize_t const n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read request: %m.\n")));
        return false;
      }
      if (n == 0)
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read request: the channel closed first.\n")));
        return false;
      }
      buffer.append(chunk, n);
    }
  }

  void ignore_signal(int) {}

  // A caller that died leaves the log pipe without a reader: the next log
  // line must fail, not end the servant before it cleaned up. A handler
  // rather than SIG_IGN: programs the service runs get the default again.
  void survive_a_closed_log_pipe()
  {
    struct sigaction action = {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
  }

  const Service_Entry *find_service(const std::vector<Service_Entry> &entries, const std::string &method)
  {
    for (const Service_Entry &entry : entries)
      if (entry.active && entry.name == method)
        return &entry;
    return nullptr;
  }

  int serve(const Options &options, int fd)
  {
    JSON_RPC_Channel_Ptr channel(new Pipe_Channel(fd));
    Pipe_Channel *pipe = static_cast<Pipe_Channel *>(channel.get());
    std::string line;
    if (!read_line(fd, line))
      return EXIT_NO_REQUEST;
    std::string error;
    JSON_RPC_Object_var object(JSON_RPC_Object::read(line, error));
    if (object.null())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read request: %C.\n"), error.c_str()));
      channel->send_error(-32700, json_spirit::Value(), "Parse error");
      return EXIT_BAD_REQUEST;
    }
    if (object->type() != JSON_RPC_Object::TYPE_REQUEST)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read request: not a request.\n")));
      channel->send_error(-32600, object->id(), "Invalid Request");
      return EXIT_BAD_REQUEST;
    }
    const std::string &method = static_cast<JSON_RPC_Request *>(object.get())->method();
    std::vector<Service_Entry> entries;
    if (!read_service_config(options.conf_path, entries))
    {
      channel->send_error(-32603, object->id(), "Failed to read service configuration");
      return EXIT_NO_SERVICE;
    }
    const Service_Entry *entry = find_service(entries, method);
    if (entry == nullptr)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to find service for method '%C'.\n"), method.c_str()));
      channel->send_error(-32601, object->id(), "Method not found");
      return EXIT_NO_SERVICE;
    }
    Loaded_Service service;
    if (!service.load(*entry))
    {
      channel->send_error(-32603, object->id(), "Failed to load service");
      return EXIT_NO_SERVICE;
    }
    service.handler()->handle(JSON_RPC_Channel_Weak_Ptr(channel), object);
    service.unload();
    if (pipe->sent() == 0)
      ACE_ERROR((LM_ERROR, ACE_TEXT("Service %C sent no answer.\n"), entry->name.c_str()));
    return EXIT_SERVED;
  }
}

int main(int argc, char *argv[])
{
  // A servant deciphers the endpoint's password.
  disable_core_dumps();
  Options options;
  if (!parse_options(argc, argv, options))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Usage: %C -f <svc.conf> [-n <name>]\n"), argv[0]));
    return EXIT_USAGE;
  }
  ::prctl(PR_SET_NAME, options.name.substr(0, 15).c_str(), 0, 0, 0);
  survive_a_closed_log_pipe();
  // Each line leads with its priority, which the caller reads back.
  static Priority_Log_Backend backend;
  ACE_Log_Msg::msg_backend(&backend);
  ACE_LOG_MSG->open(options.name.c_str(), ACE_Log_Msg::CUSTOM);
  int const fd = take_channel();
  if (fd < 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to take the servant channel: %m.\n")));
    return EXIT_NO_CHANNEL;
  }
  // A service sees its caller's end as a cancellation of its work.
  Servant_Caller_Watch watch;
  watch.start(fd);
  int const code = serve(options, fd);
  watch.stop();
  ::close(fd);
  return code;
}
