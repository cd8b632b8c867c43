/*
 * Writes each message as one line to the descriptor, going on after partial writes until the whole
 * line is out.
 */
#include "pipe_channel.h"

#include <ace/Log_Msg.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

int Pipe_Channel::send(const JSON_RPC_Object &object)
{
  std::string line = object.to_string();
  if (line.empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to send answer: it cannot be written as JSON.\n")));
    return -1;
  }
  line += '\n';
  size_t done = 0;
  while (done < line.size())
  {
    // A caller that went away must not end this process with SIGPIPE.
    ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    // A pipe refuses send() with ENOTSOCK; write() has no MSG_NOSIGNAL, so there the process's
    // SIGPIPE handler must keep it alive.
    if (n < 0 && errno == ENOTSOCK)
      n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to send answer: %m.\n")));
      return -1;
    }
    done += n;
  }
  // Counted only once the line went out whole.
  ++sent_;
  return 0;
}
