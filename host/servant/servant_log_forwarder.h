#ifndef SERVANT_SERVANT_LOG_FORWARDER_H
#define SERVANT_SERVANT_LOG_FORWARDER_H

#include "ace_ext/log_msg_callback_var.h"

#include <ace/Event_Handler.h>

#include <sys/types.h>

#include <string>

// Reads a servant's standard error on the reactor and hands each line to the
// log callback as an LM_INFO record. Deletes itself when the pipe closes.
class Servant_Log_Forwarder : public ACE_Event_Handler
{
public:
  // Takes ownership of fd.
  Servant_Log_Forwarder(ACE_HANDLE fd, ACE_Log_Msg_Callback_var callback, pid_t pid);

  ACE_HANDLE get_handle() const override { return fd_; }
  int handle_input(ACE_HANDLE) override;
  int handle_close(ACE_HANDLE, ACE_Reactor_Mask) override;

private:
  ~Servant_Log_Forwarder() override;
  void forward(const std::string &line);

  ACE_HANDLE fd_;
  ACE_Log_Msg_Callback_var callback_;
  pid_t pid_;
  std::string buffer_;
};

#endif
