/*
 * Opens the service modules named in the configuration, makes their creator objects through
 * exported factory functions, and hands those objects out by kind or by the end of their name.
 * load picks the entries, load_one makes and initialises one object and records it in loaded_,
 * which the two getters search and unload empties. The pointers given out stay owned here and must
 * not be used after unload, so this object has to outlive its users.
 */
#include "agent_factories.h"

#include <ace/Log_Msg.h>

#include <dlfcn.h>

#include <vector>

namespace
{
  const char JOB_CREATOR_TYPE[] = "Job_Creator";
  const char PARSER_CREATOR_TYPE[] = "Object_Creator_T<YAJL_Handler>";

  void *open_library(const std::string &library)
  {
    // RTLD_NOW makes an unresolved symbol fail here and not at some later call. A name such as
    // "libjob" is tried as it stands, then as "libjob.so"; the error logged is that of the last
    // try.
    void *handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    bool const has_suffix = library.size() > 3 && library.compare(library.size() - 3, 3, ".so") == 0;
    if (handle == nullptr && !has_suffix)
      handle = ::dlopen((library + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open service library %C: %C\n"), library.c_str(), ::dlerror()));
    return handle;
  }

  template <class T>
  int init_object(T *object, const Service_Entry &entry)
  {
    // init takes writable char pointers, so it gets a copy of the strings. The copy ends with this
    // function: init must not keep the pointers. argv[0] is the first configured argument, and the
    // closing null is not counted.
    std::vector<std::string> arguments = entry.arguments;
    std::vector<char *> argv;
    for (std::string &argument : arguments)
      argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    return object->init(static_cast<int>(arguments.size()), argv.data());
  }
}

Agent_Factories::~Agent_Factories()
{
  unload();
}

bool Agent_Factories::load(const std::string &conf_path)
{
  std::vector<Service_Entry> entries;
  if (!read_service_config(conf_path, entries))
    return false;
  for (const Service_Entry &entry : entries)
  {
    if (!entry.active || (entry.type != JOB_CREATOR_TYPE && entry.type != PARSER_CREATOR_TYPE))
      continue;
    if (loaded_.count(entry.name) != 0 || !load_one(entry))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to load %C line %d: service '%C'.\n"), conf_path.c_str(), entry.line,
                 entry.name.c_str()));
      unload();
      return false;
    }
  }
  return true;
}

bool Agent_Factories::load_one(const Service_Entry &entry)
{
  void *library = open_library(entry.library);
  if (library == nullptr)
    return false;
  void *symbol = ::dlsym(library, entry.factory.c_str());
  if (symbol == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to find factory %C in %C.\n"), entry.factory.c_str(),
               entry.library.c_str()));
    return false;
  }
  // The factory fills in gobbler through the pointer it is given; job_creator records which type
  // the void pointer must be cast back to.
  Loaded loaded;
  loaded.job_creator = entry.type == JOB_CREATOR_TYPE;
  int initialised = -1;
  if (loaded.job_creator)
  {
    typedef Job_Creator *(*Factory)(ACE_Service_Object_Exterminator *);
    Job_Creator *creator = reinterpret_cast<Factory>(symbol)(&loaded.gobbler);
    loaded.object = creator;
    if (creator != nullptr)
      initialised = init_object(creator, entry);
  }
  else
  {
    typedef Parser_Creator *(*Factory)(ACE_Service_Object_Exterminator *);
    Parser_Creator *creator = reinterpret_cast<Factory>(symbol)(&loaded.gobbler);
    loaded.object = creator;
    if (creator != nullptr)
      initialised = init_object(creator, entry);
  }
  if (loaded.object == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to make service %C: %m.\n"), entry.name.c_str()));
    return false;
  }
  if (initialised != 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to init service %C.\n"), entry.name.c_str()));
    // The object never came up, so it is destroyed without fini.
    if (loaded.gobbler != nullptr)
      loaded.gobbler(loaded.object);
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Loaded service %C from %C.\n"), entry.name.c_str(), entry.library.c_str()));
  // Recorded only after init succeeded, so unload calls fini on initialised objects alone.
  loaded_[entry.name] = loaded;
  return true;
}

void Agent_Factories::unload()
{
  for (auto &service : loaded_)
  {
    Loaded &loaded = service.second;
    if (loaded.job_creator)
      static_cast<Job_Creator *>(loaded.object)->fini();
    else
      static_cast<Parser_Creator *>(loaded.object)->fini();
    // Without a destroyer the object is left to its library.
    if (loaded.gobbler != nullptr)
      loaded.gobbler(loaded.object);
  }
  loaded_.clear();
}

// The map is sorted by service name: of two job creators the one whose name sorts first is
// returned, whatever their order in the file.
Job_Creator *Agent_Factories::job_creator() const
{
  for (const auto &service : loaded_)
    if (service.second.job_creator)
      return static_cast<Job_Creator *>(service.second.object);
  return nullptr;
}

Agent_Factories::Parser_Creator *Agent_Factories::parser_creator(const std::string &suffix) const
{
  for (const auto &service : loaded_)
  {
    const std::string &name = service.first;
    // The size test comes first because the subtraction would wrap around for a name shorter than
    // suffix.
    if (!service.second.job_creator && name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return static_cast<Parser_Creator *>(service.second.object);
  }
  return nullptr;
}
