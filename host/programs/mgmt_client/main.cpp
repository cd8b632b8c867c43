// Sends one management request through the backup server to the agent of a
// host and prints the agent's answer as indented JSON, so that a person can
// browse an inventory by hand.
//
//   kestrum-mgmt -s <backup server URL> -a <agent host uuid> [-m <method>]
//                [-K <access key file>] [-t <seconds>] '<params as JSON>'
//
// The access key is read from the file given with -K, else from the
// environment variable KESTRUM_ACCESS_KEY; never from the command line,
// where every user of the machine could read it. The method defaults to
// "vmware.list". Exit code 0 with the result on standard output; 1 with
// "error <code>: <message>" on standard error when the agent or the server
// answered with an error or nothing came back; 2 for a usage error.

#include "http/uri.h"
#include "json_rpc/json_rpc_forward.h"
#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_writer.h"
#include "runtime/secret_file.h"

#include <ace/Get_Opt.h>
#include <ace/Log_Msg.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace
{
  enum Exit_Code
  {
    EXIT_ANSWERED = 0,
    EXIT_FAILED = 1,
    EXIT_USAGE = 2
  };

  struct Options
  {
    std::string server_url;
    std::string agent;
    std::string method = "vmware.list";
    std::string key_file;
    unsigned int timeout_seconds = 120;
    std::string params;
  };

  int usage(const char *program)
  {
    std::fprintf(stderr,
                 "Usage: %s -s <backup server URL> -a <agent host uuid> [-m <method>] [-K <access key file>]\n"
                 "       [-t <seconds>] '<params as JSON>'\n"
                 "The access key comes from the file of -K or from KESTRUM_ACCESS_KEY.\n",
                 program);
    return EXIT_USAGE;
  }

  bool parse_options(int argc, char *argv[], Options &options)
  {
    ACE_Get_Opt get_opt(argc, argv, ACE_TEXT("s:a:m:K:t:"), 1, 0, ACE_Get_Opt::REQUIRE_ORDER);
    for (int c; (c = get_opt()) != -1;)
    {
      switch (c)
      {
      case 's': options.server_url = get_opt.opt_arg(); break;
      case 'a': options.agent = get_opt.opt_arg(); break;
      case 'm': options.method = get_opt.opt_arg(); break;
      case 'K': options.key_file = get_opt.opt_arg(); break;
      case 't':
      {
        char *end = nullptr;
        unsigned long const seconds = std::strtoul(get_opt.opt_arg(), &end, 10);
        if (end == get_opt.opt_arg() || *end != '\0' || seconds == 0 || seconds > 86400)
          return false;
        options.timeout_seconds = static_cast<unsigned int>(seconds);
        break;
      }
      default: return false;
      }
    }
    if (get_opt.opt_ind() != argc - 1)
      return false;
    options.params = argv[get_opt.opt_ind()];
    return !options.server_url.empty() && !options.agent.empty() && !options.method.empty();
  }

  bool read_access_key(const Options &options, std::string &key)
  {
    if (!options.key_file.empty())
    {
      std::string text, error;
      if (!read_secret_file(options.key_file, text, error))
      {
        std::fprintf(stderr, "cannot read the access key from %s\n", error.c_str());
        return false;
      }
      key = text.substr(0, text.find('\n'));
    }
    else if (const char *env = std::getenv("KESTRUM_ACCESS_KEY"))
      key = env;
    while (!key.empty() && (key.back() == '\r' || key.back() == ' '))
      key.pop_back();
    if (key.empty())
      std::fprintf(stderr, "no access key: give -K <file> or set KESTRUM_ACCESS_KEY\n");
    return !key.empty();
  }
}

int main(int argc, char *argv[])
{
  // The client's own log lines would mix with the answer: only failures go
  // to standard error, as text of this program.
  ACE_LOG_MSG->priority_mask(0, ACE_Log_Msg::PROCESS);
  Options options;
  if (!parse_options(argc, argv, options))
    return usage(argv[0]);

  URI server;
  if (!URI_Parser::parse(options.server_url, server) || (server.scheme() != "http" && server.scheme() != "https"))
  {
    std::fprintf(stderr, "not a backup server URL: %s\n", options.server_url.c_str());
    return EXIT_USAGE;
  }
  json_spirit::Value params;
  if (!json_spirit::read(options.params, params) ||
      (params.type() != json_spirit::obj_type && params.type() != json_spirit::array_type))
  {
    std::fprintf(stderr, "the params are not a JSON object or array: %s\n", options.params.c_str());
    return EXIT_USAGE;
  }
  JSON_RPC_Forward_Endpoint endpoint;
  endpoint.host = server.host();
  endpoint.port = server.port();
  endpoint.ssl = server.ssl();
  endpoint.channel_id = options.agent;
  if (!read_access_key(options, endpoint.access_key))
    return EXIT_USAGE;

  json_spirit::Value result;
  JSON_RPC_Forward_Error error;
  if (!json_rpc_forward_to(endpoint, options.method, params, result, -1, &error, options.timeout_seconds))
  {
    if (error.code == 0 && error.message.empty())
      error.message = "no answer";
    std::fprintf(stderr, "error %d: %s\n", error.code, error.message.c_str());
    return EXIT_FAILED;
  }
  std::printf("%s\n", json_spirit::write_string(result, true).c_str());
  return EXIT_ANSWERED;
}
