#ifndef AGENT_AGENT_SERVICES_H
#define AGENT_AGENT_SERVICES_H

#include "json_rpc/json_rpc_channel.h"
#include "json_rpc/json_rpc_object.h"
#include "services/loaded_service.h"

#include <map>
#include <memory>
#include <string>

// The services of the agent's configuration, loaded once at start-up and
// bound to the JSON-RPC methods their names give; each request goes to the
// handler of its method, on the thread that took it.
class Agent_Services
{
public:
  Agent_Services() = default;
  ~Agent_Services();
  Agent_Services(const Agent_Services &) = delete;
  Agent_Services &operator=(const Agent_Services &) = delete;

  // Loads every active service of the file; false, with a log line, when
  // the file cannot be read or any service fails to load (those loaded are
  // unloaded again).
  bool load(const std::string &conf_path);
  // Runs each service's fini and destroyer.
  void unload();

  // Hands a request to the handler of its method; a method without one is
  // answered -32601 "Method not found".
  void dispatch(const JSON_RPC_Channel_Weak_Ptr &channel, const JSON_RPC_Object_var &request) const;

private:
  std::map<std::string, std::unique_ptr<Loaded_Service>> services_;
};

#endif
