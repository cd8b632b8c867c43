#include "utils/agent/backupd_info.h"

#include "json_spirit/checked_extract.h"
#include "json_spirit/extract.h"

#include <ace/Log_Msg.h>

#include <exception>

void Backupd_Info::load(const json_spirit::Object &obj)
{
  json_spirit::extract(obj)("backupd_host", host)("backupd_ssl", ssl)("access_key", access_key)(
    "host_uuid", channel_id);
  // A port beyond 16 bits would otherwise be cut to another port (65537 to 1).
  try
  {
    json_spirit::checked_extract(obj)("backupd_port", port);
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_WARNING, ACE_TEXT("Ignored the backup server port: %C\n"), e.what()));
  }
}
