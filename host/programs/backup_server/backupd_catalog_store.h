#ifndef BACKUP_SERVER_BACKUPD_CATALOG_STORE_H
#define BACKUP_SERVER_BACKUPD_CATALOG_STORE_H

#include "backupd_store.h"

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The catalogue's records in the server's database: backup sets with their
// pieces and storages, instant-recovery records and copy records. A set is
// written whole in one transaction, so a reader never sees half of one.
// Documents are kept as JSON text; the columns beside them are what queries
// select on.
class Backupd_Catalog_Store
{
public:
  // What selects the sets of a view; an empty text does not select.
  struct Set_Filter
  {
    std::string module;
    std::string uuid;
    std::string resource_uuid;
    std::string instance_uuid;
    std::string pool_uuid;
    std::vector<std::string> types; // lower-case set types; empty: any
    size_t limit = 0;               // 0: no limit
  };

  enum Commit_Result
  {
    COMMIT_CREATED,
    COMMIT_REPLACED,
    COMMIT_UNCHANGED, // the same set was stored already
    COMMIT_CONFLICT,  // another set of that uuid is stored, and overwrite is off
    COMMIT_FAILED
  };

  explicit Backupd_Catalog_Store(Backupd_Store &store) : store_(store) {}

  // Creates the tables when they are missing.
  bool open();

  // set: a checked set document with "uuid", "module", "pieces" and
  // "storages". id receives the set's catalogue id.
  Commit_Result commit(const json_spirit::Object &set, bool overwrite, int64_t &id);
  // The rows of the sets the filter selects, newest first.
  bool find_sets(const Set_Filter &filter, json_spirit::Array &rows);
  // One set's row by uuid; false when there is none (or the store failed).
  bool get_set(const std::string &module, const std::string &uuid, json_spirit::Object &row);
  // Replaces the state of the set's storage in the pool; false when there
  // is no such storage.
  bool set_storage_state(const std::string &set_uuid, const std::string &pool_uuid,
                         const json_spirit::Array &state);

  // Runs work with the piece paths of every committed set (as the sets
  // name them), under the store's lock: no set is committed while work
  // runs, so a file work finds unnamed is not named by a set before work
  // has done with it. False when the paths cannot be read or work fails.
  bool with_piece_paths(const std::function<bool(const std::vector<std::string> &paths)> &work);

  // Instant-recovery records, by their catalogue id. Each creation is a
  // record of its own, even when another one holds the same keys.
  bool create_recovery(const json_spirit::Object &record, int64_t &id);
  // id 0 lists them all.
  bool find_recoveries(int64_t id, json_spirit::Array &rows);
  // found is false when there is no such record.
  bool update_recovery(int64_t id, const json_spirit::Object &changes, bool &found);
  // Deletes the record only for the user who owns it (its "user_uuid");
  // owned tells whether uid is that user. False only when the store failed.
  bool delete_recovery(int64_t id, const std::string &uid, bool &found, bool &owned);

  // Copy records, by uuid.
  bool put_copy(const json_spirit::Object &copy);
  // An empty uuid lists them all.
  bool find_copies(const std::string &uuid, json_spirit::Array &rows);

private:
  Backupd_Store &store_;
};

#endif
