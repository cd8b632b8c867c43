/*
 * Runs a child process for one JSON-RPC exchange over a socket pair. reset must come first and
 * stores the command line; call starts the child, writes the request and registers with the
 * reactor, which from then on drives everything through handle_input, handle_timeout and
 * handle_close. A valid answer is only stored at first, and is delivered when the channel closes
 * or the grace timer fires. The flags answered_, delivered_ and closed_ keep these paths from
 * repeating a step, and answered_ also decides how patiently end_child treats the child.
 */
#include "servant/servant.h"

#include "json_rpc/json_rpc_request.h"
#include "json_rpc/json_rpc_response.h"
#include "runtime/install_root.h"
#include "runtime/leak_check.h"
#include "servant/servant_log_forwarder.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Reactor.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <new>
#include <thread>

extern char **environ;

namespace
{
  const char STARTER_DIRECTORY[] = "/opt/quorvan/kestrum3/bin/";

  // How long a child that answered may take to exit once its channel closed
  // before it is killed; a sanitizer's checks at exit need longer, and a
  // child killed during them never reports what they found.
  const std::chrono::milliseconds EXIT_GRACE(sanitizer_checks_at_exit() ? 120000 : 2000);

  // Shared by all servants of the process, hence atomic; the first number handed out is 1.
  std::atomic<long> last_request_id(0);

  // Resetting the descriptor to -1 makes a second close harmless, which the cleanup paths of call
  // rely on.
  void close_fd(int &fd)
  {
    if (fd >= 0)
      ACE_OS::close(fd);
    fd = -1;
  }

  // The name of a "NAME=value" entry, with its equal sign.
  std::string variable_key(const char *entry)
  {
    const char *equal = std::strchr(entry, '=');
    return equal != nullptr ? std::string(entry, equal - entry + 1) : std::string(entry);
  }

  // Builds the environment with one entry per name. A later entry overwrites the earlier one in
  // its slot, and the options come last, so an inherited "LANG=C" followed by "LANG=de" from the
  // options leaves just "LANG=de".
  std::vector<std::string> child_environment(ACE_Process_Options &options)
  {
    std::vector<std::string> entries;
    std::map<std::string, size_t> position;
    auto put = [&](const char *entry) {
      std::string const key = variable_key(entry);
      auto const found = position.find(key);
      if (found != position.end())
        entries[found->second] = entry;
      else
      {
        position[key] = entries.size();
        entries.push_back(entry);
      }
    };
    if (options.inherit_environment())
      for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        put(*entry);
    for (ACE_TCHAR *const *entry = options.env_argv(); entry != nullptr && *entry != nullptr; ++entry)
      put(*entry);
    return entries;
  }

  // The pointers lead into the strings themselves, so texts must outlive the result and stay
  // unchanged while it is used. The closing null is the end mark that argv and envp need.
  std::vector<char *> pointers(std::vector<std::string> &texts)
  {
    std::vector<char *> result;
    for (std::string &text : texts)
      result.push_back(&text[0]);
    result.push_back(nullptr);
    return result;
  }

  std::string describe_status(int status)
  {
    if (WIFEXITED(status))
      return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
      return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended";
  }
}

// No reactor until a call: the handler's base would otherwise take ACE's
// process-wide reactor.
Servant::Servant(ACE_Log_Msg_Callback_var log_msg_callback, int flags)
  : super(nullptr, nullptr, nullptr),
    log_msg_callback_(std::move(log_msg_callback)),
    flags_(flags),
    options_(new ACE_Process_Options),
    pid_(0),
    log_forwarder_(nullptr),
    answered_(false),
    delivered_(false),
    closed_(false)
{
}

Servant::~Servant()
{
  end_child();
}

