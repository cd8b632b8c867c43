#ifndef SERVANT_SERVANT_CALLER_WATCH_H
#define SERVANT_SERVANT_CALLER_WATCH_H

#include <sys/types.h>

#include <atomic>
#include <thread>

// Watches, from inside a servant process, whether the process that started
// it is still there. A servant whose caller died (killed, crashed) has no
// one to answer and no one to commit what it stores: its service takes the
// caller's end for a cancellation and cleans up as a cancelled run does.
//
// The caller is gone when the other end of the channel closed (only the
// caller holds it, and it closes it only once the servant ended or after
// killing it) or when this process was handed to another parent. The
// channel is what tells first: a parent that died before the watch began
// already left it closed. No parent-death signal: it comes when the thread
// that started the child ends, which a live caller's thread may do.
class Servant_Caller_Watch
{
public:
  Servant_Caller_Watch();
  ~Servant_Caller_Watch();
  Servant_Caller_Watch(const Servant_Caller_Watch &) = delete;
  Servant_Caller_Watch &operator=(const Servant_Caller_Watch &) = delete;

  // Starts watching on a thread of its own; channel_fd is the servant's end
  // of its channel, watched only when it is a socket. False (logged) when
  // the thread cannot start; the servant then runs unwatched.
  bool start(int channel_fd);
  // Ends the watch; what it saw stays seen.
  void stop();

  // True once a watch of this process saw its caller gone.
  static bool caller_gone();

private:
  void run();
  bool channel_closed() const;
  void close_wake();

  int channel_fd_;
  // Written by stop, so that the watch ends at once rather than at its
  // next look.
  int wake_fd_;
  pid_t parent_;
  std::atomic<bool> stopping_;
  std::thread thread_;
};

#endif
