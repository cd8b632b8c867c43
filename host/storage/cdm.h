#ifndef STORAGE_CDM_H
#define STORAGE_CDM_H

#include <string>

// The copy-data-management service of the backup server
// ("/q4/r/v2/cdm/exportations"), through the process's client to the server
// (Upstream_JSON_RESTful_Client). Each call is one exchange; a failure is
// logged and returned as false. Removing something that no longer exists
// succeeds, so an undo or an unmount may be run again.

// Opens an exportation of a stored copy; exportation_uuid receives its uuid.
// A copy already exported is refused.
bool cdm_create_exportation(const std::string &copy_uuid, std::string &exportation_uuid);
bool cdm_remove_exportation(const std::string &exportation_uuid);

// Shares a backup snapshot as a copy and opens its exportation (the mount
// job's road); the reserved arguments are kept for the host's other callers.
bool cdm_share_copy(const std::string &pool_uuid, const std::string &snapshot_uuid, int reserved1,
                    std::string &exportation_uuid, const std::string &definition_uuid, const char *reserved2,
                    const std::string &definition_name, const std::string &mount_point,
                    const std::string &filesystem_name, const char *reserved3, int reserved4);
bool cdm_unshare_copy(const std::string &exportation_uuid);

// Notifications about an exportation; reserved is passed as the callers give it.
bool cdm_notify_exportation_state(const std::string &exportation_uuid, const std::string &reserved,
                                  const std::string &operation, const std::string &state);
bool cdm_notify_exportation_mounted(const std::string &exportation_uuid, const std::string &host_uuid);
bool cdm_notify_exportation_unmounted(const std::string &exportation_uuid);
bool cdm_notify_instance_mounted(const std::string &exportation_uuid, const std::string &instance_uuid);
bool cdm_notify_instance_unmounted(const std::string &exportation_uuid);

#endif
