#include "job/job_activity.h"

#include "runtime/path_conf.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_fcntl.h>
#include <ace/OS_NS_sys_mman.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace
{
  const char activity_magic[4] = {'J', 'A', 'C', 'T'};
  const char activity_prefix[] = "/var/opt/quorvan/kestrum3/$COMPONENT/act";

  // The file name of an id's record; empty for an id that names no file.
  std::string record_name(const std::string &id, const char *suffix)
  {
    if (id.empty() || id[0] == '.' || id.find('/') != std::string::npos || id.find('\0') != std::string::npos)
      return std::string();
    return id + suffix;
  }
}

const char *job_state_text(int32_t state)
{
  switch (state)
  {
  case JOB_STATE_NONE: return "none";
  case JOB_STATE_IDLE: return "idle";
  case JOB_STATE_RUNNING: return "running";
  case JOB_STATE_PAUSING: return "pausing";
  case JOB_STATE_PAUSED: return "paused";
  case JOB_STATE_COMPLETING: return "completing";
  case JOB_STATE_CANCELING: return "canceling";
  case JOB_STATE_CANCELED: return "canceled";
  case JOB_STATE_SKIPPED: return "skipped";
  case JOB_STATE_ABORTING: return "aborting";
  case JOB_STATE_SWITCHING: return "switching";
  default: return "unknown";
  }
}

Job_Activity_Handle::Job_Activity_Handle() : mapped_(false) {}

Job_Activity_Handle::~Job_Activity_Handle()
{
  close();
}

std::string Job_Activity_Handle::path(const std::string &id, const char *suffix)
{
  std::string const name = record_name(id, suffix);
  if (name.empty())
    return std::string();
  return Path_Conf(activity_prefix, nullptr, false, name.c_str(), 0).str();
}

int Job_Activity_Handle::open(const std::string &id, bool create, bool cloexec, mode_t mode)
{
  close();
  std::string const name = record_name(id, ".jact");
  if (name.empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open job activity of \"%C\": not a job id\n"), id.c_str()));
    return -1;
  }
  std::string const file = Path_Conf(activity_prefix, nullptr, create, name.c_str(), mode).str();
  if (file.empty())
    return -1;

  int flags = O_RDWR | (create ? O_CREAT : 0);
  size_t const length = create ? DEFAULT_SIZE : static_cast<size_t>(-1);
  if (map_.map(file.c_str(), length, flags, create ? (mode & 0666) : 0, PROT_RDWR, ACE_MAP_SHARED) != 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to memory map %C, errno=%d, %m\n"), file.c_str(), errno));
    return -1;
  }
  mapped_ = true;
  if (map_.size() < sizeof(Job_Activity))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to memory map %C: the file is too short\n"), file.c_str()));
    close();
    return -1;
  }
  if (cloexec)
    ::fcntl(map_.handle(), F_SETFD, ::fcntl(map_.handle(), F_GETFD) | FD_CLOEXEC);

  if (create && !valid())
  {
    Job_Activity *record = get();
    std::memset(record, 0, sizeof *record);
    record->version = 1;
    record->state = JOB_STATE_IDLE;
    std::memcpy(record->magic, activity_magic, sizeof activity_magic);
  }
  return 0;
}

void Job_Activity_Handle::close()
{
  if (!mapped_)
    return;
  map_.close();
  mapped_ = false;
}

Job_Activity *Job_Activity_Handle::get() const
{
  return mapped_ ? static_cast<Job_Activity *>(map_.addr()) : nullptr;
}

bool Job_Activity_Handle::valid() const
{
  Job_Activity const *record = get();
  return record != nullptr && std::memcmp(record->magic, activity_magic, sizeof activity_magic) == 0;
}

int Job_Activity_Handle::sync()
{
  if (!mapped_)
    return -1;
  // The record is shared through the page cache: every process that maps
  // it, or reads the file, sees each change at once. A synchronous flush
  // would only wait for the disk, and on a busy filesystem for much more
  // than this page (a journal commit flushes the data of other files too:
  // after a restore, gigabytes), at every run's end. The writeback is
  // started, not waited for.
  return map_.sync(MS_ASYNC);
}
