#ifndef VMWARE_INSTANCE_HANDLER_VMWARE_INSTANCE_HANDLER_H
#define VMWARE_INSTANCE_HANDLER_VMWARE_INSTANCE_HANDLER_H

#include "instance/instance_handler.h"

// The module's one instance on an agent: the agent acting as a VMware proxy.
// The vCenter and ESXi endpoints themselves are resources of the backup
// server, resolved through "vmware.query", not instances of this handler; so
// there is nothing here to log on to.
class VMware_Instance_Handler : public Instance_Handler
{
public:
  VMware_Instance_Handler();
  ~VMware_Instance_Handler() override;

  int probe_instances(Instance_Map &instances) override;
  std::string &get_state(const char *name, std::string &state) override;
  // Refused: credentials given here would be checked against nothing.
  int logon(const char *name, const char *user, const char *password,
            const json_spirit::Object *options) override;
};

#endif
