#ifndef VMWARE_WEBSVCS_AGENT_CACHE_DIRECTORY_CLEANER_H
#define VMWARE_WEBSVCS_AGENT_CACHE_DIRECTORY_CLEANER_H

#include <string>
#include <vector>

// Empties the module's cache directory when the agent starts. The directory
// holds the NAS transport's NFS mount points of datastores ("mount_dir/N")
// beside per-machine download directories; after a crash some of those
// mounts may still be live and read-write, so a plain recursive removal would
// delete files on the datastores themselves.
//
// So: everything still mounted below the directory is unmounted first,
// deepest first, with the system's umount; then the tree is removed without
// ever descending into a directory that lies on another mount (another mount
// id or device than the directory itself), nor following a symbolic link.
// What is kept because it is still mounted is logged.
class Cache_Directory_Cleaner
{
public:
  explicit Cache_Directory_Cleaner(std::string dir);

  // True when the whole tree is gone (also when there was none); false when
  // something was kept (a mount that stayed, a file that could not go).
  bool clean();

  // Mount points below the directory, as listed by the kernel for this
  // process (/proc/self/mountinfo), deepest first.
  std::vector<std::string> mounts_below() const;

private:
  bool unmount(const std::string &mount_point) const;
  bool remove_tree(int parent_fd, const char *name, const std::string &path, unsigned long long mount_id,
                   unsigned long long device);

  std::string dir_;
};

#endif
