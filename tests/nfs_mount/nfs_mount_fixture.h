#ifndef TESTS_NFS_MOUNT_NFS_MOUNT_FIXTURE_H
#define TESTS_NFS_MOUNT_NFS_MOUNT_FIXTURE_H

// One NFS server for the whole executable, exporting three directories: one
// read-write, one read-only, and one only to another client address; the
// mount and umount stand-ins are first on PATH and log every command line.

#include "support/ganesha_process.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace nfs_mount_test
{
  struct Exports
  {
    std::string root;
    std::string writable;
    std::string readonly;
    std::string foreign;
    std::string command_log;
  };

  Exports &exports();
  Ganesha_Process &server();

  // Command lines the stand-ins were given, one per line.
  inline std::string commands()
  {
    return read_file(exports().command_log);
  }

  // A bind mount keeps the device of what it shows, so only the mount table
  // tells a mount point from a plain directory.
  inline bool is_mount_point(const std::string &dir)
  {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line))
    {
      std::istringstream fields(line);
      std::string id, parent, device, root, mount_point;
      if (fields >> id >> parent >> device >> root >> mount_point && mount_point == dir)
        return true;
    }
    return false;
  }
}

#endif
