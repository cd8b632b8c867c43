/*
 * Writes each message as one newline-ended line to the descriptor, under a mutex that also guards
 * the sent count.
 */
#include "json_rpc/socket_json_rpc_channel.h"

#include <ace/Log_Msg.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

int Socket_JSON_RPC_Channel::send(const JSON_RPC_Object &object)
{
  std::string line = object.to_string();
  if (line.empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to send JSON-RPC message: it cannot be written as JSON.\n")));
    return -1;
  }
  line += '\n';
  // Taken after the text is built and held over all partial writes; releasing it between two of
  // them would let another worker's line into the middle.
  std::lock_guard<std::mutex> lock(mutex_);
  size_t done = 0;
  while (done < line.size())
  {
    // A peer that went away must not end this process with SIGPIPE.
    ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    // send() works on sockets only, so for a pipe the same bytes go through write().
    if (n < 0 && errno == ENOTSOCK)
      n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to send JSON-RPC message: %m.\n")));
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  ++sent_;
  return 0;
}

unsigned int Socket_JSON_RPC_Channel::sent() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}
