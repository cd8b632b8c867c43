/*
 * Turns the command line into the fields of Agent_Options, stopping at the first bad option;
 * fields without an option keep their defaults.
 */
#include "agent_options.h"

#include <ace/Get_Opt.h>
#include <ace/Log_Msg.h>

#include <cstdlib>

namespace
{
  bool parse_count(const char *text, int low, int high, int &value)
  {
    char *end = nullptr;
    long const number = std::strtol(text, &end, 10);
    // Refuses text without digits and text with a tail, such as "8x". A number too big for long
    // comes back as the largest or smallest long, which the range test refuses; value is then left
    // as it was.
    if (end == text || *end != '\0' || number < low || number > high)
      return false;
    value = static_cast<int>(number);
    return true;
  }
}

bool Agent_Options::parse(int argc, char *argv[])
{
  ACE_Get_Opt get_opt(argc, argv, ACE_TEXT("f:s:c:w:p:n:j:o:"));
  // The long names return the short letters, so both spellings share one case below.
  get_opt.long_option(ACE_TEXT("run-job"), 'j', ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("action-options"), 'o', ACE_Get_Opt::ARG_REQUIRED);
  bool ok = true;
  for (int c; ok && (c = get_opt()) != -1;)
  {
    switch (c)
    {
    case 'f':
      conf_path = get_opt.opt_arg();
      break;
    case 's':
      server_url = get_opt.opt_arg();
      break;
    case 'c':
      ca_file = get_opt.opt_arg();
      break;
    case 'w':
      ok = parse_count(get_opt.opt_arg(), 1, 64, workers);
      break;
    case 'p':
      ok = parse_count(get_opt.opt_arg(), 1, 60, poll_seconds);
      break;
    case 'n':
      name = get_opt.opt_arg();
      break;
    case 'j':
      job_path = get_opt.opt_arg();
      break;
    case 'o':
      action_options_path = get_opt.opt_arg();
      break;
    default:
      ok = false;
    }
  }
  // Only the configuration and the server URL are mandatory; fields set before a failure keep
  // their new values.
  if (ok && !conf_path.empty() && !server_url.empty())
    return true;
  ACE_ERROR((LM_ERROR, ACE_TEXT("Usage: %C -f <svc.conf> -s <backup server URL> [-c <CA file>] [-w <workers 1-64>]"
                                " [-p <poll seconds 1-60>] [-n <name>] [--run-job <definition> [--action-options <file>]]\n"),
             argc > 0 ? argv[0] : "kestrum-agent"));
  return false;
}
