#ifndef TESTS_NFS_MOUNT_NFS_MOUNT_FIXTURE_H
#define TESTS_NFS_MOUNT_NFS_MOUNT_FIXTURE_H

// One NFS server for the whole executable, exporting three directories: one
// read-write, one read-only, and one only to another client address; the
// mount and umount stand-ins are first on PATH and log every command line.

#include "support/ganesha_process.h"
#include "support/mount_table.h"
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
  using ::is_mount_point;
}

#endif
