#ifndef BACKUP_SERVER_BACKUPD_CATALOG_H
#define BACKUP_SERVER_BACKUPD_CATALOG_H

#include "backupd_catalog_store.h"
#include "http_server.h"

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <mutex>
#include <string>

// The catalogue of the backup server:
//   POST   /q4/r/catalog/sets[?overwrite=0]          commit a backup set with its pieces and storages
//   PUT    /q4/r/catalog/sets/<uuid>/storages/<pool> {"state": [...]}: a storage's state
//   POST   /q4/r/catalog/views/<module>/<view>       a view: the body is its filter
//   POST   /q4/r/instant_recovery/catalogs           create a record ({"id": n} back)
//   GET    /q4/r/instant_recovery/catalogs[?id=n]    {"total", "rows"}
//   PUT    /q4/r/instant_recovery/catalogs?id=n      {"state", "uid", "extended_attrs"}; any key
//                                                    but "id" while the record's state is "mounting"
//   DELETE /q4/r/instant_recovery/catalogs?id=n&uid=u  only by the record's owner ("user_uuid")
//   GET    /q4/r/v2/cdm/copies[?uuid=u]              {"total", "rows"}
//   POST   /q4/r/v2/cdm/copies                       store a copy record by its "uuid"
// A request it cannot take is answered 400 with the reason; nothing stored
// changes then.
class Backupd_Catalog
{
public:
  explicit Backupd_Catalog(Backupd_Store &store);

  // True when the path is the catalogue's; the request is then answered.
  bool handle(const Http_Request &request, Http_Response &response);

private:
  bool ready(Http_Response &response);

  void commit_set(const Http_Request &request, Http_Response &response);
  void set_storage_state(const Http_Request &request, Http_Response &response);
  void get_view(const Http_Request &request, Http_Response &response);
  // Each view: false with the status and reason of a refused filter.
  bool base_catalog(const std::string &module, const json_spirit::Object &filter, json_spirit::Array &rows,
                    int &status, std::string &error);
  bool restore_chain(const std::string &module, const json_spirit::Object &filter, json_spirit::Array &rows,
                     int &status, std::string &error);
  bool catalogs(const std::string &module, const json_spirit::Object &filter, json_spirit::Array &rows,
                int &status, std::string &error);

  void recovery_catalogs(const Http_Request &request, Http_Response &response);
  void update_recovery(int64_t id, const Http_Request &request, Http_Response &response);
  void delete_recovery(int64_t id, const Http_Request &request, Http_Response &response);
  void copies(const Http_Request &request, Http_Response &response);

  Backupd_Catalog_Store store_;
  std::mutex open_mutex_;
  bool opened_ = false;
};

#endif
