#include "backupd_tree.h"

#include "backupd_fd_io.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace
{
  const size_t BUFFER_BYTES = 1 << 20;
  // Bytes copied in the kernel at a time: the device writes each piece out
  // while the next is copied, so that the closing fsync finds little left.
  const size_t KERNEL_COPY_BYTES = 64 << 20;



  // What copy_file_range answers when it cannot copy between these two
  // files at all (another filesystem, a kernel or filesystem without it),
  // as opposed to a copy that failed.
  bool in_kernel_copy_refused(int error)
  {
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
  }

  // Copies one file's bytes to the same offsets of another: in the kernel,
  // with no pass through this process, until the kernel refuses; through a
  // buffer from then on.
  class Range_Copier
  {
  public:
    Range_Copier(int in, int out) : in_(in), out_(out) {}

    // Copies [at, end); false with errno set when it cannot, ENODATA when
    // the source ends before end.
    bool copy(off_t at, off_t end)
    {
      while (at < end)
      {
        ssize_t const done = in_kernel_ ? copy_in_kernel(at, end) : copy_through_buffer(at, end);
        if (done < 0 && errno == EINTR)
          continue;
        if (done < 0 && in_kernel_ && in_kernel_copy_refused(errno))
        {
          in_kernel_ = false;
          continue;
        }
        if (done == 0)
          errno = ENODATA;
        if (done <= 0)
          return false;
        // Only a hint: fsync reports what fails to reach the device.
        ::sync_file_range(out_, at, done, SYNC_FILE_RANGE_WRITE);
        at += done;
      }
      return true;
    }

  private:
    ssize_t copy_in_kernel(off_t at, off_t end)
    {
      loff_t from = at;
      loff_t to = at;
      size_t const want = static_cast<size_t>(std::min<off_t>(end - at, static_cast<off_t>(KERNEL_COPY_BYTES)));
      return ::copy_file_range(in_, &from, out_, &to, want, 0);
    }

    ssize_t copy_through_buffer(off_t at, off_t end)
    {
      if (buffer_.empty())
        buffer_.resize(BUFFER_BYTES);
      size_t const want = static_cast<size_t>(std::min<off_t>(end - at, static_cast<off_t>(buffer_.size())));
      ssize_t const got = ::pread(in_, buffer_.data(), want, at);
      if (got > 0 && !pwrite_all(out_, buffer_.data(), static_cast<size_t>(got), static_cast<uint64_t>(at)))
        return -1;
      return got;
    }

    int in_;
    int out_;
    bool in_kernel_ = true;
    std::vector<char> buffer_;
  };

  // Copies the data areas only; what lies between stays a hole.
  bool copy_data_areas(int in, int out, off_t size)
  {
    Range_Copier copier(in, out);
    off_t data = ::lseek(in, 0, SEEK_DATA);
    while (data >= 0 && data < size)
    {
      off_t hole = ::lseek(in, data, SEEK_HOLE);
      if (hole < 0 || hole > size)
        hole = size;
      if (!copier.copy(data, hole))
        return false;
      data = ::lseek(in, hole, SEEK_DATA);
    }
    // SEEK_DATA past the last data area ends with ENXIO.
    return (data >= 0 || errno == ENXIO) && ::ftruncate(out, size) == 0;
  }

  bool copy_file(const fs::path &from, const fs::path &to, std::string &error)
  {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st;
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0)
      return error = from.string() + ": " + strerror(errno), false;
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
    if (out.get() < 0)
      return error = to.string() + ": " + strerror(errno), false;
    if (::ioctl(out.get(), FICLONE, in.get()) == 0)
      return true;
    if (!copy_data_areas(in.get(), out.get(), st.st_size) || ::fsync(out.get()) != 0)
      return error = to.string() + ": " + strerror(errno), false;
    return true;
  }
}

namespace backupd_tree
{
  bool copy(const std::string &from, const std::string &to, std::string &error)
  {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec)
      return error = to + ": " + ec.message(), false;
    fs::recursive_directory_iterator it(from, ec), end;
    for (; !ec && it != end; it.increment(ec))
    {
      // Lexically: resolving the path would name a symbolic link after
      // what it points to.
      fs::path const target = fs::path(to) / it->path().lexically_relative(from);
      fs::file_status const status = it->symlink_status(ec);
      if (ec)
        break;
      if (fs::is_directory(status))
        fs::create_directory(target, ec);
      else if (fs::is_symlink(status))
        fs::copy_symlink(it->path(), target, ec);
      else if (fs::is_regular_file(status) && !copy_file(it->path(), target, error))
        return false;
    }
    if (ec)
      return error = from + ": " + ec.message(), false;
    return true;
  }

  bool flush(const std::string &dir)
  {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.get() >= 0 && ::syncfs(fd.get()) == 0;
  }

  uint64_t allocated_bytes(const std::string &dir)
  {
    uint64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    {
      struct stat st;
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
        total += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return total;
  }
}
