#ifndef AGENT_AGENT_FACTORIES_H
#define AGENT_AGENT_FACTORIES_H

#include "services/service_config.h"

#include "job/job_creator.h"
#include "json_parser/yajl_handler.h"
#include "zolm/object_creator_t.h"

#include <ace/Global_Macros.h>

#include <map>
#include <string>

// The job creator and the parser creators of the agent's service
// configuration (services of type "Job_Creator" and
// "Object_Creator_T<YAJL_Handler>"), made by their modules' exported
// factories, given their init arguments, and at unload given fini and their
// destroyers.
class Agent_Factories
{
public:
  typedef Object_Creator_T<YAJL_Handler> Parser_Creator;

  Agent_Factories() = default;
  ~Agent_Factories();
  Agent_Factories(const Agent_Factories &) = delete;
  Agent_Factories &operator=(const Agent_Factories &) = delete;

  // False, with a log line, when the file cannot be read or a creator fails
  // to load (those loaded are unloaded again).
  bool load(const std::string &conf_path);
  void unload();

  // The first job creator of the configuration; null when there is none.
  Job_Creator *job_creator() const;
  // The parser creator whose service name ends with suffix (as
  // "Backup_Options_Parser_Creator"); null when there is none.
  Parser_Creator *parser_creator(const std::string &suffix) const;

private:
  struct Loaded
  {
    void *object = nullptr;
    ACE_Service_Object_Exterminator gobbler = nullptr;
    bool job_creator = false;
  };

  bool load_one(const Service_Entry &entry);

  std::map<std::string, Loaded> loaded_;
};

#endif
