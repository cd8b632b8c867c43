/*
 * Sends requests about exportations to the backup server's CDM service over the process's shared
 * client. The public functions build a JSON body and hand it to create, remove or notify, which
 * choose method and path, log a refusal and go through exchange. No state is kept here: the uuid
 * that create hands back is what the caller needs for the later notifications and the removal.
 */
#include "storage/cdm.h"

#include "http/cgi_response.h"
#include "http/http_defs.h"
#include "http/http_request.h"
#include "http/upstream_json_restful_client.h"
#include "http/uri.h"
#include "json_spirit/json_dump.h"
#include "json_spirit/json_spirit_value.h"

#include <ace/Log_Msg.h>

using json_spirit::Object;
using json_spirit::Value;

namespace
{
  const char EXPORTATIONS_PATH[] = "/q4/r/v2/cdm/exportations";

  // One exchange with the service; status receives the HTTP status (0 when
  // no answer came).
  bool exchange(int method, const std::string &path, const Value *body, Value *answer, int &status)
  {
    Upstream_JSON_RESTful_Client *client = Upstream_JSON_RESTful_Client::instance();
    // Set before the first return, so a process without an open client reports 0 and not a stale
    // value.
    status = 0;
    if (client == nullptr || !client->opened())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to reach the CDM service: the process has no client to the backup server\n")));
      return false;
    }
    HTTP_Request request(method, path.c_str());
    CGI_Response response;
    Value local;
    bool const ok = client->send(request, body, response, answer != nullptr ? answer : &local);
    status = response.status();
    return ok;
  }

  // The exportation is named in the path; the body holds the event and its details.
  bool notify(const std::string &exportation_uuid, Object body)
  {
    Value const value(body);
    int status = 0;
    std::string const path = std::string(EXPORTATIONS_PATH) + "/" + uri_path_segment(exportation_uuid) + "/notify";
    if (exchange(HTTP_METHOD_POST, path, &value, nullptr, status))
      return true;
    ACE_ERROR((LM_ERROR, ACE_TEXT("The CDM service refused the notification %C of exportation %C (HTTP %d).\n"),
               JSON_Dump(value).str().c_str(), exportation_uuid.c_str(), status));
    return false;
  }

  // exportation_uuid is written on success alone, so after a failure it holds what the caller had
  // in it.
  bool create(const Object &body, std::string &exportation_uuid)
  {
    Value const value(body);
    Value answer;
    int status = 0;
    if (!exchange(HTTP_METHOD_POST, EXPORTATIONS_PATH, &value, &answer, status))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("The CDM service refused an exportation (HTTP %d): %C\n"), status,
                 JSON_Dump(answer).str().c_str()));
      return false;
    }
    // The type is checked before get_obj, which must not be asked of an answer that is not an
    // object. An accepted request without a usable uuid still fails, since the exportation could
    // not be named later.
    const std::string *uuid =
      answer.type() == json_spirit::obj_type ? json_spirit::object_get_str(answer.get_obj(), "uuid") : nullptr;
    if (uuid == nullptr || uuid->empty())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("The CDM service answered an exportation without its uuid.\n")));
      return false;
    }
    exportation_uuid = *uuid;
    return true;
  }

  bool remove(const std::string &exportation_uuid)
  {
    int status = 0;
    // An empty uuid would leave a path that ends after the collection and names no exportation, so
    // nothing is sent.
    if (exportation_uuid.empty())
      return false;
    if (exchange(HTTP_METHOD_DELETE, std::string(EXPORTATIONS_PATH) + "/" + uri_path_segment(exportation_uuid), nullptr,
                 nullptr, status))
      return true;
    // An exportation the service no longer knows counts as removed, which lets a caller repeat the
    // removal.
    if (status == 404)
      return true;
    ACE_ERROR((LM_ERROR, ACE_TEXT("The CDM service refused to remove exportation %C (HTTP %d).\n"),
               exportation_uuid.c_str(), status));
    return false;
  }
}

// The copy is already stored, so its uuid is the whole request.
bool cdm_create_exportation(const std::string &copy_uuid, std::string &exportation_uuid)
{
  Object body;
  body["copy_uuid"] = Value(copy_uuid);
  return create(body, exportation_uuid);
}

bool cdm_remove_exportation(const std::string &exportation_uuid)
{
  return remove(exportation_uuid);
}

// Posts to the same path as cdm_create_exportation, but describes the copy by pool, snapshot and
// definition instead of a copy uuid. The unnamed parameters are not sent.
bool cdm_share_copy(const std::string &pool_uuid, const std::string &snapshot_uuid, int,
                    std::string &exportation_uuid, const std::string &definition_uuid, const char *,
                    const std::string &definition_name, const std::string &mount_point,
                    const std::string &filesystem_name, const char *, int)
{
  Object body;
  body["pool_uuid"] = Value(pool_uuid);
  body["snapshot_uuid"] = Value(snapshot_uuid);
  body["definition_uuid"] = Value(definition_uuid);
  body["definition_name"] = Value(definition_name);
  body["mount_point"] = Value(mount_point);
  body["filesystem"] = Value(filesystem_name);
  return create(body, exportation_uuid);
}

// The same request as cdm_remove_exportation, so a repeated call succeeds here too.
bool cdm_unshare_copy(const std::string &exportation_uuid)
{
  return remove(exportation_uuid);
}

// The unnamed string is accepted and not sent.
bool cdm_notify_exportation_state(const std::string &exportation_uuid, const std::string &,
                                  const std::string &operation, const std::string &state)
{
  Object body;
  body["event"] = Value("state");
  body["operation"] = Value(operation);
  body["state"] = Value(state);
  return notify(exportation_uuid, body);
}

bool cdm_notify_exportation_mounted(const std::string &exportation_uuid, const std::string &host_uuid)
{
  Object body;
  body["event"] = Value("mounted");
  body["host_uuid"] = Value(host_uuid);
  return notify(exportation_uuid, body);
}

bool cdm_notify_exportation_unmounted(const std::string &exportation_uuid)
{
  Object body;
  body["event"] = Value("unmounted");
  return notify(exportation_uuid, body);
}

// The exportation's uuid goes into the path, the instance's into the body.
bool cdm_notify_instance_mounted(const std::string &exportation_uuid, const std::string &instance_uuid)
{
  Object body;
  body["event"] = Value("instance_mounted");
  body["instance_uuid"] = Value(instance_uuid);
  return notify(exportation_uuid, body);
}

// Carries no instance uuid: the service learns only which exportation is meant.
bool cdm_notify_instance_unmounted(const std::string &exportation_uuid)
{
  Object body;
  body["event"] = Value("instance_unmounted");
  return notify(exportation_uuid, body);
}
