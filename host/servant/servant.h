#ifndef SERVANT_SERVANT_H
#define SERVANT_SERVANT_H

#include "ace_ext/log_msg_callback_var.h"
#include "json_rpc/json_rpc_object.h"

#include <ace/Process.h>
#include <ace/SOCK_Stream.h>
#include <ace/Svc_Handler.h>
#include <ace/Synch_Traits.h>

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

class ACE_Reactor;
class Servant_Log_Forwarder;

// The client of one servant process: reset names the program and its
// service configuration, process_options holds the child's environment, and
// call starts the child, sends it one JSON-RPC request and hands the answer
// to handle_input_i on the reactor's thread. The answer is handed on once
// the child has ended and every line of its log was passed on (or, for a
// child that lingers, ANSWER_GRACE seconds after it came), so that a task
// judged on it has its servant's whole log. When the channel closes (after
// the answer, or without one because the child died or gave up) the child is
// reaped (killed first if it never answered), handle_close_i runs and a
// dynamically allocated servant deletes itself.
//
// The channel is a Unix socket pair: the child reads the request from its
// standard input and writes the answer to its standard output, each message
// one line of JSON text. With a log callback the child's standard error is
// read line by line into it; without one the child shares the caller's.
class Servant : public ACE_Svc_Handler<ACE_SOCK_Stream, ACE_NULL_SYNCH>
{
public:
  typedef ACE_Svc_Handler<ACE_SOCK_Stream, ACE_NULL_SYNCH> super;

  // The longest answer line read; a longer one fails the call.
  enum { MAX_ANSWER_LENGTH = 64 * 1024 * 1024 };
  // Seconds a child may go on after its answer before the answer is handed
  // on without the rest of its log.
  enum { ANSWER_GRACE = 60 };

  // flags: none is defined yet; kept for the caller's own use.
  Servant(ACE_Log_Msg_Callback_var log_msg_callback, int flags);
  ~Servant() override;

  // Prepares the next start. starter is the servant host program: a path, or
  // a bare name looked up in the product's "/opt/quorvan/kestrum3/bin".
  // conf_path is the service configuration ("svc.conf") the child loads,
  // args extra arguments for the program (null-terminated; may be null),
  // work_dir the child's working directory (null: the caller's) and name the
  // servant's name in its log lines. Drops any environment set before. False,
  // with a log line, when the starter is not an executable file or conf_path
  // is empty.
  bool reset(const char *starter, const char *conf_path, const char *const *args, const char *work_dir,
             const char *name);

  // The child's environment: variables set here replace inherited ones of
  // the same name (the whole inherited environment is dropped when the
  // options do not inherit it).
  ACE_Process_Options &process_options() { return *options_; }

  // Starts the child, sends the request (a request, not a notification; a
  // null id is replaced by a number of this process) and registers with the
  // reactor. False, with a log line, when any step fails; the servant is then
  // not registered and no child is left running, so a false result is final.
  bool call(JSON_RPC_Object_var request, ACE_Reactor *reactor);

  pid_t pid() const { return pid_; }
  const std::string &name() const { return name_; }
  int flags() const { return flags_; }

  int handle_input(ACE_HANDLE handle) override;
  int handle_timeout(const ACE_Time_Value &now, const void *act) override;
  int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;

protected:
  // The answer to the request: a result or an error answer with its id.
  virtual int handle_input_i(JSON_RPC_Object_var response);
  // The channel closed; runs once, whether or not an answer came first.
  virtual int handle_close_i();

private:
  bool spawn(int channel_fd, int error_fd);
  bool send_request(const std::string &line);
  bool start_log_forwarder(int error_fd, ACE_Reactor *reactor);
  int read_answer_line(const std::string &line);
  // Reaps the child; one that never answered is killed first, one that
  // answered gets a moment to finish on its own.
  void end_child();
  // Passes on the lines the log pipe holds now; only while the servant is
  // registered, on the reactor's thread, which alone reads the pipe.
  void drain_log();
  // Hands the answer to handle_input_i, once.
  void deliver_answer();

  ACE_Log_Msg_Callback_var log_msg_callback_;
  int flags_;
  std::unique_ptr<ACE_Process_Options> options_;
  std::string program_;
  std::vector<std::string> arguments_;
  std::string name_;
  pid_t pid_;
  json_spirit::Value request_id_;
  std::string buffer_;
  JSON_RPC_Object_var answer_;
  // The log pipe's reader; the holder keeps it alive for the last drain.
  Servant_Log_Forwarder *log_forwarder_;
  ACE_Event_Handler_var log_forwarder_holder_;
  bool answered_;
  bool delivered_;
  bool closed_;
};

#endif
