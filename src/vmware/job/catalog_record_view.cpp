/*
 * Asks the catalogue service for one backup set's rows and copies the first into the caller's
 * object, turning a failed call, an empty answer or a malformed one into a log line and false.
 */
#include "vmware/job/catalog_record_view.h"

#include "vmware/job/restore_json_members.h"

#include "catalog/catalog_operator.h"

#include <ace/Log_Msg.h>

#include <stdexcept>

bool read_catalog_record(int max_retry_seconds, const std::string &catalog_uuid, const std::string &resource_uuid,
                         bool with_storages, const char *failed_format, json_spirit::Object &record)
{
  json_spirit::Object filter{{"uuid", catalog_uuid}, {"resource_uuid", resource_uuid}, {"cmode", "rb_orm_rows"}};
  if (with_storages)
    filter["with_storages"] = "true";
  Catalog_Operator op(-1, max_retry_seconds);
  json_spirit::Value value;
  // The type is looked at only once the call has succeeded, so both failures share the caller's
  // own message.
  if (!op.get_view("vmware", "catalogs", filter, value) || value.type() != json_spirit::obj_type)
  {
    ACE_ERROR((LM_ERROR, failed_format, catalog_uuid.c_str()));
    return false;
  }
  try
  {
    const json_spirit::Array &rows = restore_json::required(value.get_obj(), "rows", json_spirit::array_type).get_array();
    if (rows.empty())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get catalog %C.\n"), catalog_uuid.c_str()));
      return false;
    }
    if (rows.front().type() != json_spirit::obj_type)
      throw std::runtime_error("the first row is not an object");
    // The row belongs to value, which ends with this function, so it is copied out. A false return
    // from the checks above leaves record untouched.
    record = rows.front().get_obj();
  }
  catch (const std::exception &e)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid catalog format %C, %C\n"), catalog_uuid.c_str(), e.what()));
    return false;
  }
  return true;
}
