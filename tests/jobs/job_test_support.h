#ifndef TESTS_JOBS_JOB_TEST_SUPPORT_H
#define TESTS_JOBS_JOB_TEST_SUPPORT_H

#include "job/controllable_job_t.h"
#include "job/job_event_handler.h"
#include "job/job_executor_t.h"
#include "job_def/job_definition_loader.h"
#include "job_def/job_source_parser.h"
#include "zolm/object_creator_impl_t.h"

#include "json_spirit/json_spirit_value.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace job_test
{
  // A source that keeps its whole document, as the module's sources do.
  class Test_Source : public Job_Source
  {
  public:
    json_spirit::Value &value() { return value_; }

  private:
    json_spirit::Value value_;
  };

  // Another source type, for definitions a job must not read.
  class Other_Source : public Job_Source
  {
  public:
    json_spirit::Value &value() { return value_; }

  private:
    json_spirit::Value value_;
  };

  class Test_Options : public Job_Options
  {
  public:
    json_spirit::Value &value() { return value_; }

  private:
    json_spirit::Value value_;
  };

  class Other_Options : public Job_Options
  {
  public:
    json_spirit::Value &value() { return value_; }

  private:
    json_spirit::Value value_;
  };

  typedef Object_Creator_Impl_T<Object_Creator_T<YAJL_Handler>, Job_Source_Parser<Test_Source>> Test_Source_Creator;
  typedef Object_Creator_Impl_T<Object_Creator_T<YAJL_Handler>, Job_Source_Parser<Other_Source>> Other_Source_Creator;
  typedef Object_Creator_Impl_T<Object_Creator_T<YAJL_Handler>, Job_JSON_Parser<Test_Options>> Test_Options_Creator;
  typedef Object_Creator_Impl_T<Object_Creator_T<YAJL_Handler>, Job_JSON_Parser<Other_Options>> Other_Options_Creator;

  // A gate that test threads wait at until the test opens it, counting who
  // arrived.
  class Gate
  {
  public:
    void arrive_and_wait();
    void wait_for_arrivals(int count);
    void open();
    void reset();
    int arrivals();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrivals_ = 0;
    bool open_ = false;
    unsigned long openings_ = 0;
  };

  // What the test executors did, for the test to read. Reset by each test.
  struct Probe
  {
    std::atomic<int> executors{0};
    std::atomic<int> execute_i_calls{0};
    std::atomic<int> check_condition_calls{0};
    std::atomic<int> remove_calls{0};
    std::atomic<int> remove_ondemand_calls{0};
    std::atomic<int> update_calls{0};
    std::atomic<int> rollback_calls{0};
    std::atomic<int> setup_ondemand_calls{0};
    std::atomic<bool> setup_ondemand_result{true};
    std::atomic<int> execute_results{0};
    std::atomic<bool> last_execute_result{false};
    std::mutex mutex;
    bool last_opts_null = true;
    json_spirit::Object last_opts;
    Gate work_gate;
    Gate rollback_gate;

    void reset();
  };

  Probe &probe();

  // An executor steered by its source document:
  //   "work": "succeed" | "fail" | "wait_for_request" (until the state leaves
  //           RUNNING, then fail) | "gate" (wait at the work gate, then
  //           succeed)
  //   "active": false, "condition": false, "password_code": <int>
  class Test_Executor : public Job_Executor_T<Test_Source, Test_Options, Job_Event_Handler>
  {
  public:
    typedef Job_Executor_T<Test_Source, Test_Options, Job_Event_Handler> Base;

    explicit Test_Executor(Job &job);

    bool execute(const Action_Options *opts);
    bool remove() override;
    bool remove_ondemand() override;
    bool update(Job_Definition_var def) override;
    bool rollback() override;
    bool setup_ondemand() override;

  protected:
    bool execute_i(const Action_Options *opts) override;
    bool check_condition() override;
    bool is_active(const Action_Options *opts) override;
    int check_password() override;

  private:
    std::string work() const;
    const json_spirit::Object *document() const;
  };

  typedef Controllable_Job_T<Test_Executor> Test_Job;
  typedef Default_Job_T<Test_Executor> Test_Default_Job;

  // A definition's JSON text with a fresh uid; extra members are merged in.
  std::string definition_text(const json_spirit::Object &extra, std::string *uid = nullptr);

  // The loader with the test's source and options parsers.
  Job_Definition_Loader &loader();

  Job_Definition_var load(const json_spirit::Object &extra);

  template <class J>
  ACE_Intrusive_Auto_Ptr<J> make_job(const Job_Definition_var &def)
  {
    // The new job's own reference is taken over.
    return ACE_Intrusive_Auto_Ptr<J>(new J(def), false);
  }

  // The events of a job's runs (lines of its event log).
  std::vector<json_spirit::Object> events(const std::string &uid);
  std::vector<std::string> event_names(const std::string &uid);
  // Closing events among them.
  int closing_events(const std::string &uid);

  // A temporary directory under the build tree, removed with the object.
  class Temp_Dir
  {
  public:
    Temp_Dir();
    ~Temp_Dir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
  };

  // Writes an executable script file.
  void write_script(const std::string &path, const std::string &text);
  std::string read_file(const std::string &path);
  bool file_exists(const std::string &path);
}

#endif
