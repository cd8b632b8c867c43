/*
 * Gives module services their default behaviour: starting, stopping and logging off succeed
 * without doing anything, states are collected through the derived class's get_state, and option
 * updates are refused.
 */
#include "instance/instance_handler.h"

#include <ace/Log_Msg.h>

Instance_Handler::Instance_Handler(const char *module_type) : module_type_(module_type != nullptr ? module_type : "")
{
}

Instance_Handler::~Instance_Handler() = default;

int Instance_Handler::init(int, char *[])
{
  return 0;
}

int Instance_Handler::fini()
{
  return 0;
}

int Instance_Handler::get_states(const Instance_Map &instances, std::map<std::string, std::string> &states)
{
  for (const auto &entry : instances)
  {
    std::string state;
    // The returned text is copied into the map before the local string goes; entries under other
    // names stay.
    states[entry.first] = get_state(entry.first.c_str(), state);
  }
  return 0;
}

int Instance_Handler::logoff(const char *)
{
  return 0;
}

int Instance_Handler::update_options(const char *name, const json_spirit::Object &)
{
  ACE_ERROR((LM_ERROR, ACE_TEXT("Instances of module %C keep no options (instance %C).\n"), module_type_.c_str(),
             name != nullptr ? name : ""));
  return -1;
}
