#include "servant/servant_log_forwarder.h"

#include <ace/Log_Record.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_unistd.h>

#include <cerrno>

namespace
{
  // A line longer than this is passed on in pieces.
  const size_t MAX_LINE = 4096;
}

Servant_Log_Forwarder::Servant_Log_Forwarder(ACE_HANDLE fd, ACE_Log_Msg_Callback_var callback, pid_t pid)
  : fd_(fd), callback_(std::move(callback)), pid_(pid)
{
}

Servant_Log_Forwarder::~Servant_Log_Forwarder()
{
  if (fd_ != ACE_INVALID_HANDLE)
    ACE_OS::close(fd_);
}

int Servant_Log_Forwarder::handle_input(ACE_HANDLE)
{
  char chunk[4096];
  ssize_t const n = ACE_OS::read(fd_, chunk, sizeof chunk);
  if (n < 0)
    return errno == EINTR || errno == EAGAIN ? 0 : -1;
  if (n == 0)
  {
    if (!buffer_.empty())
      forward(buffer_);
    return -1;
  }
  buffer_.append(chunk, n);
  size_t start = 0;
  for (size_t end; (end = buffer_.find('\n', start)) != std::string::npos; start = end + 1)
    forward(buffer_.substr(start, end - start));
  buffer_.erase(0, start);
  while (buffer_.size() > MAX_LINE)
  {
    forward(buffer_.substr(0, MAX_LINE));
    buffer_.erase(0, MAX_LINE);
  }
  return 0;
}

int Servant_Log_Forwarder::handle_close(ACE_HANDLE, ACE_Reactor_Mask)
{
  delete this;
  return 0;
}

void Servant_Log_Forwarder::forward(const std::string &line)
{
  if (!callback_)
    return;
  ACE_Log_Record record(LM_INFO, ACE_OS::gettimeofday(), pid_);
  std::string const text = line + "\n";
  record.msg_data(text.c_str());
  callback_->log(record);
}
