#include "cloning_pool.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace
{
// Room for the pool's images, snapshots and filesystems: the file is sparse,
// and clones share their blocks.
const char IMAGE_SIZE[] = "16G";
}

Cloning_Pool::~Cloning_Pool()
{
  unmount();
  if (!image_.empty())
    ::unlink(image_.c_str());
}

void Cloning_Pool::unmount()
{
  if (!where_.empty() && std::system(("umount '" + where_ + "' 2>/dev/null").c_str()) != 0)
    // A process of the run may still hold a file there: detach it now, the
    // kernel lets go once it is closed.
    std::system(("umount -l '" + where_ + "' 2>/dev/null").c_str());
  where_.clear();
}

bool Cloning_Pool::run(const std::string &command, const char *what)
{
  if (std::system((command + " >/dev/null 2>&1").c_str()) == 0)
    return true;
  why_ = std::string(what) + " failed (" + command + ")";
  return false;
}

bool Cloning_Pool::mount(const std::string &image, const std::string &where)
{
  if (::geteuid() != 0)
    return why_ = "not root: a loop device cannot be mounted", false;
  if (std::system("command -v mkfs.xfs >/dev/null 2>&1") != 0)
    return why_ = "no mkfs.xfs (xfsprogs, scripts/setup.sh)", false;
  std::error_code ec;
  std::filesystem::create_directories(where, ec);
  ::unlink(image.c_str());
  if (!run("truncate -s " + std::string(IMAGE_SIZE) + " '" + image + "'", "making the image"))
    return false;
  image_ = image;
  if (!run("mkfs.xfs -q -f -m reflink=1 '" + image + "'", "mkfs.xfs") ||
      !run("mount -o loop '" + image + "' '" + where + "'", "the loop mount"))
    return false;
  where_ = where;
  // The filesystem clones when cp can clone a file on it.
  std::string const probe = where + "/.clone-probe";
  std::ofstream(probe) << "probe";
  bool const clones = run("cp --reflink=always '" + probe + "' '" + probe + ".2'", "a clone on the filesystem");
  ::unlink(probe.c_str());
  ::unlink((probe + ".2").c_str());
  return clones;
}
