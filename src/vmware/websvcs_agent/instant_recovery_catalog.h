#ifndef VMWARE_WEBSVCS_AGENT_INSTANT_RECOVERY_CATALOG_H
#define VMWARE_WEBSVCS_AGENT_INSTANT_RECOVERY_CATALOG_H

#include "http/uri.h"
#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <string>

// The instant-recovery record on the backup server
// ("/q4/r/instant_recovery/catalogs"): what a mount built, read back by the
// unmount. A mount writes it before its first step, with "state" "mounting",
// and keeps it up to date after each step, so that whatever a stopped mount
// left behind is described and can be unmounted.
namespace instant_recovery
{
  // The mount step counter: the steps a mount has completed.
  enum State
  {
    STATE_INIT = 0,
    STATE_MOUNTED_FS = 1,
    STATE_EXPORTED_FS = 2,
    STATE_MOUNTED_DATASTORE = 3,
    STATE_CREATE_VM = 4
  };

  // The unmount step ("mount_state") from which everything a mount that
  // reached state has built is taken apart.
  int unmount_state_of(State state);

  // Creates the record; id receives its catalogue id.
  bool write_catalog_record(const json_spirit::Object &record, int max_seconds_retry, uint64_t &id);
  // Replaces the record's keys by those of changes (only while it is
  // "mounting", for keys other than "state", "uid" and "extended_attrs").
  bool update_catalog_record(uint64_t id, const json_spirit::Object &changes);
  // The record by its catalogue id.
  bool get_catalog(uint64_t id, json_spirit::Object &record);
  // {"state": state[, "uid"][, "extended_attrs"]}.
  bool update_instant_recovery_state(uint64_t id, const std::string &state, const std::string *uid,
                                     const json_spirit::Object *extended_attrs);
  bool delete_instant_recovery_catalog(uint64_t id, const std::string &uid);

  // The storage server that holds the pool: its url from the pool's record.
  bool get_pool_info(const std::string &pool_uuid, URI &uri);
}

#endif
