#ifndef VMWARE_JOB_CATALOG_RECORD_VIEW_H
#define VMWARE_JOB_CATALOG_RECORD_VIEW_H

#include "json_spirit/json_spirit_value.h"

#include <string>

// Reads one backup set's catalogue record: the first row of the "vmware"
// module's "catalogs" view for the set of the resource, with the set's
// storages when asked. False, with a log line, when there is none:
// failed_format (one %C, the set's uuid) for a failed call or an answer that
// is not an object, "Failed to get catalog %C.\n" for no rows, "Invalid
// catalog format %C, %C\n" for rows that are not an array of objects.
bool read_catalog_record(int max_retry_seconds, const std::string &catalog_uuid, const std::string &resource_uuid,
                         bool with_storages, const char *failed_format, json_spirit::Object &record);

#endif
