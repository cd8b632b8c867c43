/*
 * Builds the JSON definition of a mount job and makes the backup server requests that list rows
 * and undo a mount. Request fields flow into the definition; on the way back, a mount record
 * supplies the names and ids that the release requests put in their paths. Record and listing
 * members are read through member(), so a missing one shows as null.
 */
#include "support/instant_recovery_mount.h"

#include "support/backup_server_process.h"
#include "support/json_member.h"

#include "runtime/uuid_string.h"

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using json_test::member;

Object mount_job_definition(const Mount_Job_Request &request)
{
  // Each call draws a new uid, so two definitions made from one request are still distinct jobs.
  // The credentials value goes in twice, as host_id and as the target's uuid.
  return Object{{"uid", uuid_string()},
                {"type", 2},
                {"subtype", 15},
                {"name", request.job_name},
                {"host_id", request.credentials},
                {"target", Object{{"uuid", request.credentials}, {"name", "mount target"}}},
                {"options", Object{{"channels", 1},
                                   {"start_vm", true},
                                   {"original_restore", false},
                                   {"duplicate_vm", "ignore"},
                                   {"restore_nics", false}}},
                {"source", Object{{"id", request.resource_uuid},
                                  {"name", "simulated vCenter"},
                                  {"pool_uuid", request.pool},
                                  {"entries", Array{Object{{"catalog_uuid", request.set_uuid},
                                                           {"target_vm_name", request.target_name},
                                                           {"host_moid", request.source.host_moid},
                                                           {"host_name", "127.0.0.1"},
                                                           {"resource_pool_moid", request.source.resource_pool_moid},
                                                           {"vm_folder_moid", request.source.folder_moid},
                                                           {"redirect_snapshot", false}}}}}}};
}

Array listing_rows(Backup_Server_Process &server, const std::string &path)
{
  Value listing;
  server.request("GET", path, nullptr, &listing);
  // found refers into listing or to the shared null, so the rows are returned as a copy. The
  // status is not looked at: an answer without a "rows" array gives an empty array.
  const Value &found = member(listing, "rows");
  return found.type() == json_spirit::array_type ? found.get_array() : Array();
}

void release_mount_on_server(Backup_Server_Process &server, const std::string &pool, const Value &record)
{
  const Value &attrs = member(record, "extended_attrs");
  std::string const filesystem =
      "/q4/r/v2/pools/" + pool + "/filesystems/" + member(attrs, "filesystem_name").get_str();
  // The module's unmount steps on the server, in their order; the
  // filesystem goes with the exportation, nobody deletes it by hand.
  Value none;
  // No request's status is checked, so a refused step does not stop the ones after it.
  server.request("DELETE", "/q4/r/v2/nfs/exports/" + member(record, "stage_uuid").get_str(), nullptr, &none);
  server.request("POST", filesystem + "/umount", nullptr, &none);
  server.request("DELETE", "/q4/r/v2/cdm/exportations/" + member(record, "uuid").get_str(), nullptr, &none);
  // The record is addressed by number and owner together: id 7 and user_uuid "u1" give
  // "catalogs?id=7&uid=u1".
  server.request("DELETE",
                 "/q4/r/instant_recovery/catalogs?id=" + std::to_string(member(record, "id").get_int64()) +
                     "&uid=" + member(record, "user_uuid").get_str(),
                 nullptr, &none);
}
