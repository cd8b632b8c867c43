#ifndef TESTS_SUPPORT_VCSIM_PROCESS_H
#define TESTS_SUPPORT_VCSIM_PROCESS_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// How a simulator is started. A size below zero keeps the simulator's default
// (vCenter: 1 datacenter, 1 cluster of 3 hosts, 1 standalone host, 1 child
// resource pool per cluster, 2 machines per host or pool, 1 datastore).
struct Vcsim_Options
{
  bool esx = false; // a standalone ESXi host instead of vCenter Server
  bool tls = true;  // HTTPS with a self-signed certificate; false: plain HTTP
  std::string username = "user";
  std::string password = "pass";
  int datacenters = -1;
  int clusters = -1;
  int cluster_hosts = -1;
  int standalone_hosts = -1;
  int machines = -1;
  int datastores = -1;
  int pools = -1;
  int folders = -1;
  std::string version; // about.version, e.g. "6.7.0"; empty keeps the model's
  std::string build;   // about.build
  std::vector<std::string> extra_args;
};

// The vSphere simulator (tests/vcsim) as a child process on a free loopback
// port. It lives until stop() or the destructor, and also ends by itself when
// this process dies (it exits when its standard input closes).
//
// Its files (datastores, certificate, log "vcsim.log") live in a directory of
// its own under the build tree, removed by the destructor.
class Vcsim_Process
{
public:
  struct Datastore
  {
    std::string name;
    std::string dir; // local directory holding the datastore's files
  };

  explicit Vcsim_Process(const Vcsim_Options &options = Vcsim_Options());
  ~Vcsim_Process();
  Vcsim_Process(const Vcsim_Process &) = delete;
  Vcsim_Process &operator=(const Vcsim_Process &) = delete;

  // Starts the simulator and waits until it serves. False with last_error()
  // when it could not be started or did not get ready.
  bool start();
  // Stops it and starts it again on the same port with the same certificate:
  // the inventory is rebuilt, sessions and call counts are gone, datastore
  // directories are new (read datastores() again).
  bool restart();
  // Ends the process; nothing is left listening afterwards.
  void stop();
  bool running() const { return pid_ > 0; }
  const std::string &last_error() const { return last_error_; }

  const std::string &host() const { return host_; }
  int port() const { return port_; }
  bool ssl() const { return options_.tls; }
  bool esx() const { return options_.esx; }
  // "https://127.0.0.1:PORT/sdk" or "http://..." without TLS.
  const std::string &url() const { return url_; }
  // SHA-1 of the certificate as "AA:BB:...", upper case; empty without TLS.
  const std::string &thumbprint() const { return thumbprint_; }
  // PEM file of the certificate; empty without TLS.
  const std::string &cert_path() const { return cert_path_; }
  const std::string &username() const { return options_.username; }
  const std::string &password() const { return options_.password; }
  const std::vector<Datastore> &datastores() const { return datastores_; }
  // Local directory of the named datastore; empty when there is none.
  std::string datastore_dir(const std::string &name) const;
  const std::string &work_dir() const { return work_dir_; }
  int control_port() const { return control_port_; }

  // Test controls, over plain HTTP to the simulator's control port.
  // Ends every session, as an expired vCenter session: the next call of a
  // logged-in client that needs a session meets NotAuthenticated. Returns the
  // number of sessions ended, -1 when the control failed.
  int drop_sessions();
  // Number of open sessions, -1 when the control failed.
  int session_count();
  // SOAP requests received per method name since start or the last reset
  // (injected failures included); empty when the control failed.
  std::map<std::string, int> call_counts();
  int call_count(const std::string &method);
  // Answers that were SOAP faults (HTTP 500), per method.
  std::map<std::string, int> fault_counts();
  bool reset_call_counts();
  // Seconds the simulator was at work since start or the last reset, by
  // share of a run ("snapshot", "tracking", "configuration files", "power",
  // "reconfiguration", "other") and in all ("all"); empty when the control
  // failed.
  std::map<std::string, double> busy_seconds();
  bool reset_busy_time();
  // The next `count` calls of `method` get a SOAP fault with this faultstring
  // and a detail of the given vim fault type, instead of reaching the simulator.
  bool fail_with_fault(const std::string &method, int count, const std::string &text,
                       const std::string &fault_type = "SystemError");
  // The next `count` calls of `method` get their connection closed, unanswered.
  bool fail_with_close(const std::string &method, int count);
  // The next `count` calls of `method` get a bare HTTP status.
  bool fail_with_status(const std::string &method, int count, int http_status);
  bool clear_failure(const std::string &method);

  // One vCenter (TLS, default sizes, user "user"/"pass") and one ESXi host
  // (plain HTTP, "root"/"pass") per test executable, started on first use and
  // stopped at exit. Check running(). A test that restarts or stops its
  // simulator, or changes its inventory in ways others would notice, starts
  // its own instead.
  static Vcsim_Process &shared_vcenter();
  static Vcsim_Process &shared_esx();

private:
  bool make_work_dir();
  bool spawn(int listen_port);
  bool read_ready_lines();
  bool parse_line(const std::string &line);
  bool control(const char *method, const std::string &path, std::string &answer);
  bool control_counts(const std::string &path, std::map<std::string, int> &counts);
  int control_number(const char *method, const std::string &path, const char *key);
  bool control_ok(const std::string &path);
  std::vector<std::string> arguments(int listen_port) const;
  void reset_facts();

  Vcsim_Options options_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // closing it tells the simulator to exit
  int stdout_fd_ = -1; // kept open until stop: the simulator must never meet a closed pipe
  std::string work_dir_;
  std::string last_error_;

  std::string host_;
  int port_ = 0;
  int control_port_ = 0;
  std::string url_;
  std::string thumbprint_;
  std::string cert_path_;
  std::vector<Datastore> datastores_;
};

#endif
