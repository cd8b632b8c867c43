#ifndef SERVICES_LOADED_SERVICE_H
#define SERVICES_LOADED_SERVICE_H

#include "services/service_config.h"

#include <ace/Global_Macros.h>

class JSON_RPC_Handler;

// One service made from its library: the library is opened, the exported
// factory makes the handler and leaves its destroyer in the exterminator
// slot, and init gets the configured arguments. unload runs fini and the
// destroyer. The library stays loaded until the process ends: what it
// registered for exit (ACE singletons, thread keys) must find its code.
class Loaded_Service
{
public:
  typedef JSON_RPC_Handler *(*Factory)(ACE_Service_Object_Exterminator *gobbler);

  Loaded_Service() = default;
  ~Loaded_Service();
  Loaded_Service(const Loaded_Service &) = delete;
  Loaded_Service &operator=(const Loaded_Service &) = delete;

  // False, with a log line, when the library, the factory, the object or its
  // init fails.
  bool load(const Service_Entry &entry);
  void unload();

  const std::string &name() const { return name_; }
  JSON_RPC_Handler *handler() const { return handler_; }

private:
  void *open_library(const std::string &library);

  std::string name_;
  JSON_RPC_Handler *handler_ = nullptr;
  ACE_Service_Object_Exterminator gobbler_ = nullptr;
};

#endif
