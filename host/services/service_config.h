#ifndef SERVICES_SERVICE_CONFIG_H
#define SERVICES_SERVICE_CONFIG_H

#include <string>
#include <vector>

// One service of a host process's service configuration (a servant's
// "svc.conf", the agent's), written as ACE writes a dynamic
// service:
//   dynamic <name> <type> * <library>:<factory>() [active|inactive] ["<arguments>"]
// The name is the JSON-RPC method the service answers; '#' starts a comment.
struct Service_Entry
{
  std::string name;
  std::string library;
  std::string factory;
  std::vector<std::string> arguments;
  bool active = true;
  int line = 0;
};

// Reads the services of the file. False, with a log line naming the file and
// line, when it cannot be read or a line is not a dynamic service.
bool read_service_config(const std::string &path, std::vector<Service_Entry> &entries);

// The same for text already read; path is only for the log lines.
bool parse_service_config(const std::string &text, const std::string &path, std::vector<Service_Entry> &entries);

#endif
