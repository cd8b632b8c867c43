#include "backupd_pool_sweep.h"
#include "backupd_fd_io.h"
#include "backupd_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

namespace
{
  const char UPLOAD_MARK[] = ".upload-";
  const size_t UPLOAD_MARK_SIZE = sizeof UPLOAD_MARK - 1;
  const size_t SUFFIX_SIZE = 16;
  // Deeper trees are not the pools' own: they are passed over.
  const int MAX_DEPTH = 32;
  // A writer that finds its fresh partial upload taken away (by the sweep
  // of another server on the same pools) makes another; more is a fault.
  const int CREATE_TRIES = 3;


  int open_directory(int parent, const char *name)
  {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }

  bool lock(int fd, int operation)
  {
    int result;
    while ((result = ::flock(fd, operation)) != 0 && errno == EINTR)
      ;
    return result == 0;
  }

  // Whether name in dir is still the file open as fd: a name can be given
  // to another file between a look at it and a lock on it.
  bool same_file(int dir, const std::string &name, int fd)
  {
    struct stat named, open;
    return ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
  }

  std::string joined(const std::vector<std::string> &components, size_t from)
  {
    std::string path;
    for (size_t i = from; i < components.size(); ++i)
      path += (i == from ? "" : "/") + components[i];
    return path;
  }

  // A piece path as the storage routes resolve it: empty and "." components
  // name nothing.
  std::string normalised(const std::string &path)
  {
    std::vector<std::string> components;
    for (const std::string &part : path_components(path))
      if (!part.empty() && part != ".")
        components.push_back(part);
    return joined(components, 0);
  }

  void add_named(const std::vector<std::string> &paths, std::set<std::string> &named)
  {
    for (const std::string &path : paths)
      named.insert(normalised(path));
  }

  // A set names its pieces relative to where its run wrote them (the module
  // adds a folder of its own, the resource, before the path): a file is
  // named when any tail of its path inside the data directory is a piece
  // path. That keeps more than needed rather than less.
  bool is_named(const std::set<std::string> &named, std::vector<std::string> components, const std::string &name)
  {
    components.push_back(name);
    for (size_t from = 0; from < components.size(); ++from)
      if (named.count(joined(components, from)) != 0)
        return true;
    return false;
  }

  bool is_hidden(const std::string &name)
  {
    return name.empty() || name[0] == '.';
  }
}

struct Backupd_Pool_Sweep::Entry
{
  std::string name;
  struct stat st;
};

struct Backupd_Pool_Sweep::Pass
{
  // At the start: no connection of this server writes, so only the locks
  // of other processes keep a partial upload.
  bool any_age = false;
  // Unreferenced files are looked for only when the catalogue's piece
  // paths could be read.
  bool orphans = false;
  // The piece paths at the start of the pass: a first look. Every removal
  // looks again under the store's lock.
  std::set<std::string> named;
};

Backupd_Pool_Sweep::Backupd_Pool_Sweep(Backupd_Store &store, std::string pools_dir, const Times &times)
  : store_(store), catalog_(store), pools_dir_(std::move(pools_dir)), times_(times)
{
}

Backupd_Pool_Sweep::~Backupd_Pool_Sweep()
{
  stop();
}

