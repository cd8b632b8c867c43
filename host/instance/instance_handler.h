#ifndef INSTANCE_INSTANCE_HANDLER_H
#define INSTANCE_INSTANCE_HANDLER_H

#include "instance/instance.h"

#include "json_spirit/json_spirit_value.h"

#include <map>
#include <memory>
#include <string>

// A module's service that tells the host which instances it serves on this
// agent. The host makes it through the module's exported factory, calls init
// with the configured arguments, asks it for its instances and their states,
// forwards logons, and calls fini before the factory's destroyer.
class Instance_Handler
{
public:
  typedef std::map<std::string, std::shared_ptr<Instance>> Instance_Map;

  explicit Instance_Handler(const char *module_type);
  virtual ~Instance_Handler();

  virtual int init(int argc, char *argv[]);
  virtual int fini();

  // Adds or replaces the module's instances in the map, by name; 0 on
  // success.
  virtual int probe_instances(Instance_Map &instances) = 0;
  // The state text of one instance.
  virtual std::string &get_state(const char *name, std::string &state) = 0;
  // The states of all instances in the map, by name; 0 on success.
  virtual int get_states(const Instance_Map &instances, std::map<std::string, std::string> &states);
  // Checks and keeps the credentials of an instance; 0 when accepted.
  virtual int logon(const char *name, const char *user, const char *password,
                    const json_spirit::Object *options) = 0;
  virtual int logoff(const char *name);
  // Replaces the options kept for an instance; 0 on success.
  virtual int update_options(const char *name, const json_spirit::Object &options);

  const std::string &module_type() const { return module_type_; }

private:
  std::string module_type_;
};

#endif
