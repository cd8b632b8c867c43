/*
 * Turns the byte stream of a servant's error pipe into log records. Reads go into a buffer,
 * complete lines are cut off and forwarded, and the unfinished tail waits for more. The reactor's
 * callbacks and drain share buffer and descriptor without a lock, so they must run on one thread.
 */
#include "servant/servant_log_forwarder.h"

#include "ace_ext/log_source_callback.h"
#include "servant/servant_log_line.h"

#include <ace/Log_Record.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Reactor.h>

#include <fcntl.h>

#include <cerrno>

namespace
{
  // A line longer than this is passed on in pieces.
  const size_t MAX_LINE = 4096;
}

Servant_Log_Forwarder::Servant_Log_Forwarder(ACE_HANDLE fd, ACE_Log_Msg_Callback_var callback, pid_t pid,
                                             const std::string &source)
  : fd_(fd), callback_(std::move(callback)), pid_(pid), source_(source)
{
  // With counting enabled the reactor holds its own reference while the handler is registered.
  this->reference_counting_policy().value(ACE_Event_Handler::Reference_Counting_Policy::ENABLED);
}

Servant_Log_Forwarder::~Servant_Log_Forwarder()
{
  if (fd_ != ACE_INVALID_HANDLE)
    ACE_OS::close(fd_);
}

ssize_t Servant_Log_Forwarder::read_some()
{
  char chunk[4096];
  ssize_t const n = ACE_OS::read(fd_, chunk, sizeof chunk);
  if (n <= 0)
    return n;
  buffer_.append(chunk, n);
  size_t start = 0;
  for (size_t end; (end = buffer_.find('\n', start)) != std::string::npos; start = end + 1)
    forward(buffer_.substr(start, end - start));
  // "ab\ncd\nef" forwards "ab" and "cd"; start is then 6 and "ef" stays.
  buffer_.erase(0, start);
  while (buffer_.size() > MAX_LINE)
  {
    forward(buffer_.substr(0, MAX_LINE));
    buffer_.erase(0, MAX_LINE);
  }
  return n;
}

int Servant_Log_Forwarder::handle_input(ACE_HANDLE)
{
  ssize_t const n = read_some();
  if (n > 0)
    return 0;
  if (n < 0)
    return errno == EINTR || errno == EAGAIN ? 0 : -1;
  forward_rest();
  return -1;
}

void Servant_Log_Forwarder::drain()
{
  if (fd_ == ACE_INVALID_HANDLE)
    return;
  // The reactor may have seen nothing yet of what is there: read on until
  // the pipe is empty, never waiting.
  int const flags = ::fcntl(fd_, F_GETFL);
  // Otherwise the loop below would block on an empty pipe whose writer is still open.
  if (flags >= 0)
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  ssize_t n;
  while ((n = read_some()) > 0 || (n < 0 && errno == EINTR))
    ;
  // An empty but open pipe ends with EAGAIN: the unfinished line stays buffered and the handler
  // registered.
  if (n != 0)
    return;
  forward_rest();
  // This leads to handle_close, which closes the descriptor.
  if (this->reactor() != nullptr)
    this->reactor()->remove_handler(this, ACE_Event_Handler::READ_MASK);
}

int Servant_Log_Forwarder::handle_close(ACE_HANDLE, ACE_Reactor_Mask)
{
  if (fd_ != ACE_INVALID_HANDLE)
    ACE_OS::close(fd_);
  // Keeps the destructor and a later drain off a closed descriptor.
  fd_ = ACE_INVALID_HANDLE;
  return 0;
}

void Servant_Log_Forwarder::forward_rest()
{
  if (!buffer_.empty())
    forward(buffer_);
  buffer_.clear();
}

void Servant_Log_Forwarder::forward(const std::string &line)
{
  if (!callback_)
    return;
  std::string text;
  ACE_Log_Priority const priority = read_servant_log_line(line, text);
  ACE_Log_Record record(priority, ACE_OS::gettimeofday(), pid_);
  // Puts back the newline that read_some cut off.
  text += "\n";
  record.msg_data(text.c_str());
  if (Log_Source_Callback *sourced = dynamic_cast<Log_Source_Callback *>(callback_.get()))
    sourced->log(record, source_);
  else
    callback_->log(record);
}
