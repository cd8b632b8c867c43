/*
 * Sleeps until inotify reports a change in one directory or the time runs out, falling back to a
 * plain sleep when the watch could not be set.
 */
#include "directory_change_wait.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <thread>

Directory_Change_Wait::Directory_Change_Wait(const std::string &directory)
  : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
  if (fd_ >= 0 && ::inotify_add_watch(fd_, directory.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0)
  {
    ::close(fd_);
    fd_ = -1;
  }
}

Directory_Change_Wait::~Directory_Change_Wait()
{
  if (fd_ >= 0)
    ::close(fd_);
}

void Directory_Change_Wait::wait(std::chrono::milliseconds longest)
{
  if (fd_ < 0)
  {
    std::this_thread::sleep_for(longest);
    return;
  }
  struct pollfd watched = {fd_, POLLIN, 0};
  if (::poll(&watched, 1, static_cast<int>(longest.count())) <= 0)
    return;
  // The events only wake the caller; what changed is read from the files.
  alignas(struct inotify_event) char events[4096];
  // Empties the queue, or the next poll would return at once for old events; the non-blocking read
  // fails when nothing is left, which ends the loop.
  while (::read(fd_, events, sizeof events) > 0)
  {
  }
}
