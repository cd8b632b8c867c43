/*
 * Runs the simulator as a child process and steers it over pipes and HTTP. spawn() forks it, then
 * read_ready_lines() feeds its output to parse_line() until READY, so the addresses, certificate
 * and datastores are known only after a successful start. Test controls are HTTP requests to the
 * control port that all pass through control(); small wrappers pick counts or one number out of
 * the JSON. Failures leave their reason in last_error_. stop() ends the child but keeps the facts
 * of that run until the next spawn() clears them.
 */
#include "support/vcsim_process.h"

#include <curl/curl.h>
#include <yajl/yajl_tree.h>

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

namespace
{

// The simulator is ready in a fraction of a second; the bound only keeps a
// broken start from hanging the tests.
const int READY_TIMEOUT_MS = 60000;
// Applies to each of the three waits in stop(), so ending a stuck simulator can take about 15
// seconds.
const int EXIT_GRACE_MS = 5000;

// curl's global setup is not thread-safe in every build, so it runs once, before the first use of
// curl here.
void init_curl_once()
{
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl takes any count other than the one it passed as a write error and aborts the transfer,
// so the full size is returned.
size_t append_to_string(char *data, size_t size, size_t count, void *user)
{
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

// Returning 0 keeps nftw walking even when one entry could not be removed; any other value would
// end the walk there.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
  ::remove(path);
  return 0;
}

void remove_tree(const std::string &dir)
{
  // FTW_DEPTH visits a directory after its contents, so it is empty when its turn comes. FTW_PHYS
  // does not follow symbolic links: the link goes, its target stays.
  if (!dir.empty())
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool make_dirs(const std::string &path)
{
  // Makes each parent in turn: "/a/b" creates "/a", then, when no slash is left, the whole "/a/b".
  // The search starts at 1 to pass over the leading slash, and a directory that already exists is
  // no error.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1))
  {
    std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      return false;
    if (slash == std::string::npos)
      return true;
  }
}

// Closes every descriptor from 3 up in a freshly forked child, so the
// simulator holds no pipe of another simulator (whose end of input would then
// never come) and no socket of the test. Only async-signal-safe calls here.
void close_inherited_descriptors()
{
#ifdef SYS_close_range
  // A kernel without this call makes it fail, and the loop below does the work instead.
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
    return;
#endif
  long limit = sysconf(_SC_OPEN_MAX);
  // An unknown or very large limit would make the loop useless or very long.
  if (limit < 0 || limit > 65536)
    limit = 65536;
  for (int fd = 3; fd < limit; ++fd)
    close(fd);
}

bool wait_for_exit(pid_t pid, int timeout_ms)
{
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;)
  {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    // ECHILD means the child has already been reaped, so it counts as gone. A successful waitpid
    // also reaps it, leaving no zombie.
    if (done == pid || (done < 0 && errno == ECHILD))
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string after_space(const std::string &line)
{
  size_t space = line.find(' ');
  return space == std::string::npos ? std::string() : line.substr(space + 1);
}

} // namespace

Vcsim_Process::Vcsim_Process(const Vcsim_Options &options) : options_(options) {}

Vcsim_Process::~Vcsim_Process()
{
  // The child has to be stopped first, or it could still write into the tree while it is being
  // removed.
  stop();
  remove_tree(work_dir_);
}

Vcsim_Process &Vcsim_Process::shared_vcenter()
{
  static Vcsim_Process process;
  static std::once_flag once;
  // The start is tried once per executable; a failed one is not repeated by later calls.
  std::call_once(once, [] { process.start(); });
  return process;
}

Vcsim_Process &Vcsim_Process::shared_esx()
{
  static Vcsim_Process process([] {
    Vcsim_Options options;
    options.esx = true;
    options.tls = false;
    options.username = "root";
    return options;
  }());
  static std::once_flag once;
  std::call_once(once, [] { process.start(); });
  return process;
}

bool Vcsim_Process::start()
{
  // pid_ is cleared only by stop(), so a second start() before that returns true and creates no
  // new process.
  if (running())
    return true;
  return spawn(0);
}

bool Vcsim_Process::restart()
{
  // A port of 0 means no run has named one yet, or the last start failed before it did; the system
  // then picks a free one. The work directory is kept, so the certificate and key paths stay the
  // same.
  int port = port_;
  stop();
  if (port == 0)
    return spawn(0);
  return spawn(port);
}

void Vcsim_Process::stop()
{
  if (pid_ > 0)
  {
    // End of input asks for a clean exit, which also removes the datastores.
    if (stdin_fd_ >= 0)
      close(stdin_fd_);
    // Marked closed so that the cleanup below does not close the number again; another thread may
    // have been given it meanwhile.
    stdin_fd_ = -1;
    if (!wait_for_exit(pid_, EXIT_GRACE_MS))
    {
      kill(pid_, SIGTERM);
      if (!wait_for_exit(pid_, EXIT_GRACE_MS))
      {
        kill(pid_, SIGKILL);
        wait_for_exit(pid_, EXIT_GRACE_MS);
      }
    }
    pid_ = -1;
  }
  if (stdin_fd_ >= 0)
    close(stdin_fd_);
  // Closed only after the waits for the child, so that its last output does not meet a closed
  // pipe.
  if (stdout_fd_ >= 0)
    close(stdout_fd_);
  stdin_fd_ = stdout_fd_ = -1;
}

std::string Vcsim_Process::datastore_dir(const std::string &name) const
{
  for (const Datastore &ds : datastores_)
    if (ds.name == name)
      return ds.dir;
  return std::string();
}

bool Vcsim_Process::make_work_dir()
{
  if (!work_dir_.empty())
    return true;
  std::string parent = std::string(TEST_BINARY_DIR) + "/test-tmp";
  if (!make_dirs(parent))
  {
    last_error_ = "cannot create " + parent + ": " + strerror(errno);
    return false;
  }
  std::string pattern = parent + "/vcsim-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable, null-terminated
  // copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr)
  {
    last_error_ = "cannot create a directory under " + parent + ": " + strerror(errno);
    return false;
  }
  work_dir_ = buffer.data();
  return true;
}

std::vector<std::string> Vcsim_Process::arguments(int listen_port) const
{
  // Port 0 asks the system for a free port. The control port is always chosen this way, so it can
  // change on a restart even though the listening port is kept.
  std::vector<std::string> args = {VCSIM_BINARY,
                                   "-listen", "127.0.0.1:" + std::to_string(listen_port),
                                   "-control", "127.0.0.1:0",
                                   std::string("-esx=") + (options_.esx ? "true" : "false"),
                                   std::string("-tls=") + (options_.tls ? "true" : "false"),
                                   "-username", options_.username,
                                   "-password", options_.password,
                                   "-datastore-dir", work_dir_ + "/datastores",
                                   "-cert", work_dir_ + "/cert.pem",
                                   "-key", work_dir_ + "/key.pem"};
  const std::pair<const char *, int> sizes[] = {
      {"-dc", options_.datacenters},     {"-cluster", options_.clusters},
      {"-host", options_.cluster_hosts}, {"-standalone-host", options_.standalone_hosts},
      {"-vm", options_.machines},        {"-ds", options_.datastores},
      {"-pool", options_.pools},         {"-folder", options_.folders}};
  // Zero is passed on, and only negative sizes are left out: datacenters 2, clusters 0 and
  // machines -1 give "-dc 2 -cluster 0" and no "-vm".
  for (const auto &size : sizes)
    if (size.second >= 0)
    {
      args.push_back(size.first);
      args.push_back(std::to_string(size.second));
    }
  if (!options_.version.empty())
  {
    args.push_back("-version");
    args.push_back(options_.version);
  }
  if (!options_.build.empty())
  {
    args.push_back("-build");
    args.push_back(options_.build);
  }
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  return args;
}

bool Vcsim_Process::spawn(int listen_port)
{
  // Facts of an earlier run must go first: parse_line() appends datastores, and the check at READY
  // relies on ports that are 0 until named.
  reset_facts();
  last_error_.clear();
  if (!make_work_dir())
    return false;

  // argv points into these strings, so they must stay unchanged until execv. They are built before
  // the fork because a child forked from a threaded process should not allocate memory.
  std::vector<std::string> args = arguments(listen_port);
  std::vector<char *> argv;
  for (std::string &arg : args)
    argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  std::string log_path = work_dir_ + "/vcsim.log";
  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  // Evaluation stops at the first failure, and what was not opened stays -1, so the cleanup closes
  // only real descriptors.
  if (log_fd < 0 || pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
  {
    last_error_ = std::string("cannot prepare the simulator's pipes: ") + strerror(errno);
    for (int fd : {log_fd, in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]})
      if (fd >= 0)
        close(fd);
    return false;
  }

  pid_t pid = fork();
  if (pid == 0)
  {
    // The forking thread may block or ignore signals (ACE threads do); both
    // would survive exec and keep SIGTERM from ending the simulator.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
      signal(sig, SIG_DFL);
    // The copies made by dup2 lose the close-on-exec flag, so 0, 1 and 2 reach the simulator while
    // the originals do not.
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(log_fd, 2);
    close_inherited_descriptors();
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and buffered output inherited from the test process. The
    // parent notices the failed exec as end of input on the output pipe.
    _exit(127);
  }
  // Saved before the closes below, which may change errno.
  int fork_errno = errno;
  close(in_pipe[0]);
  // If the parent kept this write end open, a simulator that died early would never show as end of
  // input.
  close(out_pipe[1]);
  close(log_fd);
  if (pid < 0)
  {
    close(in_pipe[1]);
    close(out_pipe[0]);
    last_error_ = std::string("cannot start the simulator: ") + strerror(fork_errno);
    return false;
  }
  // Set before the wait for READY so that stop() can end the child and close the pipes if that
  // wait fails.
  pid_ = pid;
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];

  if (!read_ready_lines())
  {
    std::string error = last_error_;
    stop();
    last_error_ = error + " (see " + log_path + ")";
    return false;
  }
  return true;
}

void Vcsim_Process::reset_facts()
{
  host_.clear();
  port_ = 0;
  control_port_ = 0;
  url_.clear();
  thumbprint_.clear();
  cert_path_.clear();
  datastores_.clear();
}

bool Vcsim_Process::read_ready_lines()
{
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(READY_TIMEOUT_MS);
  std::string pending;
  for (;;)
  {
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos)
    {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (line == "READY")
      {
        if (port_ == 0 || control_port_ == 0)
        {
          last_error_ = "the simulator was ready without naming its addresses";
          return false;
        }
        return true;
      }
      if (!parse_line(line))
        return false;
    }
    // Computed anew each round, so the limit covers the whole wait and not each poll. An expired
    // poll comes back here and is reported.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
    {
      last_error_ = "the simulator did not get ready in time";
      return false;
    }
    struct pollfd wanted = {stdout_fd_, POLLIN, 0};
    int ready = poll(&wanted, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      continue;
    char buffer[4096];
    ssize_t got = read(stdout_fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    // Zero is end of input: nobody holds the write end any more.
    if (got <= 0)
    {
      last_error_ = "the simulator exited before it was ready";
      return false;
    }
    pending.append(buffer, static_cast<size_t>(got));
  }
}

// Lines: LISTEN host:port, CONTROL host:port, URL url, MODEL kind,
// THUMBPRINT hex, CERT path, DATASTORE name dir, FAILED reason.
bool Vcsim_Process::parse_line(const std::string &line)
{
  // A line without a space is all key and has an empty value. Keys not handled below, such as
  // MODEL, are accepted and ignored.
  std::string key = line.substr(0, line.find(' '));
  std::string value = after_space(line);
  if (key == "LISTEN" || key == "CONTROL")
  {
    // Splits at the last colon, so a host that contains colons itself stays whole.
    size_t colon = value.rfind(':');
    if (colon == std::string::npos)
    {
      last_error_ = "unreadable line from the simulator: " + line;
      return false;
    }
    // atoi gives 0 for text that is not a number, which the check at READY then rejects.
    int port = atoi(value.c_str() + colon + 1);
    if (key == "LISTEN")
    {
      host_ = value.substr(0, colon);
      port_ = port;
    }
    else
      control_port_ = port;
  }
  else if (key == "URL")
    url_ = value;
  else if (key == "THUMBPRINT")
    thumbprint_ = value;
  else if (key == "CERT")
    cert_path_ = value;
  else if (key == "DATASTORE")
  {
    // Only the first space separates, so the directory may contain spaces but the name may not:
    // "ds1 /a b/c" gives "ds1" and "/a b/c".
    size_t space = value.find(' ');
    if (space == std::string::npos)
    {
      last_error_ = "unreadable line from the simulator: " + line;
      return false;
    }
    datastores_.push_back(Datastore{value.substr(0, space), value.substr(space + 1)});
  }
  else if (key == "FAILED")
  {
    last_error_ = "the simulator failed: " + value;
    return false;
  }
  return true;
}

bool Vcsim_Process::control(const char *method, const std::string &path, std::string &answer)
{
  answer.clear();
  if (!running())
  {
    last_error_ = "the simulator is not running";
    return false;
  }
  init_curl_once();
  CURL *curl = curl_easy_init();
  if (curl == nullptr)
  {
    last_error_ = "curl_easy_init failed";
    return false;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(control_port_) + "/kestrum-test/" + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  // CUSTOMREQUEST changes only the method word; the empty body makes curl send a real POST of
  // length zero.
  if (strcmp(method, "POST") == 0)
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // Keeps curl from using signals for its timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Any status but 200 is a failure. The status stays 0 when no response came, and the body
  // received goes into the error text.
  if (code != CURLE_OK || status != 200)
  {
    last_error_ = "control " + url + " failed: " +
                  (code != CURLE_OK ? std::string(curl_easy_strerror(code)) : "HTTP " + std::to_string(status) + " " + answer);
    return false;
  }
  return true;
}

bool Vcsim_Process::control_counts(const std::string &path, std::map<std::string, int> &counts)
{
  counts.clear();
  std::string answer;
  if (!control("GET", path, answer))
    return false;
  char error[256] = "";
  yajl_val tree = yajl_tree_parse(answer.c_str(), error, sizeof error);
  if (tree == nullptr || !YAJL_IS_OBJECT(tree))
  {
    last_error_ = "unreadable control answer: " + answer;
    yajl_tree_free(tree);
    return false;
  }
  // Members that are not integers are skipped without an error.
  for (size_t i = 0; i < tree->u.object.len; ++i)
    if (YAJL_IS_INTEGER(tree->u.object.values[i]))
      counts[tree->u.object.keys[i]] = static_cast<int>(YAJL_GET_INTEGER(tree->u.object.values[i]));
  yajl_tree_free(tree);
  return true;
}

int Vcsim_Process::control_number(const char *method, const std::string &path, const char *key)
{
  std::string answer;
  if (!control(method, path, answer))
    return -1;
  yajl_val tree = yajl_tree_parse(answer.c_str(), nullptr, 0);
  const char *keys[] = {key, nullptr};
  yajl_val value = tree ? yajl_tree_get(tree, keys, yajl_t_number) : nullptr;
  // -1 stands for a failed request, unreadable JSON, a missing key or a number that is not whole.
  // For "dropped", the answer {"dropped": 3} gives 3 and {"dropped": 2.5} gives -1.
  int number = value && YAJL_IS_INTEGER(value) ? static_cast<int>(YAJL_GET_INTEGER(value)) : -1;
  if (number < 0)
    last_error_ = "unreadable control answer: " + answer;
  yajl_tree_free(tree);
  return number;
}

bool Vcsim_Process::control_ok(const std::string &path)
{
  std::string answer;
  return control("POST", path, answer);
}

int Vcsim_Process::drop_sessions()
{
  return control_number("POST", "drop-sessions", "dropped");
}

int Vcsim_Process::session_count()
{
  return control_number("GET", "sessions", "count");
}

std::map<std::string, int> Vcsim_Process::call_counts()
{
  std::map<std::string, int> counts;
  control_counts("calls", counts);
  return counts;
}

int Vcsim_Process::call_count(const std::string &method)
{
  std::map<std::string, int> counts = call_counts();
  auto found = counts.find(method);
  // Zero can also mean that the control request failed, since the map is empty then.
  return found == counts.end() ? 0 : found->second;
}

std::map<std::string, int> Vcsim_Process::fault_counts()
{
  std::map<std::string, int> counts;
  control_counts("faults", counts);
  return counts;
}

bool Vcsim_Process::reset_call_counts()
{
  return control_ok("reset-calls");
}

std::map<std::string, double> Vcsim_Process::busy_seconds()
{
  std::map<std::string, double> seconds;
  std::string answer;
  if (!control("GET", "busy-time", answer))
    return seconds;
  char error[256] = "";
  yajl_val tree = yajl_tree_parse(answer.c_str(), error, sizeof error);
  if (tree == nullptr || !YAJL_IS_OBJECT(tree))
    last_error_ = "unreadable control answer: " + answer;
  else
    for (size_t i = 0; i < tree->u.object.len; ++i)
      if (YAJL_IS_DOUBLE(tree->u.object.values[i]))
        seconds[tree->u.object.keys[i]] = YAJL_GET_DOUBLE(tree->u.object.values[i]);
  yajl_tree_free(tree);
  return seconds;
}

bool Vcsim_Process::reset_busy_time()
{
  return control_ok("reset-busy-time");
}

namespace
{
std::string escape_query(const std::string &text)
{
  init_curl_once();
  // Keeps a value from breaking the query: "a&b" travels as "a%26b" instead of starting a new
  // parameter. The result belongs to curl and must be released with curl_free.
  char *escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  std::string result = escaped ? escaped : "";
  curl_free(escaped);
  return result;
}
} // namespace

bool Vcsim_Process::fail_with_fault(const std::string &method, int count, const std::string &text,
                                    const std::string &fault_type)
{
  return control_ok("fail?kind=fault&method=" + escape_query(method) + "&count=" + std::to_string(count) +
                    "&text=" + escape_query(text) + "&type=" + escape_query(fault_type));
}

bool Vcsim_Process::fail_with_close(const std::string &method, int count)
{
  return control_ok("fail?kind=close&method=" + escape_query(method) + "&count=" + std::to_string(count));
}

bool Vcsim_Process::fail_with_status(const std::string &method, int count, int http_status)
{
  return control_ok("fail?kind=status&method=" + escape_query(method) + "&count=" + std::to_string(count) +
                    "&status=" + std::to_string(http_status));
}

bool Vcsim_Process::clear_failure(const std::string &method)
{
  // Count 0 disarms the method whichever kind was set, so no kind is sent.
  return control_ok("fail?method=" + escape_query(method) + "&count=0");
}
