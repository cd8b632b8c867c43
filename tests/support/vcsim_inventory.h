#ifndef TESTS_SUPPORT_VCSIM_INVENTORY_H
#define TESTS_SUPPORT_VCSIM_INVENTORY_H

// The simulator's inventory controls (tests/vcsim/inventory_controls.go): the
// truth about its inventory, read from the simulator's own objects and never
// through the module, and edits that shape it as an administrator would.

#include "support/vcsim_process.h"

#include "json_spirit/json_spirit_value.h"

#include <map>
#include <string>

namespace vcsim_inventory
{
  // Every entity by moid: {"type", "moid", "name", "parent", ...}; empty when
  // the control failed.
  std::map<std::string, json_spirit::Object> entities(Vcsim_Process &sim);

  // Runs the edits in order ({"op": ..., ...}, objects named by moid or by
  // "$N" for what edit N made); what each made, or an empty array with the
  // simulator's reason in `error` when one failed.
  json_spirit::Array edit(Vcsim_Process &sim, const json_spirit::Array &edits, std::string *error = nullptr);
}

#endif
