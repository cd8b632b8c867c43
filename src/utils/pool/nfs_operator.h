#ifndef UTILS_POOL_NFS_OPERATOR_H
#define UTILS_POOL_NFS_OPERATOR_H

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
  ~NFS_Operator();
  NFS_Operator(const NFS_Operator &) = delete;
  NFS_Operator &operator=(const NFS_Operator &) = delete;

  // Connects to the export service at url ("http://host:port") with the
  // access key; false, with no connection, when that cannot be done.
  bool reset(const std::string &url, const std::string &access_key);
  bool connected() const { return static_cast<bool>(client_); }

private:
  std::unique_ptr<JSON_RESTful_Client> client_;
};

#endif
