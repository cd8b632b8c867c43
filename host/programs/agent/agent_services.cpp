/*
 * Loads the configured services, keeps them by method name and passes requests to their handlers.
 * load fills services_ completely or leaves it empty. dispatch reads the map without a lock, so
 * load has to be finished before the first request and unload has to wait for the last.
 */
#include "agent_services.h"

#include "json_rpc/json_rpc_handler.h"
#include "json_rpc/json_rpc_request.h"
#include "services/service_config.h"

#include <ace/Log_Msg.h>

#include <new>
#include <vector>

Agent_Services::~Agent_Services()
{
  unload();
}

bool Agent_Services::load(const std::string &conf_path)
{
  std::vector<Service_Entry> entries;
  if (!read_service_config(conf_path, entries))
    return false;
  for (const Service_Entry &entry : entries)
  {
    if (!entry.active)
      continue;
    if (services_.count(entry.name) != 0)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to load %C line %d: method '%C' is bound twice.\n"), conf_path.c_str(),
                 entry.line, entry.name.c_str()));
      unload();
      return false;
    }
    std::unique_ptr<Loaded_Service> service(new (std::nothrow) Loaded_Service());
    if (!service || !service->load(entry))
    {
      unload();
      return false;
    }
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Loaded service %C from %C.\n"), entry.name.c_str(), entry.library.c_str()));
    // Stored only once loaded; a service that failed to load is released by its unique_ptr.
    services_[entry.name] = std::move(service);
  }
  return true;
}

void Agent_Services::unload()
{
  for (auto &service : services_)
    service.second->unload();
  services_.clear();
}

void Agent_Services::dispatch(const JSON_RPC_Channel_Weak_Ptr &channel, const JSON_RPC_Object_var &request) const
{
  // The cast is unchecked: the caller must pass requests only, not responses.
  const std::string &method = static_cast<const JSON_RPC_Request &>(*request).method();
  auto service = services_.find(method);
  if (service == services_.end())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to find service for method '%C'.\n"), method.c_str()));
    // The weak pointer is turned into a strong one for the answer; if the channel is already gone,
    // the error is only logged.
    JSON_RPC_Channel_Ptr strong(channel);
    if (strong.get() != nullptr)
      strong->send_error(-32601, request->id(), "Method not found");
    return;
  }
  service->second->handler()->handle(channel, request);
}
