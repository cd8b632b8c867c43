/*
 * Empties a cache directory and then removes the directory itself. clean() first tries to unmount
 * whatever is mounted below it, then walks the tree depth first through directory descriptors. The
 * walk does not rely on the unmounting having worked: it compares the mount and device of each
 * directory with those of the top one and keeps what lies elsewhere. One entry that cannot be
 * removed does not stop the others, but it keeps its parent directories and makes the result
 * false.
 */
#include "vmware/websvcs_agent/cache_directory_cleaner.h"

#include "runtime/subprocess.h"

#include <ace/Log_Msg.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace
{
  bool is_octal(char c)
  {
    return c >= '0' && c <= '7';
  }

  // mountinfo writes blanks, tabs, newlines and backslashes as \ooo.
  std::string unescape_mount_path(const std::string &field)
  {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i)
    {
      if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
          is_octal(field[i + 3]))
      {
        // The three octal digits are one byte: \040 is 32, a blank, so "/mnt/my\040disk" becomes
        // "/mnt/my disk".
        out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
        i += 3;
      }
      else
        out += field[i];
    }
    return out;
  }

  // The slash test keeps siblings with a common prefix apart: "/cache/a" is below "/cache", but
  // "/cache2" is not, nor is "/cache" itself.
  bool is_below(const std::string &path, const std::string &dir)
  {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
  }

  struct Identity
  {
    unsigned long long mount_id = 0;
    unsigned long long device = 0;
    bool has_mount_id = false;
    mode_t mode = 0;
  };

  // Describes the entry itself: a symbolic link is not followed and an automount point is not
  // triggered. On failure errno is still the one from statx, which clean() relies on.
  bool identify(int dir_fd, const char *name, Identity &id)
  {
    struct statx sx;
    if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID, &sx) != 0)
      return false;
    id.mode = sx.stx_mode;
    // Major and minor share one number, the major in the upper half: 8:1 gives 34359738369.
    id.device = (static_cast<unsigned long long>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    // A kernel may not supply the mount id; the mask tells, and without it the device alone is
    // compared. A bind mount within one file system has the same device, so only the id reveals
    // it.
    id.has_mount_id = (sx.stx_mask & STATX_MNT_ID) != 0;
    id.mount_id = id.has_mount_id ? sx.stx_mnt_id : 0;
    return true;
  }
}

Cache_Directory_Cleaner::Cache_Directory_Cleaner(std::string dir) : dir_(std::move(dir))
{
  while (dir_.size() > 1 && dir_.back() == '/')
    dir_.pop_back();
}

std::vector<std::string> Cache_Directory_Cleaner::mounts_below() const
{
  // The kernel lists mount points by their resolved paths.
  std::string dir = dir_;
  // The string from realpath() has to be freed here. If resolving fails, the path is used as it
  // was given.
  if (char *resolved = ::realpath(dir_.c_str(), nullptr))
  {
    dir = resolved;
    ::free(resolved);
  }
  std::vector<std::string> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line))
  {
    // id parent major:minor root mount-point ...
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    if (!(fields >> id >> parent >> device >> root >> mount_point))
      continue;
    std::string const path = unescape_mount_path(mount_point);
    // Several mounts stacked on one point appear on several lines but are listed once.
    if (is_below(path, dir) && std::find(mounts.begin(), mounts.end(), path) == mounts.end())
      mounts.push_back(path);
  }
  // Deepest first: a mount inside another mount goes before its parent.
  std::sort(mounts.begin(), mounts.end(), [](const std::string &a, const std::string &b) {
    // More slashes means deeper: "/cache/a/b" has three and comes before "/cache/a" with two. A
    // parent cannot be unmounted while something is still mounted inside it.
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  return mounts;
}

bool Cache_Directory_Cleaner::unmount(const std::string &mount_point) const
{
  // An argument list, no shell: the path is never parsed as a command.
  int status = 0;
  std::string error;
  std::string output;
  if (!subprocess({"umount", mount_point}, status,
                  [&output](const std::string &line) { output += (output.empty() ? "" : " ") + line; }, &error))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to run umount for %C: %C\n"), mount_point.c_str(), error.c_str()));
    return false;
  }
  if (subprocess_exit_code(status) != 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to unmount %C from the VMware cache directory (exit code %d): %C\n"),
               mount_point.c_str(), subprocess_exit_code(status), output.c_str()));
    return false;
  }
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Unmounted %C from the VMware cache directory.\n"), mount_point.c_str()));
  return true;
}

bool Cache_Directory_Cleaner::clean()
{
  // The results are not needed: a mount that stays is recognised and kept by remove_tree().
  for (const std::string &mount_point : mounts_below())
    unmount(mount_point);

  Identity top;
  if (!identify(AT_FDCWD, dir_.c_str(), top))
  {
    // A directory that does not exist is already clean, so this counts as success.
    if (errno == ENOENT)
      return true;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read VMware cache directory %C: %m\n"), dir_.c_str()));
    return false;
  }
  if (!S_ISDIR(top.mode))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("VMware cache path %C is not a directory, left as it is.\n"), dir_.c_str()));
    return false;
  }
  return remove_tree(AT_FDCWD, dir_.c_str(), dir_, top.mount_id, top.device);
}

bool Cache_Directory_Cleaner::remove_tree(int parent_fd, const char *name, const std::string &path,
                                          unsigned long long mount_id, unsigned long long device)
{
  // The name is opened relative to the parent's descriptor, and O_NOFOLLOW makes the call fail if
  // it is a symbolic link, so the walk does not leave the tree through one. path serves the log
  // lines only.
  int const fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open %C to empty it: %m\n"), path.c_str()));
    return false;
  }
  // From here the stream owns fd, and closedir() closes it; only when fdopendir() fails must it be
  // closed by hand. Until then fd serves the calls on the children, so each level of depth holds
  // one descriptor open.
  DIR *dir = ::fdopendir(fd);
  if (dir == nullptr)
  {
    ::close(fd);
    return false;
  }
  bool all_removed = true;
  while (struct dirent *entry = ::readdir(dir))
  {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
      continue;
    std::string const child_path = path + "/" + entry->d_name;
    Identity child;
    if (!identify(fd, entry->d_name, child))
    {
      all_removed = false;
      continue;
    }
    // Symbolic links come this way too: the link is removed, its target stays.
    if (!S_ISDIR(child.mode))
    {
      if (::unlinkat(fd, entry->d_name, 0) != 0)
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to remove %C: %m\n"), child_path.c_str()));
        all_removed = false;
      }
      continue;
    }
    // A directory on another mount is a mount point that could not be
    // unmounted: its files belong to that file system, never to the cache.
    bool const other_mount = child.device != device || (child.has_mount_id && child.mount_id != mount_id);
    if (other_mount)
    {
      ACE_ERROR((LM_WARNING, ACE_TEXT("Kept %C in the VMware cache directory: it is still mounted.\n"),
                 child_path.c_str()));
      all_removed = false;
      continue;
    }
    // The top directory's mount and device are handed down unchanged, so every level is compared
    // with the same origin.
    if (!remove_tree(fd, entry->d_name, child_path, mount_id, device))
      all_removed = false;
  }
  ::closedir(dir);
  // With something left inside, removing the directory could only fail and log a second error.
  if (!all_removed)
    return false;
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to remove %C: %m\n"), path.c_str()));
    return false;
  }
  return true;
}
