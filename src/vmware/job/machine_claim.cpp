/*
 * Keeps two tasks from working on one machine by an exclusive lock on a file named after it.
 * Taking a claim opens the file, locks it without waiting, checks that the path still leads to it
 * and only then writes the holder's line. The open descriptor is the claim: it stays in the object
 * until release.
 */
#include "vmware/job/machine_claim.h"

#include "vmware/common/held_file.h"

#include "runtime/path_conf.h"

#include <ace/Log_Msg.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace
{
  const char CLAIM_DIR[] = "/var/opt/quorvan/kestrum3/$COMPONENT/claims/vmware";
  // What a holder writes is one short line; more is not read.
  const size_t HOLDER_TEXT_LIMIT = 512;

  std::string first_line_of(int fd)
  {
    char text[HOLDER_TEXT_LIMIT];
    ssize_t const got = ::pread(fd, text, sizeof text, 0);
    if (got <= 0)
      return std::string();
    std::string line(text, static_cast<size_t>(got));
    size_t const end = line.find('\n');
    if (end != std::string::npos)
      line.erase(end);
    for (char &c : line)
      if (static_cast<unsigned char>(c) < 0x20)
        c = ' ';
    return line;
  }

  void write_holder(int fd, const std::string &what)
  {
    std::string const line = what + "\n";
    // The claim holds without the text: others then only cannot name us.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()))
      ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to write the holder of VM claim %C, %m\n"), what.c_str()));
  }
}

Machine_Claim::~Machine_Claim()
{
  release();
}

std::string Machine_Claim::path_of(const std::string &instance_uuid)
{
  Path_Conf const conf(CLAIM_DIR, nullptr, true, held_file::safe_name(instance_uuid).c_str(), 0750);
  return conf.valid() ? conf.str() : std::string();
}

Machine_Claim::Outcome Machine_Claim::take(const std::string &instance_uuid, const std::string &what)
{
  // An earlier claim of this object is given up first, even if the new attempt then ends BUSY or
  // FAILED.
  release();
  holder_.clear();
  std::string const path = path_of(instance_uuid);
  // A second try only after a file that was unlinked under us.
  for (int attempt = 0; !path.empty() && attempt < 2; ++attempt)
  {
    // There is no O_TRUNC because the file may belong to a live holder, whose line is read below
    // when the lock is refused.
    int const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
      break;
    struct flock lock = held_file::whole_file(F_WRLCK);
    // An open file description lock also conflicts between two opens within one process, which a
    // classic POSIX record lock would not.
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0)
    {
      int const error = errno;
      if (error == EAGAIN || error == EACCES)
      {
        holder_ = first_line_of(fd);
        ::close(fd);
        return BUSY;
      }
      ::close(fd);
      // close may change errno, and the message after the loop prints it.
      errno = error;
      break;
    }
    // The previous holder may have unlinked the file between our open and our lock; a lock on a
    // nameless file would keep nobody out, since others would create a new one.
    if (held_file::still_named(fd, path))
    {
      write_holder(fd, what);
      fd_ = fd;
      path_ = path;
      return TAKEN;
    }
    ::close(fd);
  }
  ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to claim VM %C for %C, %m\n"), instance_uuid.c_str(), what.c_str()));
  return FAILED;
}

void Machine_Claim::release()
{
  held_file::release(fd_, path_);
}
