#ifndef VMWARE_JOB_RESTORE_SOURCE_H
#define VMWARE_JOB_RESTORE_SOURCE_H

#include "job_def/job_source.h"
#include "job_def/job_source_parser.h"
#include "json_spirit/json_spirit_value.h"
#include "zolm/object_creator_impl_t.h"
#include "zolm/object_creator_t.h"

#include <ace/Global_Macros.h>

// Holds one JSON value (null when made).
class Src_Base
{
public:
  virtual ~Src_Base();

  json_spirit::Value *value() { return &value_; }
  const json_spirit::Value *value() const { return &value_; }

protected:
  json_spirit::Value value_;
};

// What a restore, file-restore or mount job restores: the whole source
// document, whose "entries" the executors read themselves, and the pool
// ("pool_uuid") the backups lie in. "id" (the protected resource's uuid)
// and "name" of the outermost object are also the Job_Source's.
class VMware_Restore_Source : public Job_Source, public Src_Base
{
public:
  VMware_Restore_Source();
  ~VMware_Restore_Source() override;

  yajl_gen_status generate(yajl_gen_t *gen) const override;
};

typedef Object_Creator_Impl_T<Object_Creator_T<YAJL_Handler>, Job_Source_Parser<VMware_Restore_Source>>
  VMware_Restore_Source_Parser_Creator;

extern "C" VMware_Restore_Source_Parser_Creator *
_make_VMware_Restore_Source_Parser_Creator(ACE_Service_Object_Exterminator *gobbler);

#endif
