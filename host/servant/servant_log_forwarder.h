#ifndef SERVANT_SERVANT_LOG_FORWARDER_H
#define SERVANT_SERVANT_LOG_FORWARDER_H

#include "ace_ext/log_msg_callback_var.h"

#include <ace/Event_Handler.h>

#include <sys/types.h>

#include <string>

// Reads a servant's standard error on the reactor and hands each line to the
// log callback with the priority the servant gave it (LM_INFO for a line
// without one), naming the servant as its source where the callback takes
// one. Reference counted: its servant holds it to drain it before the
// servant's task is reported, the reactor while it is registered.
class Servant_Log_Forwarder : public ACE_Event_Handler
{
public:
  // Takes ownership of fd. source: the servant's name.
  Servant_Log_Forwarder(ACE_HANDLE fd, ACE_Log_Msg_Callback_var callback, pid_t pid, const std::string &source);

  ACE_HANDLE get_handle() const override { return fd_; }
  int handle_input(ACE_HANDLE) override;
  int handle_close(ACE_HANDLE, ACE_Reactor_Mask) override;

  // Forwards every line the pipe holds now, without waiting for more. At the
  // pipe's end it forwards an unfinished last line too and leaves the
  // reactor. Only on the reactor's thread.
  void drain();

private:
  ~Servant_Log_Forwarder() override;
  // One read; what read returned (lines complete so far are forwarded).
  ssize_t read_some();
  void forward_rest();
  void forward(const std::string &line);

  ACE_HANDLE fd_;
  ACE_Log_Msg_Callback_var callback_;
  pid_t pid_;
  std::string source_;
  std::string buffer_;
};

#endif
