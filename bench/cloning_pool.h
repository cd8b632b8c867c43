#ifndef BENCH_CLONING_POOL_H
#define BENCH_CLONING_POOL_H

// A filesystem that clones files (XFS with reflink, on a loop device over a
// sparse file of the work directory), mounted where the backup server
// stand-in keeps a pool, before the pool is made: the server then makes its
// snapshots and filesystems by cloning (it tries FICLONE before copying), as
// a storage server does. Needs root and mkfs.xfs; where the machine does not
// allow it, mount() says why and the pool stays on the plain filesystem.
// Unmounted and removed at destruction.

#include <string>

class Cloning_Pool
{
public:
  Cloning_Pool() = default;
  Cloning_Pool(const Cloning_Pool &) = delete;
  Cloning_Pool &operator=(const Cloning_Pool &) = delete;
  ~Cloning_Pool();

  // image: the sparse file to make the filesystem in; where: the directory to
  // mount it on (made when missing). False with why() set.
  bool mount(const std::string &image, const std::string &where);
  // Unmounts it now (the destructor does otherwise); lazily when a process
  // still holds a file there.
  void unmount();
  const std::string &why() const { return why_; }
  bool mounted() const { return !where_.empty(); }

private:
  bool run(const std::string &command, const char *what);

  std::string image_, where_, why_;
};

#endif
