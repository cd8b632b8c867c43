#ifndef VMWARE_JOB_DEFINITION_STORAGE_SETTINGS_H
#define VMWARE_JOB_DEFINITION_STORAGE_SETTINGS_H

#include "client_io/rate_limits.h"
#include "job_def/job_definition.h"

#include <cstddef>

// A job definition's storage settings in the form set_options_by_job_def
// takes them: its retry time, its rate limit as one limit that always
// applies, no resumption buffer and no server-side dedup.
class Definition_Storage_Settings
{
public:
  explicit Definition_Storage_Settings(const Job_Definition &def) : def_(def)
  {
    if (def.rate_limit != 0)
    {
      Rate_Control_Entry always;
      always.rate = def.rate_limit;
      rates_.dest_rate_limits.push_back(always);
    }
  }
  size_t max_seconds_retry() const { return def_.max_retry_seconds; }
  size_t resumption_buffer_size() const { return 0; }
  const Rate_Limits &rate_limits() const { return rates_; }
  bool server_side_dedup() const { return false; }

private:
  const Job_Definition &def_;
  Rate_Limits rates_;
};

#endif
