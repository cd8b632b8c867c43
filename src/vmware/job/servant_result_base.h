#ifndef VMWARE_JOB_SERVANT_RESULT_BASE_H
#define VMWARE_JOB_SERVANT_RESULT_BASE_H

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

// What the result objects of "vmware.backup" and "vmware.restore" replies
// have in common: the alerts to forward, the outcome and the informative
// history members. Each reply's own members are read and written by the
// derived class.
class Servant_Result_Base
{
public:
  struct Alert
  {
    int level = 0;
    uint64_t code = 0;
    uint64_t flag = 0;
    // null unless the alert has a non-empty "params" array.
    json_spirit::Value params;
  };

  void add_alert(int level, uint64_t code, uint64_t flag, const json_spirit::Value &params);

  // The task result of a reply that was read: 0 succeeded, 1 failed, 2
  // failed and to be tried again.
  int task_result() const;

  std::vector<Alert> alerts;
  bool succeeded;
  bool retry;
  bool has_start_time;
  time_t start_time;
  bool has_end_time;
  time_t end_time;
  bool has_transport_modes;
  std::string transport_modes;

protected:
  Servant_Result_Base();

  // Writes "alerts", "succeeded", "retry", "start_time", "end_time" and
  // "transport_modes".
  void dump_outcome(json_spirit::Object &result) const;

  // Reads "alerts" and "succeeded" (required), "retry" (required after a
  // failure) and the optional history members. Throws std::runtime_error
  // naming the first missing or mistyped member; the alerts read before it
  // stay in alerts.
  void load_outcome(const json_spirit::Object &result);

  // Reads a reply's result object: the alerts (dropping those read before)
  // and the outcome, then after a success the reply's own members through
  // load_success, which throws std::exception at a missing or mistyped one.
  // False with the reason of the first fault.
  bool load_reply(const json_spirit::Value &value, std::string &error,
                  const std::function<void(const json_spirit::Object &)> &load_success);
};

#endif