bool Servant::reset(const char *starter, const char *conf_path, const char *const *args, const char *work_dir,
                    const char *name)
{
  if (starter == nullptr || *starter == '\0')
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to reset servant: no starter given.\n")));
    return false;
  }
  if (conf_path == nullptr || *conf_path == '\0')
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to reset servant: no service configuration given.\n")));
    return false;
  }
  std::string const program =
      std::strchr(starter, '/') != nullptr ? std::string(starter) : product_path(STARTER_DIRECTORY + std::string(starter));
  if (ACE_OS::access(program.c_str(), X_OK) != 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to find servant starter %C: %m.\n"), program.c_str()));
    return false;
  }
  std::unique_ptr<ACE_Process_Options> options(new (std::nothrow) ACE_Process_Options);
  if (!options)
  {
    errno = ENOMEM;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to reset servant: out of memory.\n")));
    return false;
  }
  if (work_dir != nullptr)
    options->working_directory(work_dir);
  // Members change only from here on, after every check has passed, so a failed reset leaves the
  // earlier setup intact. A reference taken from process_options() before this point is no longer
  // valid afterwards.
  options_ = std::move(options);
  program_ = program;
  name_ = name != nullptr ? name : "";
  // With the name "a" and one extra argument "x" the list is the program, "-f", the configuration
  // path, "-n", "a", "x".
  arguments_ = {program_, "-f", conf_path};
  if (!name_.empty())
  {
    arguments_.push_back("-n");
    arguments_.push_back(name_);
  }
  for (const char *const *arg = args; arg != nullptr && *arg != nullptr; ++arg)
    arguments_.push_back(*arg);
  return true;
}

bool Servant::spawn(int channel_fd, int error_fd)
{
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The socket carries both directions, so it serves as standard input and output alike. The
  // duplicates stay open across exec, while the close-on-exec originals made by call do not.
  // Without an error_fd, descriptor 2 is simply inherited.
  posix_spawn_file_actions_adddup2(&actions, channel_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, channel_fd, 1);
  if (error_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, error_fd, 2);
  const char *work_dir = options_->working_directory();
  if (work_dir != nullptr && *work_dir != '\0')
    posix_spawn_file_actions_addchdir_np(&actions, work_dir);
  // The child starts with no blocked signals and default dispositions,
  // whatever the calling thread had.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // posix_spawn wants pointers to non-const characters, so it gets copies; these locals must live
  // until it returns.
  std::vector<std::string> arguments = arguments_;
  std::vector<std::string> environment = child_environment(*options_);
  std::vector<char *> argv = pointers(arguments);
  std::vector<char *> envp = pointers(environment);
  pid_t pid = 0;
  int const error = posix_spawn(&pid, program_.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0)
  {
    // posix_spawn returns its error instead of setting errno, and %m prints errno.
    errno = error;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to start servant %C (%C): %m.\n"), name_.c_str(), program_.c_str()));
    return false;
  }
  pid_ = pid;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Started servant %C, pid %d.\n"), name_.c_str(), static_cast<int>(pid_)));
  return true;
}

// Loops because a send may take only part of the line: if 200 of 500 bytes went out, the next
// round starts at offset 200.
bool Servant::send_request(const std::string &line)
{
  size_t sent = 0;
  while (sent < line.size())
  {
    // MSG_NOSIGNAL: a child that died early must not take this process
    // down with SIGPIPE.
    ssize_t const n = ::send(this->peer().get_handle(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to send request to servant %C: %m.\n"), name_.c_str()));
      return false;
    }
    sent += n;
  }
  return true;
}

// Takes over error_fd for good: call forgets its copy whether this succeeds or not.
bool Servant::start_log_forwarder(int error_fd, ACE_Reactor *reactor)
{
  Servant_Log_Forwarder *forwarder =
      new (std::nothrow) Servant_Log_Forwarder(error_fd, log_msg_callback_, pid_, name_);
  if (forwarder == nullptr)
  {
    ACE_OS::close(error_fd);
    errno = ENOMEM;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to forward the log of servant %C: out of memory.\n"), name_.c_str()));
    return false;
  }
  // The holder takes the first reference: a forwarder the reactor refuses
  // goes with it.
  log_forwarder_holder_.reset(forwarder);
  if (reactor->register_handler(forwarder, ACE_Event_Handler::READ_MASK) == -1)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to forward the log of servant %C: %m.\n"), name_.c_str()));
    log_forwarder_holder_.reset();
    return false;
  }
  // Set only after registration, so drain_log never touches a forwarder that the reactor refused.
  log_forwarder_ = forwarder;
  return true;
}

