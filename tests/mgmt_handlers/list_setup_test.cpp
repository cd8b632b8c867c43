// The list handler's start-up: connection options into the process-wide
// parameters, and the cache directory emptied without touching what is still
// mounted below it.

#include "mgmt_fixture.h"

#include "support/log_capture.h"

#include "vmware/common/disk_cleaner.h"
#include "vmware/common/vmware_connect_params.h"
#include "vmware/websvcs_agent/cache_directory_cleaner.h"

#include "runtime/install_root.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace
{
  // Passed through product_path() before use, both by Mounted_Cache and by the test with blanks in
  // the path, so they work on the same directory and must leave nothing mounted there for the next
  // test.
  const char CACHE_DIR[] = "/var/cache/quorvan/kestrum3/vmware";

  // A file that cannot be opened gives an empty string, since the failed stream has nothing to
  // iterate over. Comparing with a non-empty text therefore also fails when the file is missing.
  std::string read_file(const fs::path &path)
  {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // An existing file is truncated. The stream is a temporary, so it is flushed and closed at the
  // end of its statement and the text can be read back at once.
  void write_file(const fs::path &path, const std::string &text)
  {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // Looks for the exact string in the cleaner's own list of mounts, so the path must be spelt as
  // that list spells it. For ".../mount_dir/1" the cleaner is set on ".../mount_dir"; it is asked
  // for the list but does not clean.
  bool mounted(const std::string &path)
  {
    std::vector<std::string> const mounts = Cache_Directory_Cleaner(fs::path(path).parent_path()).mounts_below();
    return std::find(mounts.begin(), mounts.end(), path) != mounts.end();
  }

  // A datastore directory bind-mounted into the cache, as the NAS transport
  // leaves its NFS mounts there; and the files that belong to the cache.
  class Mounted_Cache
  {
  public:
    Mounted_Cache()
    {
      cache_ = product_path(CACHE_DIR);
      // The process id keeps test processes that run at the same time out of each other's
      // directories.
      datastore_ = std::string(TEST_BINARY_DIR) + "/tmp/mgmt_datastore_" + std::to_string(::getpid());
      mount_point_ = cache_ + "/mount_dir/1";
      fs::remove_all(datastore_);
      write_file(datastore_ + "/vm1/vm1-flat.vmdk", "disk data");
      write_file(datastore_ + "/vm1/vm1.vmx", "config");
      write_file(cache_ + "/4200aaaa/vm1.vmx", "download");
      write_file(cache_ + "/top-file", "x");
      // The mount point has to exist before the bind mount below can succeed.
      fs::create_directories(mount_point_);
      ::symlink(datastore_.c_str(), (cache_ + "/link-to-datastore").c_str());
      // Bind mounts need privileges that a test run may lack. The outcome is kept instead of
      // asserted, so that a test can skip itself.
      bound_ = ::mount(datastore_.c_str(), mount_point_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }

    ~Mounted_Cache()
    {
      // Mounts can be stacked on one point, and each umount2 takes off one. MNT_DETACH works on a
      // busy mount too, and the loop ends at the first failure, so it cannot spin.
      while (mounted(mount_point_) && ::umount2(mount_point_.c_str(), MNT_DETACH) == 0)
      {
      }
      // Has to follow the unmounting: remove_all descends into a bind mount as into any directory
      // and would delete the datastore's files through it.
      fs::remove_all(cache_);
      fs::remove_all(datastore_);
    }

    bool bound() const { return bound_; }
    const std::string &cache() const { return cache_; }
    const std::string &datastore() const { return datastore_; }
    const std::string &mount_point() const { return mount_point_; }

    // Reads by the source path and not through the mount, so it holds whether or not the mount is
    // still there.
    void expect_datastore_intact() const
    {
      EXPECT_EQ("disk data", read_file(datastore_ + "/vm1/vm1-flat.vmdk"));
      EXPECT_EQ("config", read_file(datastore_ + "/vm1/vm1.vmx"));
    }

  private:
    std::string cache_, datastore_, mount_point_;
    bool bound_ = false;
  };

  // A directory holding an umount that always fails, first on the search path.
  class Failing_Umount
  {
  public:
    Failing_Umount()
    {
      dir_ = std::string(TEST_BINARY_DIR) + "/tmp/mgmt_umount_" + std::to_string(::getpid());
      // Complains on stderr and exits with a nonzero status without unmounting anything. It takes
      // effect for callers that find umount by way of PATH.
      write_file(dir_ + "/umount", "#!/bin/sh\necho \"umount: $1: target is busy.\" >&2\nexit 32\n");
      ::chmod((dir_ + "/umount").c_str(), 0755);
      const char *path = std::getenv("PATH");
      // An unset PATH gives null, from which a std::string must not be built.
      saved_ = path != nullptr ? path : "";
      ::setenv("PATH", (dir_ + ":" + saved_).c_str(), 1);
    }
    ~Failing_Umount()
    {
      ::setenv("PATH", saved_.c_str(), 1);
      fs::remove_all(dir_);
    }

  private:
    std::string dir_, saved_;
  };
}

TEST(List_Setup, options_set_the_connection_parameters)
{
  VMware_Connect_Params::close_instance();
  Log_Capture log;
  {
    // The arguments cover the odd cases of parsing: a repeated option, a value that is no number,
    // a number with trailing text, a short option, an unknown one, a value joined with "=" and a
    // negative interval.
    Handler_Link link(_make_JSON_RPC_VMware_List_Handler,
                      {"--send", "30", "--send", "45", "--chunk", "abc", "--recv", "300x", "-a", "1000", "--bogus",
                       "--write=7", "--clean", "-5"});
    VMware_Connect_Params *params = VMware_Connect_Params::instance();
    // The last of the two --send values wins.
    EXPECT_EQ(45, params->send_timeout());
    // "abc" has no leading digits and gives 0, while "300x" below gives 300.
    EXPECT_EQ(0, params->dedup_chunk_size());
    EXPECT_EQ(300, params->recv_timeout());
    EXPECT_EQ(1000, params->accept_timeout());
    // Follows --bogus on the command line, so an unknown option does not stop the parsing.
    EXPECT_EQ(7, params->write_timeout());
    // Not among the arguments, so this is the default.
    EXPECT_EQ(60, params->connect_timeout());
  }
  EXPECT_TRUE(log.contains(LM_ERROR, "Unkown VMware connect param -?.")) << log.dump();
  EXPECT_TRUE(log.contains(LM_DEBUG, "Web Services SOAP send timeout: 45s"));
  // The -5 given to --clean is logged as 0.
  EXPECT_TRUE(log.contains(LM_DEBUG, "VMware HotAdd disk cleanup interval: 0"));
  // fini ended the parameters: the next user starts from the defaults.
  EXPECT_EQ(60, VMware_Connect_Params::instance()->send_timeout());
}

TEST(List_Setup, start_empties_the_cache_and_unmounts_what_is_left)
{
  Mounted_Cache cache;
  if (!cache.bound())
    GTEST_SKIP() << "bind mounts are not allowed here";
  Log_Capture log;
  {
    // Starting the handler is the whole action. The block ends it again before the results are
    // checked.
    Handler_Link link(_make_JSON_RPC_VMware_List_Handler);
  }
  EXPECT_FALSE(mounted(cache.mount_point())) << log.dump();
  EXPECT_FALSE(fs::exists(cache.cache())) << log.dump();
  cache.expect_datastore_intact();
}

TEST(List_Setup, start_never_removes_files_across_a_mount_that_stayed)
{
  Mounted_Cache cache;
  if (!cache.bound())
    GTEST_SKIP() << "bind mounts are not allowed here";
  Log_Capture log;
  {
    // Declared before the link, so the failing umount is already on the path when the handler
    // starts and stays there until the handler has gone.
    Failing_Umount busy;
    Handler_Link link(_make_JSON_RPC_VMware_List_Handler);
  }
  EXPECT_TRUE(mounted(cache.mount_point()));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to unmount " + cache.mount_point())) << log.dump();
  EXPECT_TRUE(log.contains(LM_WARNING, "Kept " + cache.mount_point())) << log.dump();
  cache.expect_datastore_intact();
  // Read through the mount point this time, which shows that the mount still leads to the
  // datastore.
  EXPECT_EQ("disk data", read_file(cache.mount_point() + "/vm1/vm1-flat.vmdk"));
  // Everything that belonged to the cache itself is gone; the link was
  // removed, not followed.
  EXPECT_FALSE(fs::exists(cache.cache() + "/4200aaaa"));
  EXPECT_FALSE(fs::exists(cache.cache() + "/top-file"));
  // is_symlink looks at the link itself; exists() would follow it to the datastore.
  EXPECT_FALSE(fs::is_symlink(cache.cache() + "/link-to-datastore"));
}

TEST(List_Setup, cache_paths_with_blanks_are_unmounted_too)
{
  std::string const cache = product_path(CACHE_DIR);
  std::string const source = std::string(TEST_BINARY_DIR) + "/tmp/mgmt_blank_src_" + std::to_string(::getpid());
  // Linux writes blanks and tabs in its mount tables as octal escapes, \040 and \011, so names
  // taken from there match a real path only once decoded.
  std::string const target = cache + "/mount_dir/with blank\tand tab";
  write_file(source + "/kept", "kept");
  fs::create_directories(target);
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "bind mounts are not allowed here";
  // Without this check the one after the cleaning would also pass if the mount had never been
  // listed under its plain name.
  EXPECT_TRUE(mounted(target));
  EXPECT_TRUE(Cache_Directory_Cleaner(cache).clean());
  EXPECT_FALSE(mounted(target));
  EXPECT_EQ("kept", read_file(source + "/kept"));
  fs::remove_all(source);
}

TEST(List_Setup, info_reports_installed_vddk_releases_without_making_the_directory)
{
  Vcsim_Process &sim = Vcsim_Process::shared_esx();
  ASSERT_TRUE(sim.running());
  std::string const resource = mgmt_test::resource_for(sim);
  std::string const vddk = product_path("/opt/quorvan/kestrum3/vddk");
  fs::remove_all(vddk);
  Handler_Link link(_make_JSON_RPC_VMware_List_Handler);

  Answer const none = link.call(mgmt_test::list_params(resource, "info"));
  // No directory gives an empty array, neither null nor an error.
  EXPECT_EQ(json_spirit::Value(json_spirit::Array()), mgmt_test::member(none.result, "vddk")) << none.describe();
  EXPECT_FALSE(fs::exists(vddk));

  // Made in this order; a library folder and an update suffix beside them.
  for (const char *name : {"8.0", "6.7", "7.0.3", "lib", "7.0"})
    fs::create_directories(vddk + "/" + name);
  write_file(vddk + "/6.5-readme", "a file named like a release counts too");
  // Names as long as a directory entry can be: a release with a long suffix,
  // and a number too long for any release.
  write_file(vddk + "/6.6" + std::string(252, 'x'), "");
  // "9." and 253 digits make 255 characters, as do "6.6" and 252 letters above.
  write_file(vddk + "/9." + std::string(253, '1'), "");
  Answer const some = link.call(mgmt_test::list_params(resource, "info"));
  // Sorted, unlike the order of creation. "6.5-readme" counts as 6.5, and 7.0 comes twice, from
  // "7.0.3" and "7.0", so duplicates stay. "lib" and the overlong 9 are left out.
  EXPECT_EQ(json_spirit::Value(json_spirit::Array{"6.5", "6.6", "6.7", "7.0", "7.0", "8.0"}),
            mgmt_test::member(some.result, "vddk"))
    << some.describe();
  fs::remove_all(vddk);
}

TEST(List_Setup, clean_opens_the_disk_cleaner_timer)
{
  write_file(product_path("/sys/class/dmi/id/product_uuid"), "564d1234-5678-9abc-def0-123456789abc\n");
  // The cleaner is shared by the whole process. A timer left by an earlier test would satisfy the
  // check below without the handler doing anything.
  Disk_Cleaner::instance()->close();
  {
    Log_Capture log;
    Handler_Link link(_make_JSON_RPC_VMware_List_Handler, {"-n", "5"});
    EXPECT_TRUE(Disk_Cleaner::instance()->timer_scheduled()) << log.dump();
    EXPECT_TRUE(log.contains(LM_DEBUG, "VMware HotAdd disk cleanup interval: 5"));
    EXPECT_FALSE(log.contains("Failed to open VMware disk cleaner."));
  }
  // It outlives the handler: the process's jobs rely on it.
  EXPECT_TRUE(Disk_Cleaner::instance()->timer_scheduled());
  // Without this the timer just seen would still be scheduled in the loop, where none is expected.
  Disk_Cleaner::instance()->close();

  // Values on both sides of the accepted range: 0 and -5 below it, 1441 above it. With these no
  // timer may be scheduled.
  for (const char *interval : {"0", "-5", "1441"})
  {
    SCOPED_TRACE(interval);
    Log_Capture log;
    Handler_Link link(_make_JSON_RPC_VMware_List_Handler, {"--clean", interval});
    EXPECT_FALSE(Disk_Cleaner::instance()->timer_scheduled());
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to open VMware disk cleaner.")) << log.dump();
  }
}
