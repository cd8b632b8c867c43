// The agent host: loads the module's services from its service
// configuration and serves, through its channel at the backup server, the
// JSON-RPC requests sent to this host (the management interface's, and the
// servants' "vmware.mount.datastore").
//
//   kestrum-agent -f <svc.conf> -s <backup server URL> [-c <CA file>] [-w <workers>]
//                 [-p <poll seconds>] [-n <name>] [--run-job <definition.json>
//                 [--action-options <options.json>]]
//
// With --run-job it runs that job definition through the module's job
// creator and parser creators (services of type "Job_Creator" and
// "Object_Creator_T<YAJL_Handler>"), showing each machine's progress, while
// it serves its channel as ever (the job's servants send their requests
// for this host through it); it exits with the job's result: 0 when the job
// succeeded, 1 when it failed or was cancelled (a stop signal cancels it), 6
// for a definition that cannot be read, 7 when no job is made of it.
//
// This host's uuid (the channel's name) and access key come from its
// "host.conf" (Host_Manager). The process-wide clients to the backup server
// (Global_JSON_RPC_Channel, Upstream_JSON_RESTful_Client) are opened before
// the services load, so their init may already use them. SIGTERM or SIGINT
// stops it: requests being served are finished, the tasks they started end
// (bounded), then the services unload.
// Prints "agent ready" once the server keeps its channel.

#include "agent_channel.h"
#include "agent_factories.h"
#include "agent_job_runner.h"
#include "agent_options.h"
#include "agent_services.h"

#include "http/upstream_json_restful_client.h"
#include "identity/host_manager.h"
#include "identity/websocket_options.h"
#include "json_rpc/global_json_rpc_channel.h"
#include "runtime/core_dumps.h"
#include "runtime/leak_check.h"
#include "runtime/stop_signals.h"
#include "task_manager/task_manager.h"

#include <ace/Log_Msg.h>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <new>

namespace
{
  // Seconds the requests being served get to finish at a stop.
  const int STOP_WAIT_SECONDS = 30;
  // Seconds the tasks that requests started (an unmount, say) get to end.
  const int TASK_STOP_WAIT_SECONDS = 300;

  // The channel's idle polls may still use it when the process ends: it is
  // kept here, where the leak check sees it held, and never released.
  JSON_RPC_Channel_Ptr *kept_channel = nullptr;

  enum Exit_Code
  {
    EXIT_STOPPED = 0,
    EXIT_USAGE = 2,
    EXIT_NO_IDENTITY = 3,
    EXIT_NO_SERVER = 4,
    EXIT_NO_SERVICE = 5
  };

  bool open_server_clients(const Agent_Options &options, const std::string &access_key)
  {
    return Global_JSON_RPC_Channel::instance() != nullptr &&
           Global_JSON_RPC_Channel::instance()->open(options.server_url, access_key, options.ca_file) &&
           Upstream_JSON_RESTful_Client::instance() != nullptr &&
           Upstream_JSON_RESTful_Client::instance()->open(options.server_url, access_key, options.ca_file);
  }

  int run(const Agent_Options &options)
  {
    Host_Manager *host = Host_Manager::instance();
    if (host == nullptr || host->uuid().empty() || host->access_key().empty())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read this host's uuid and access key from host.conf.\n")));
      return EXIT_NO_IDENTITY;
    }
    if (!open_server_clients(options, host->access_key()))
      return EXIT_NO_SERVER;
    // Jobs hand the server's address to their servants.
    if (!WebSocket_Options::instance()->set_url(options.server_url))
      return EXIT_NO_SERVER;
    Agent_Channel *agent_channel = new Agent_Channel(host->uuid(), host->access_key(), options.poll_seconds);
    JSON_RPC_Channel_Ptr channel(agent_channel);
    if (!agent_channel->open(options.server_url, options.ca_file))
      return EXIT_NO_SERVER;
    Agent_Services services;
    if (!services.load(options.conf_path))
      return EXIT_NO_SERVICE;
    Agent_Factories factories;
    if (!factories.load(options.conf_path))
      return EXIT_NO_SERVICE;
    if (!agent_channel->start(JSON_RPC_Channel_Weak_Ptr(channel),
                              [&services](const JSON_RPC_Channel_Weak_Ptr &from, const JSON_RPC_Object_var &request) {
                                services.dispatch(from, request);
                              },
                              options.workers))
      return EXIT_NO_SERVER;
    sigset_t const signals = stop_signals();
    int code = EXIT_STOPPED;
    if (!options.job_path.empty())
    {
      // Progress lines are redrawn in place on a terminal: debug and
      // information lines on the same terminal would break them up.
      if (::isatty(STDOUT_FILENO) != 0 && ::isatty(STDERR_FILENO) != 0)
        ACE_LOG_MSG->priority_mask(LM_WARNING | LM_ERROR | LM_CRITICAL | LM_ALERT | LM_EMERGENCY,
                                   ACE_Log_Msg::PROCESS);
      code = Agent_Job_Runner(factories).run(options.job_path, options.action_options_path, signals);
    }
    else
    {
      std::printf("agent ready\n");
      std::fflush(stdout);
      int signal = 0;
      sigwait(&signals, &signal);
      ACE_DEBUG((LM_INFO, ACE_TEXT("Agent stopping on signal %d.\n"), signal));
    }
    agent_channel->stop(STOP_WAIT_SECONDS);
    // A task runs on after the answer to the request that started it; it
    // ends before the services whose code it runs are unloaded.
    if (!Task_Manager::instance()->stop(std::chrono::seconds(TASK_STOP_WAIT_SECONDS)))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Agent stopping with tasks still running after %d seconds.\n"),
                 TASK_STOP_WAIT_SECONDS));
      kept_channel = new (std::nothrow) JSON_RPC_Channel_Ptr(channel);
      return code;
    }
    Task_Manager::close_instance();
    factories.unload();
    services.unload();
    // Idle polls still use the channel until the process ends.
    kept_channel = new (std::nothrow) JSON_RPC_Channel_Ptr(channel);
    return code;
  }
}

int main(int argc, char *argv[])
{
  // Its servants' and its own requests carry deciphered passwords.
  disable_core_dumps();
  Agent_Options options;
  if (!options.parse(argc, argv))
    return EXIT_USAGE;
  ::prctl(PR_SET_NAME, options.name.substr(0, 15).c_str(), 0, 0, 0);
  ACE_LOG_MSG->open(options.name.c_str(), ACE_Log_Msg::STDERR);
  std::signal(SIGPIPE, SIG_IGN);
  // The signals that stop the agent are taken by sigwait on the main
  // thread, so they are blocked before any other thread starts.
  sigset_t const signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int const code = run(options);
  // Polls still waiting at the server are not waited for.
  std::fflush(nullptr);
  check_leaks_before_exit();
  ::_exit(code);
}
