#ifndef VMWARE_JOB_BACKUP_SERVANT_PARAMS_H
#define VMWARE_JOB_BACKUP_SERVANT_PARAMS_H

#include "vmware/job/servant_params_base.h"

#include "json_spirit/json_spirit_value.h"

#include <string>

// The params of one "vmware.backup" request: the members the job shares
// among all machines of a run, and the members of one machine. They carry
// the endpoint's password and the storage keys in clear: never log or store
// them.
//
// The job writes them (dump_shared once per run, then add_machine per
// machine); the servant reads them with load, strictly for required members
// and leniently for optional ones. The ids that name files on either side
// (definition, activity, resource, pool, machine, instance, set) must each be
// one plain name, so that a request cannot steer a path outside its
// directory.
class Backup_Servant_Params : public Servant_Params_Base
{
public:
  Backup_Servant_Params();

  json_spirit::Object dump_shared() const override;
  void add_machine(json_spirit::Object &params) const override;

  // Job-wide members.
  std::string target_uri;
  std::string job_act_id;
  int backup_type;
  std::string pool_id;

  // Per machine.
  std::string backup_set_uuid;
  bool has_disks;
  json_spirit::Array disks;

protected:
  void load_members(const json_spirit::Object &params) override;
};

#endif
