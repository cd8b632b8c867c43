/*
 * Builds the JSON object that describes a VM restore job, from identifiers the caller passes and a
 * fixed set of options.
 */
#include "vm_restore_definition.h"

#include "runtime/uuid_string.h"

using json_spirit::Array;
using json_spirit::Object;

Object vm_restore_definition(const std::string &credentials, const std::string &resource_uuid,
                             const std::string &pool_uuid, const std::string &set_uuid, const std::string &vm_name)
{
  // The credentials value goes in twice, as host_id and as the uuid of the target, so the two
  // agree by construction. The uid comes from uuid_string() and not from the caller. The entries
  // array holds a single object, so restoring several sets takes one definition for each.
  return Object{{"uid", uuid_string()},
                {"type", 2},
                {"subtype", 24},
                {"name", "vm restore"},
                {"host_id", credentials},
                {"target", Object{{"uuid", credentials}, {"name", "restore target"}}},
                {"options", Object{{"vddk", "8.0"},
                                   {"transport_mode", "nbd"},
                                   {"channels", 1},
                                   {"original_restore", true},
                                   {"duplicate_vm", "timestamp"},
                                   {"restore_nics", false}}},
                {"source", Object{{"id", resource_uuid},
                                  {"name", "simulated vCenter"},
                                  {"pool_uuid", pool_uuid},
                                  {"entries", Array{Object{{"catalog_uuid", set_uuid}, {"target_vm_name", vm_name}}}}}}};
}