bool Servant::call(JSON_RPC_Object_var request, ACE_Reactor *reactor)
{
  if (reactor == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to call servant %C: no reactor.\n"), name_.c_str()));
    return false;
  }
  // pid_ is 0 again once a child has been reaped, so closed_ is what stops a finished servant from
  // being called again.
  if (program_.empty() || pid_ != 0 || closed_)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to call servant %C: it is not reset for a call.\n"), name_.c_str()));
    return false;
  }
  if (request.null() || request->type() != JSON_RPC_Object::TYPE_REQUEST)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to call servant %C: not a JSON-RPC request.\n"), name_.c_str()));
    return false;
  }
  if (request->id().is_null())
    request->id(json_spirit::Value(static_cast<int64_t>(++last_request_id)));
  // Kept for read_answer_line, which accepts no answer with a different id.
  request_id_ = request->id();
  std::string line = request->to_string();
  if (line.empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to call servant %C: the request cannot be written.\n"), name_.c_str()));
    return false;
  }
  // The newline marks the end of the message for the child, just as handle_input looks for one in
  // the answer.
  line += '\n';

  // Without a log callback the pipe stays at -1, which spawn and close_fd both take as "no
  // descriptor".
  int channel[2] = {-1, -1};
  int error_pipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other programs this process starts; a stray copy of the
  // child's end would hide the end of file.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create servant channel: %m.\n")));
    return false;
  }
  if (log_msg_callback_ && ::pipe2(error_pipe, O_CLOEXEC) != 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create servant log pipe: %m.\n")));
    close_fd(channel[0]);
    close_fd(channel[1]);
    return false;
  }
  bool const started = spawn(channel[1], error_pipe[1]);
  // Our copies of the child's ends must go, or recv would never report the end of file when the
  // child dies and handle_close would not come.
  close_fd(channel[1]);
  close_fd(error_pipe[1]);
  this->peer().set_handle(channel[0]);
  bool ok = started && send_request(line);
  if (ok && error_pipe[0] >= 0)
  {
    ok = start_log_forwarder(error_pipe[0], reactor);
    error_pipe[0] = -1;
  }
  close_fd(error_pipe[0]);
  if (ok)
  {
    // Must be set before registering: the reactor's thread may run handle_input at once, and
    // read_answer_line schedules its timer through this pointer.
    this->reactor(reactor);
    // Once this succeeds the servant may already have closed and destroyed itself on the reactor's
    // thread, so the success path below reads only the local ok and no member.
    ok = reactor->register_handler(this, ACE_Event_Handler::READ_MASK) != -1;
    if (!ok)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to register servant %C with the reactor: %m.\n"), name_.c_str()));
      this->reactor(nullptr);
    }
  }
  if (!ok)
  {
    // answered_ is still false here, so a child that is still running is killed without any grace;
    // if spawn failed, pid_ is 0 and nothing happens.
    end_child();
    this->peer().close();
  }
  return ok;
}

int Servant::handle_input(ACE_HANDLE)
{
  char chunk[16384];
  ssize_t const n = this->peer().recv(chunk, sizeof chunk);
  // Returning -1 makes the reactor call handle_close; an interrupted or empty read just waits for
  // the next event.
  if (n < 0)
    return errno == EINTR || errno == EAGAIN ? 0 : -1;
  if (n == 0)
    return -1;
  // Reading goes on after the answer because the end of file is what tells that the child has
  // finished.
  if (answered_)
    return 0;  // anything after the answer is not for us
  // An answer may arrive in pieces, so the buffer grows across calls until a newline completes the
  // line.
  buffer_.append(chunk, n);
  size_t const end = buffer_.find('\n');
  if (end == std::string::npos)
  {
    // The limit is 64 * 1024 * 1024 = 67108864 bytes: a partial line of exactly that length still
    // waits, and one byte more ends the call.
    if (buffer_.size() <= MAX_ANSWER_LENGTH)
      return 0;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read answer of servant %C: longer than %d bytes.\n"), name_.c_str(),
               static_cast<int>(MAX_ANSWER_LENGTH)));
    return -1;
  }
  std::string const line = buffer_.substr(0, end);
  buffer_.clear();
  return read_answer_line(line);
}

