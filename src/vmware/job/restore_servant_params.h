#ifndef VMWARE_JOB_RESTORE_SERVANT_PARAMS_H
#define VMWARE_JOB_RESTORE_SERVANT_PARAMS_H

#include "vmware/job/restore_catalog_entry.h"
#include "vmware/job/servant_params_base.h"

#include "json_spirit/json_spirit_value.h"

#include <string>
#include <vector>

// The params of one "vmware.restore" request: the members the job shares
// among all machines of a run, and those of one target machine with the
// backup sets to restore into it. They carry the endpoint's password and the
// storage keys in clear: never log or store them.
//
// The job writes them (dump_shared once per run, then add_machine per
// target machine); the servant reads them with load, strictly for required
// members and leniently for optional ones. The ids that name files on the
// servant's side (definition, resource, pool, machine, instance) must each
// be one plain name, so that a request cannot steer a path outside its
// directory.
class Restore_Servant_Params : public Servant_Params_Base
{
public:
  Restore_Servant_Params();

  json_spirit::Object dump_shared() const override;
  // Adds the machine's members, catalogs among them, to params made by
  // dump_shared.
  void add_machine(json_spirit::Object &params) const override;

  // As Servant_Params_Base::load; also false when "restore_type" is not a
  // restore subtype this request serves. The catalogs read before are
  // dropped first.
  bool load(const json_spirit::Value &params, std::string &error) override;

  // Job-wide members.
  int restore_type;
  std::string pool_uuid;  // empty when the source names no pool

  // Per target machine.
  std::vector<Restore_Catalog_Entry> catalogs;

protected:
  void load_members(const json_spirit::Object &params) override;
};

#endif
