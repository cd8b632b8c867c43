#ifndef UTILS_POOL_NFS_OPERATOR_H
#define UTILS_POOL_NFS_OPERATOR_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class JSON_RESTful_Client;

// The client of the storage server's NFS export service. It has no connection
// until reset makes one.
class NFS_Operator
{
public:
  enum Record_Type
  {
    TYPE_PATH = 0, // export a path
    TYPE_POOL = 1  // export a pool
  };

  // One export.
  struct Record
  {
    Record_Type type = TYPE_PATH;
    std::string path;
    std::string pool_uuid;
    std::string pseudo;
    std::string fsal = "VFS";
    std::string squash = "no_root_squash";
    bool nfsv3 = true;
    bool readonly = false;
    std::vector<std::string> clients;
  };

  NFS_Operator();
  // Connects to the export service of the storage server at host:port (TLS
  // when ssl; the server's certificate must chain to the installation's CA
  // bundle) with this host's access key. timeout_seconds: -1 for the client's
  // own time-outs; reserved: kept for the host's other export services.
  NFS_Operator(const std::string &host, uint16_t port, bool ssl, const std::string &access_key,
               int timeout_seconds, int reserved);
  ~NFS_Operator();
  NFS_Operator(const NFS_Operator &) = delete;
  NFS_Operator &operator=(const NFS_Operator &) = delete;

  // Connects to the export service at url ("http://host:port") with the
  // access key; false, with no connection, when that cannot be done.
  bool reset(const std::string &url, const std::string &access_key);
  bool connected() const { return static_cast<bool>(client_); }

  // Exports the record; uuid receives the export's record uuid. An answer
  // that does not come is asked again for up to max_seconds_retry seconds.
  bool export_record(const Record &record, std::string &uuid, int max_seconds_retry);
  // Withdraws the export; one that no longer exists counts as withdrawn.
  bool unexport_record(const std::string &uuid, int max_seconds_retry);
  // The record uuid of the export of path, "" when there is none; false
  // when the service cannot tell. An export whose answer was lost (a
  // process killed, a connection cut) is known by its path alone.
  bool find_export(const std::string &path, std::string &uuid, int max_seconds_retry);

private:
  bool send(int method, const std::string &path, const void *body, void *answer, int max_seconds_retry,
            int &status);

  std::unique_ptr<JSON_RESTful_Client> client_;
};

#endif