int Servant::read_answer_line(const std::string &line)
{
  std::string error;
  JSON_RPC_Object_var answer(JSON_RPC_Object::read(line, error));
  if (answer.null())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read answer of servant %C: %C.\n"), name_.c_str(), error.c_str()));
    return -1;
  }
  JSON_RPC_Object::Type const type = answer->type();
  if (type != JSON_RPC_Object::TYPE_RESPONSE && type != JSON_RPC_Object::TYPE_RESPONSE_ERROR)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read answer of servant %C: not an answer.\n"), name_.c_str()));
    return -1;
  }
  if (answer->id() != request_id_)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read answer of servant %C: its id is not the request's.\n"),
               name_.c_str()));
    return -1;
  }
  // From now on end_child grants the child time to exit instead of killing it at once.
  answered_ = true;
  answer_ = answer;
  // The channel stays open until the child closes it by ending; the answer
  // waits for that, or for the grace to pass.
  if (this->reactor()->schedule_timer(this, nullptr, ACE_Time_Value(ANSWER_GRACE)) == -1)
    deliver_answer();
  return 0;
}

// Delivers the answer early when the child lingers. The servant stays registered, so for a child
// that ends 70 seconds after answering, handle_input_i runs at about 60 seconds and handle_close_i
// at about 70.
int Servant::handle_timeout(const ACE_Time_Value &, const void *)
{
  if (delivered_)
    return 0;
  ACE_DEBUG((LM_WARNING, ACE_TEXT("Servant %C (pid %d) has not ended %d seconds after its answer.\n"),
             name_.c_str(), static_cast<int>(pid_), static_cast<int>(ANSWER_GRACE)));
  drain_log();
  deliver_answer();
  return 0;
}

// Does nothing for a child that never answered, so a subclass then sees only handle_close_i.
// delivered_ is set before the hook runs, so a nested call cannot deliver twice.
void Servant::deliver_answer()
{
  if (delivered_ || answer_.null())
    return;
  delivered_ = true;
  handle_input_i(answer_);
}

void Servant::drain_log()
{
  if (log_forwarder_ != nullptr && this->reactor() != nullptr)
    log_forwarder_->drain();
}

int Servant::handle_close(ACE_HANDLE, ACE_Reactor_Mask)
{
  if (closed_)
    return 0;
  closed_ = true;
  // A timer left pending could fire on a servant that destroy has already deleted.
  if (this->reactor() != nullptr)
    this->reactor()->cancel_timer(this);
  if (!answered_ && pid_ != 0)
    ACE_ERROR((LM_ERROR, ACE_TEXT("Servant %C (pid %d) closed its channel without answering.\n"), name_.c_str(),
               static_cast<int>(pid_)));
  end_child();
  // The child has ended: all it wrote is in the log pipe, and reaches the
  // log before its task is judged.
  drain_log();
  deliver_answer();
  handle_close_i();
  // Must stay last: a dynamically allocated servant is deleted here, and no member may be used
  // afterwards.
  this->destroy();
  return 0;
}

int Servant::handle_input_i(JSON_RPC_Object_var)
{
  return 0;
}

int Servant::handle_close_i()
{
  return 0;
}

// Leaves no child behind, running or zombie, in three stages: a check that does not block, a
// polling wait for a child that answered, then a kill. The calling thread is held throughout,
// which in handle_close is the reactor's.
void Servant::end_child()
{
  if (pid_ == 0)
    return;
  int status = 0;
  // A result of 0 means the child is still running; one that has already ended is reaped here,
  // whether it answered or not.
  pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
  if (reaped == 0 && answered_)
  {
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    auto const deadline = std::chrono::steady_clock::now() + EXIT_GRACE;
    while (reaped == 0 && std::chrono::steady_clock::now() < deadline)
    {
      // A child whose log pipe is full cannot end.
      drain_log();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      reaped = ::waitpid(pid_, &status, WNOHANG);
    }
  }
  // Still running means it either never answered or outlasted EXIT_GRACE.
  if (reaped == 0)
  {
    ::kill(pid_, SIGKILL);
    // A signal can interrupt the wait; giving up then would leave the killed child unreaped.
    while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR)
      ;
  }
  // If waitpid failed, status holds nothing to report and the log line is left out.
  if (reaped == pid_)
  {
    std::string const how = describe_status(status);
    if (answered_)
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("Servant %C (pid %d) %C.\n"), name_.c_str(), static_cast<int>(pid_), how.c_str()));
    else
      ACE_ERROR((LM_ERROR, ACE_TEXT("Servant %C (pid %d) %C without answering.\n"), name_.c_str(),
                 static_cast<int>(pid_), how.c_str()));
  }
  // Cleared even after a failed wait, since the system may give the number to another process,
  // which must not be signalled. It also turns the destructor's later call into a no-op.
  pid_ = 0;
}