bool Backupd_Pool_Sweep::is_partial_upload(const std::string &name)
{
  size_t const tail = UPLOAD_MARK_SIZE + SUFFIX_SIZE;
  if (name.size() < 2 + tail || name[0] != '.' || name.compare(name.size() - tail, UPLOAD_MARK_SIZE, UPLOAD_MARK) != 0)
    return false;
  for (size_t i = name.size() - SUFFIX_SIZE; i < name.size(); ++i)
    if (!isxdigit(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

int Backupd_Pool_Sweep::create_partial_upload(int dir, const std::string &name, std::string &temp)
{
  for (int attempt = 0; attempt < CREATE_TRIES; ++attempt)
  {
    temp = "." + name + UPLOAD_MARK + random_suffix();
    int const fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
      return -1;
    // Between the creation and the lock a sweep may judge the file nobody's
    // and remove it: once held, it is checked to be still there.
    if (lock(fd, LOCK_SH) && same_file(dir, temp, fd))
      return fd;
    int const error = errno;
    ::close(fd);
    errno = error != 0 ? error : EAGAIN;
  }
  errno = EAGAIN;
  return -1;
}

bool Backupd_Pool_Sweep::hold_directory(int dir)
{
  return lock(dir, LOCK_SH);
}

void Backupd_Pool_Sweep::remove_dead_uploads()
{
  Pass pass;
  pass.any_age = true;
  sweep_pools(pass);
}

void Backupd_Pool_Sweep::start()
{
  std::lock_guard<std::mutex> guard(mutex_);
  if (thread_.joinable())
    return;
  stop_ = false;
  thread_ = std::thread([this] { run(); });
}

void Backupd_Pool_Sweep::stop()
{
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

bool Backupd_Pool_Sweep::stopping()
{
  std::lock_guard<std::mutex> guard(mutex_);
  return stop_;
}

void Backupd_Pool_Sweep::run()
{
  std::unique_lock<std::mutex> guard(mutex_);
  while (!stop_)
  {
    guard.unlock();
    sweep();
    guard.lock();
    wake_.wait_for(guard, times_.interval, [this] { return stop_; });
  }
}

void Backupd_Pool_Sweep::sweep()
{
  Pass pass;
  pass.orphans = catalog_.open() && catalog_.with_piece_paths([&pass](const std::vector<std::string> &paths) {
    add_named(paths, pass.named);
    return true;
  });
  if (!pass.orphans)
    std::fprintf(stderr, "backupd: the catalogue cannot be read: files no backup set names stay this time\n");
  sweep_pools(pass);
}

void Backupd_Pool_Sweep::sweep_pools(Pass &pass)
{
  Fd pools(::open(pools_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<Entry> files;
  std::vector<std::string> names;
  if (pools.get() < 0 || !list_directory(pools.get(), files, names))
    return;
  for (const std::string &pool : names)
  {
    if (stopping())
      return;
    if (is_safe_name(pool) && store_.pool_exists(pool))
      sweep_pool(pool, pass);
  }
}

void Backupd_Pool_Sweep::sweep_pool(const std::string &pool, Pass &pass)
{
  Fd root(::open((pools_dir_ + "/" + pool).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0)
    return;
  // Partial uploads land in both; only the data directory holds the images
  // that sets name.
  for (const char *area : {"data", "filesystems"})
  {
    Fd dir(open_directory(root.get(), area));
    std::vector<std::string> components;
    if (dir.get() >= 0)
      walk(dir.get(), pool + "/" + area, components, std::string(area) == "data", pass, 0);
  }
}

void Backupd_Pool_Sweep::walk(int dir, const std::string &shown, std::vector<std::string> &components, bool data,
                              Pass &pass, int depth)
{
  std::vector<Entry> files;
  std::vector<std::string> subdirs;
  if (depth > MAX_DEPTH || !list_directory(dir, files, subdirs))
    return;
  remove_stale_uploads(dir, shown, files, pass.any_age);
  if (data && pass.orphans)
    sweep_directory(dir, shown, components, files, pass);
  for (const std::string &name : subdirs)
  {
    if (stopping())
      return;
    Fd sub(open_directory(dir, name.c_str()));
    if (sub.get() < 0)
      continue;
    components.push_back(name);
    walk(sub.get(), shown + "/" + name, components, data, pass, depth + 1);
    components.pop_back();
  }
}

// A partial upload is dead when nobody holds it: its writer holds it from
// its creation until it takes its name or is removed, and a killed writer's
// hold ends with its process. The age only spares the files of writers that
// do not lock (another host's server on a shared pool).
void Backupd_Pool_Sweep::remove_stale_uploads(int dir, const std::string &shown, const std::vector<Entry> &files,
                                              bool any_age)
{
  for (const Entry &file : files)
  {
    if (!is_partial_upload(file.name) || (!any_age && !older_than(file, times_.stale_upload)))
      continue;
    Fd fd(::openat(dir, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 || !lock(fd.get(), LOCK_EX | LOCK_NB) || !same_file(dir, file.name, fd.get()))
      continue;
    if (::unlinkat(dir, file.name.c_str(), 0) == 0)
      std::fprintf(stderr, "backupd: removed %s/%s: a partial upload no connection writes any more\n", shown.c_str(),
                   file.name.c_str());
  }
}

// What the server knows of a running backup is what it writes: a run writes
// all its pieces into one directory and commits them together after its
// last write, so a file written at its start may be much older than the
// run, but the directory is never quiet while the run goes on. A file no
// committed set names therefore goes only when
// - nobody writes into its directory (no writer holds it: an upload in
//   progress holds it from its start until its file takes its name), and
// - nothing in the directory was written for the orphan time, which is
//   longer than a run stays silent between two writes, or between its last
//   write and its commit (retries included);
// and the check against the catalogue and the removal happen under the
// store's lock, so that no commit falls between them. Hidden files (partial
// uploads, marks) are never taken for pieces.
void Backupd_Pool_Sweep::sweep_directory(int dir, const std::string &shown,
                                         const std::vector<std::string> &components,
                                         const std::vector<Entry> &files, Pass &pass)
{
  bool suspect = false;
  for (const Entry &file : files)
  {
    if (!older_than(file, times_.orphan))
      return;
    suspect = suspect || (!is_hidden(file.name) && !is_named(pass.named, components, file.name));
  }
  if (!suspect || !lock(dir, LOCK_EX | LOCK_NB))
    return;
  // Held: nobody writes into it now. A writer that ended just before left
  // a new file, seen here.
  std::vector<Entry> now;
  std::vector<std::string> subdirs;
  bool quiet = list_directory(dir, now, subdirs);
  for (const Entry &file : now)
    quiet = quiet && older_than(file, times_.orphan);
  if (quiet)
    catalog_.with_piece_paths([&](const std::vector<std::string> &paths) {
      std::set<std::string> named;
      add_named(paths, named);
      for (const Entry &file : now)
      {
        if (is_hidden(file.name) || is_named(named, components, file.name))
          continue;
        if (::unlinkat(dir, file.name.c_str(), 0) == 0)
          std::fprintf(stderr, "backupd: removed %s/%s: no backup set names it\n", shown.c_str(), file.name.c_str());
      }
      return true;
    });
  lock(dir, LOCK_UN);
}

bool Backupd_Pool_Sweep::older_than(const Entry &file, std::chrono::seconds age) const
{
  auto const written = std::chrono::system_clock::time_point(
    std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(file.st.st_mtim.tv_sec) + std::chrono::nanoseconds(file.st.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - written >= age;
}

// The regular files and the directories of dir, links not followed.
bool Backupd_Pool_Sweep::list_directory(int dir, std::vector<Entry> &files, std::vector<std::string> &subdirs)
{
  int const copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR *listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (listing == nullptr)
  {
    if (copy >= 0)
      ::close(copy);
    return false;
  }
  ::rewinddir(listing);
  while (dirent *entry = ::readdir(listing))
  {
    Entry found;
    found.name = entry->d_name;
    if (found.name == "." || found.name == ".." ||
        ::fstatat(dir, found.name.c_str(), &found.st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    if (S_ISDIR(found.st.st_mode))
      subdirs.push_back(found.name);
    else if (S_ISREG(found.st.st_mode))
      files.push_back(found);
  }
  ::closedir(listing);
  return true;
}
