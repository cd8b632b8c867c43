#ifndef TESTS_SUPPORT_VM_RESTORE_DEFINITION_H
#define TESTS_SUPPORT_VM_RESTORE_DEFINITION_H

#include "json_spirit/json_spirit_value.h"

#include <string>

// The job definition of a VM restore of one backup set to a new machine
// beside its source, called vm_name (the simulator's own datastore, nbd, one
// channel; a taken name gets a time stamp rather than replacing a machine).
json_spirit::Object vm_restore_definition(const std::string &credentials, const std::string &resource_uuid,
                                          const std::string &pool_uuid, const std::string &set_uuid,
                                          const std::string &vm_name);

#endif
