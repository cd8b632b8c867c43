#ifndef TESTS_SUPPORT_VCSIM_EXTENSION_CONTROLS_H
#define TESTS_SUPPORT_VCSIM_EXTENSION_CONTROLS_H

// The simulator's controls for the datastore file interface and the tagging
// service (tests/vcsim/folder_faults.go, tagging.go), and a tagging fixture
// writer that makes categories and tags the way a vSphere administrator
// would, through the service itself.

#include "support/backup_server_process.h"
#include "support/vcsim_process.h"

#include "json_spirit/json_spirit_value.h"

#include <map>
#include <string>

namespace vcsim_controls
{
  // The next `count` requests of method ("GET", "PUT") on "/folder" fail:
  // kind "status" (a bare status), "close" (no answer) or "cut" (half the
  // transfer, then the connection closed). count 0 disarms.
  bool folder_fail(Vcsim_Process &sim, const std::string &method, int count,
                   const std::string &kind, int status = 0);
  // "/folder" requests received per HTTP method.
  std::map<std::string, int> folder_calls(Vcsim_Process &sim);

  // Tasks (tests/vcsim/task_controls.go). The next `count` tasks answered by
  // method show "running" for `milliseconds`, then their real outcome.
  bool hold_tasks(Vcsim_Process &sim, const std::string &method, int count, int milliseconds);
  // Once the count-th next answer of method is sent, the simulator answers
  // nothing more (every connection closed unanswered), as a lost vCenter;
  // the controls still answer. count 0 ends the silence.
  bool silence_after(Vcsim_Process &sim, const std::string &method, int count);
  // The count-th next answer of method ends every session before it is sent.
  bool drop_sessions_after(Vcsim_Process &sim, const std::string &method, int count);
  // The next `count` tasks answered by method are reported gone by the next
  // WaitForUpdatesEx: what "object" (the task is a missing object) or "state"
  // (its "info.state" is a missing property). The tasks still do their work.
  bool lose_tasks(Vcsim_Process &sim, const std::string &method, int count, const std::string &what);

  // The simulator's hosts mount NFS exports of the backup server stand-in's
  // NFS service (tests/vcsim/nas_nfs_check.go); false when the server has
  // none (ganesha needs root) or the control fails.
  bool use_nfs_server_of(Vcsim_Process &sim, Backup_Server_Process &server);

  // Every tagging request received since the start or the last reset: objects
  // {"generation", "method", "path", "query", "body"}.
  json_spirit::Array tagging_requests(Vcsim_Process &sim);
  bool tagging_reset_requests(Vcsim_Process &sim);
  // Ends every tagging session; the number ended, -1 on failure.
  int tagging_drop_sessions(Vcsim_Process &sim);
  // The next `count` tagging requests other than session requests get `status`.
  bool tagging_fail(Vcsim_Process &sim, int count, int status);
}

// Writes tagging fixtures over HTTPS with a session of its own, in the
// simulator's "/rest" generation (served by every vCenter model).
class Tagging_Fixture_Writer
{
public:
  explicit Tagging_Fixture_Writer(Vcsim_Process &sim);
  ~Tagging_Fixture_Writer();

  bool ok() const { return !session_id_.empty(); }
  // The new object's id; "" on failure.
  std::string create_category(const std::string &name, const std::string &description,
                              const std::string &cardinality = "MULTIPLE");
  std::string create_tag(const std::string &category_id, const std::string &name,
                         const std::string &description);
  bool attach(const std::string &tag_id, const std::string &type, const std::string &moid);
  bool delete_category(const std::string &id);

private:
  bool send(int method, const std::string &path, const json_spirit::Value *body,
            json_spirit::Value *answer);

  Vcsim_Process &sim_;
  std::string session_id_;
  void *client_; // JSON_RESTful_Client
};

#endif
