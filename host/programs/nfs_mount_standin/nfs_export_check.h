#ifndef NFS_MOUNT_STANDIN_NFS_EXPORT_CHECK_H
#define NFS_MOUNT_STANDIN_NFS_EXPORT_CHECK_H

#include <string>

// What a kernel NFS client would find out while mounting: that the server
// answers for the export over NFS (version 3 through its mount service, or
// version 4 through its pseudo file system) and grants the asked access.
struct NFS_Export_Check
{
  std::string host;
  std::string path;
  int version = 3;
  // 0 leaves the port to the server's port mapper.
  int nfs_port = 0;
  int mount_port = 0;
  bool write = false;

  // True when the export answers with the access; false with the reason.
  bool run(std::string &reason) const;
};

#endif
