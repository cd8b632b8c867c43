#ifndef UTILS_AGENT_BACKUPD_INFO_H
#define UTILS_AGENT_BACKUPD_INFO_H

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <string>

// The backup server's JSON-RPC endpoint as a servant sees it, read from its
// request: requests to the agent (channel_id, the agent host's uuid) go
// through it.
struct Backupd_Info
{
  std::string host;
  uint16_t port = 50305;
  bool ssl = false;
  std::string access_key;
  std::string channel_id;

  // Reads "backupd_host", "backupd_port", "backupd_ssl", "access_key" and
  // "host_uuid" (into channel_id). A key that is missing, of another kind or
  // (the port) out of range keeps the member's value; never throws.
  void load(const json_spirit::Object &obj);
};

#endif
