/*
 * Brings a service from its configuration entry to an initialised handler, and takes it down
 * again. load opens the library, calls its factory, runs init, and stores the handler as its last
 * step, so after a failed first load unload finds nothing to do.
 */
#include "services/loaded_service.h"

#include "json_rpc/json_rpc_handler.h"

#include <ace/Log_Msg.h>

#include <dlfcn.h>

#include <vector>

Loaded_Service::~Loaded_Service()
{
  unload();
}

void *Loaded_Service::open_library(const std::string &library)
{
  void *handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr)
    return handle;
  // Read before the second dlopen, whose failure would replace it; the log names the error of the
  // configured spelling.
  std::string const first_error = ::dlerror();
  // ACE's form may leave out the suffix.
  bool const has_suffix = library.size() > 3 && library.compare(library.size() - 3, 3, ".so") == 0;
  if (!has_suffix)
  {
    handle = ::dlopen((library + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr)
      return handle;
  }
  ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open service library %C: %C\n"), library.c_str(), first_error.c_str()));
  return nullptr;
}

bool Loaded_Service::load(const Service_Entry &entry)
{
  name_ = entry.name;
  void *library = open_library(entry.library);
  if (library == nullptr)
    return false;
  Factory factory = reinterpret_cast<Factory>(::dlsym(library, entry.factory.c_str()));
  if (factory == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to find factory %C in %C.\n"), entry.factory.c_str(),
               entry.library.c_str()));
    return false;
  }
  ACE_Service_Object_Exterminator gobbler = nullptr;
  JSON_RPC_Handler *handler = factory(&gobbler);
  if (handler == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to make service %C: %m.\n"), entry.name.c_str()));
    return false;
  }
  // init takes writable strings, so it gets a copy and the entry stays unchanged. The pointers in
  // argv end with this call; the closing null is not counted in argc.
  std::vector<std::string> arguments = entry.arguments;
  std::vector<char *> argv;
  for (std::string &argument : arguments)
    argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  if (handler->init(static_cast<int>(arguments.size()), argv.data()) != 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to init service %C.\n"), entry.name.c_str()));
    // An object whose init failed is destroyed without fini.
    if (gobbler != nullptr)
      gobbler(handler);
    return false;
  }
  handler_ = handler;
  gobbler_ = gobbler;
  return true;
}

void Loaded_Service::unload()
{
  // Lets the destructor follow an explicit unload without a second fini.
  if (handler_ == nullptr)
    return;
  handler_->fini();
  // Without a destroyer the object is left alone: the factory's library
  // owns the way it was made.
  if (gobbler_ != nullptr)
    gobbler_(handler_);
  handler_ = nullptr;
  gobbler_ = nullptr;
}
