#ifndef VMWARE_JOB_BACKUP_SOURCE_H
#define VMWARE_JOB_BACKUP_SOURCE_H

#include "job_def/job_source.h"
#include "json_spirit/json_spirit_value.h"

#include <string>

// What a backup job backs up: the whole source document, whose "entries"
// name machines, containers, tags and categories. "id" is the protected
// resource's uuid and "name" its name; both are also the Job_Source's.
class VMware_Backup_Source : public Job_Source
{
public:
  VMware_Backup_Source();
  ~VMware_Backup_Source() override;

  void add_property(const std::string &key, const std::string &value);
  // Appends the object to the array under key (made an array first when it
  // is missing or of another kind).
  void add_entry(const std::string &key, const json_spirit::Object &entry);
  // The "entries" array, made empty when missing or of another kind.
  json_spirit::Array &entries();

  yajl_gen_status generate(yajl_gen_t *gen) const override;

  json_spirit::Object json_obj;
};

#endif
