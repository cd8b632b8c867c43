// The agent host: loads the module's services from its service
// configuration and serves, through its channel at the backup server, the
// JSON-RPC requests sent to this host (the management interface's, and the
// servants' "vmware.mount.datastore").
//
//   kestrum-agent -f <svc.conf> -s <backup server URL> [-c <CA file>] [-w <workers>]
//                 [-p <poll seconds>] [-n <name>]
//
// This host's uuid (the channel's name) and access key come from its
// "host.conf" (Host_Manager). The process-wide clients to the backup server
// (Global_JSON_RPC_Channel, Upstream_JSON_RESTful_Client) are opened before
// the services load, so their init may already use them. SIGTERM or SIGINT
// stops it: requests being served are finished, then the services unload.
// Prints "agent ready" once the server keeps its channel.

#include "agent_channel.h"
#include "agent_options.h"
#include "agent_services.h"

#include "http/upstream_json_restful_client.h"
#include "identity/host_manager.h"
#include "json_rpc/global_json_rpc_channel.h"

#include <ace/Log_Msg.h>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <new>

namespace
{
  // Seconds the requests being served get to finish at a stop.
  const int STOP_WAIT_SECONDS = 30;

  enum Exit_Code
  {
    EXIT_STOPPED = 0,
    EXIT_USAGE = 2,
    EXIT_NO_IDENTITY = 3,
    EXIT_NO_SERVER = 4,
    EXIT_NO_SERVICE = 5
  };

  // The signals that stop the agent are taken by sigwait on the main
  // thread, so they are blocked before any other thread starts.
  sigset_t stop_signals()
  {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
  }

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
    Agent_Channel *agent_channel = new Agent_Channel(host->uuid(), host->access_key(), options.poll_seconds);
    JSON_RPC_Channel_Ptr channel(agent_channel);
    if (!agent_channel->open(options.server_url, options.ca_file))
      return EXIT_NO_SERVER;
    Agent_Services services;
    if (!services.load(options.conf_path))
      return EXIT_NO_SERVICE;
    if (!agent_channel->start(JSON_RPC_Channel_Weak_Ptr(channel),
                              [&services](const JSON_RPC_Channel_Weak_Ptr &from, const JSON_RPC_Object_var &request) {
                                services.dispatch(from, request);
                              },
                              options.workers))
      return EXIT_NO_SERVER;
    std::printf("agent ready\n");
    std::fflush(stdout);

    sigset_t const signals = stop_signals();
    int signal = 0;
    sigwait(&signals, &signal);
    ACE_DEBUG((LM_INFO, ACE_TEXT("Agent stopping on signal %d.\n"), signal));
    agent_channel->stop(STOP_WAIT_SECONDS);
    services.unload();
    // Idle polls still use the channel until the process ends.
    new (std::nothrow) JSON_RPC_Channel_Ptr(channel);
    return EXIT_STOPPED;
  }
}

int main(int argc, char *argv[])
{
  Agent_Options options;
  if (!options.parse(argc, argv))
    return EXIT_USAGE;
  ::prctl(PR_SET_NAME, options.name.substr(0, 15).c_str(), 0, 0, 0);
  ACE_LOG_MSG->open(options.name.c_str(), ACE_Log_Msg::STDERR);
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t const signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int const code = run(options);
  // Polls still waiting at the server are not waited for.
  std::fflush(nullptr);
  ::_exit(code);
}
