/*
 * Packs an alert's level, code, flag, params and count into one JSON object and appends it to the
 * job's event log as an "alert" event, leaving the activity record untouched.
 */
#include "job/job_alert.h"

#include "job/job.h"

#include <ace/Log_Msg.h>

int write_job_alert(Job &job, int level, uint64_t code, uint64_t flag, const json_spirit::Value &params, int count)
{
  json_spirit::Object alert;
  alert["level"] = level;
  alert["code"] = static_cast<unsigned long long>(code);
  alert["flag"] = static_cast<unsigned long long>(flag);
  alert["params"] = params;
  alert["count"] = count;
  if (!job.event_log().append("alert", std::move(alert)))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write job alert, code: %Q.\n"), code));
    return -1;
  }
  return 0;
}
