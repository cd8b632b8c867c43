#ifndef TESTS_SUPPORT_SERVANT_HOST_RUN_H
#define TESTS_SUPPORT_SERVANT_HOST_RUN_H

// One servant as the product starts it: the servant host program with a
// service configuration, one JSON-RPC request line on its channel (one end
// of a socket pair, as its standard input and output), the answer line back.
// The child inherits this process's environment.

#include <cstdint>
#include <string>
#include <vector>

struct Servant_Host_Run
{
  bool started = false;
  std::string answer;        // what the servant wrote, up to the channel's end
  int exit_status = -1;      // -1 when it did not exit normally
  uint64_t peak_rss_kib = 0; // the child's own peak resident memory (VmHWM)
};

// environment: "NAME=value" entries that the child gets in place of, or
// beside, what it inherits (a knob file of its own, say). log_path, when
// given, receives the child's standard error (its log lines).
Servant_Host_Run run_servant_host(const std::string &program, const std::string &conf, const std::string &request,
                                  const std::vector<std::string> &environment = {},
                                  const std::string &log_path = std::string());

#endif
