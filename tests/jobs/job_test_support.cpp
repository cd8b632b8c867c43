/*
 * Supplies the job tests with an executor whose behaviour is read from the job's own JSON
 * definition, and with one process-wide record of what that executor did. A test builds a
 * definition text, loads it through the shared loader, runs a job from it and then reads the
 * counters, the last options and the event log. Two gates in the record hold a worker thread at a
 * known point until the test releases it. The record outlives a single test, so it has to be reset
 * between tests.
 */
#include "job_test_support.h"

#include "job/job_event_log.h"
#include "runtime/path_conf.h"
#include "runtime/uuid_string.h"

#include "json_spirit/json_spirit_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace job_test
{
  namespace
  {
    // The jobs of this process keep their records under a component of their
    // own, removed at the end, so that runs never meet each other's files.
    class Component_Environment : public ::testing::Environment
    {
    public:
      // Googletest calls this before the first test runs, so the variable is in place before a
      // test can start a job. Process 4711 gets jobs-test-4711.
      void SetUp() override
      {
        ::setenv("COMPONENT", ("jobs-test-" + std::to_string(::getpid())).c_str(), 1);
      }

      void TearDown() override
      {
        std::string const dir = Path_Conf::expand("/var/opt/quorvan/kestrum3/$COMPONENT");
        // An empty expansion skips the removal, so rm is never run on an empty path.
        if (!dir.empty())
          std::system(("rm -rf '" + dir + "'").c_str());
      }
    };

    ::testing::Environment *const component_environment =
        ::testing::AddGlobalTestEnvironment(new Component_Environment);
  }

  // The arrival is counted and announced under the same lock that the wait gives up, so a test
  // that has seen the arrival can open the gate at once without the wake-up being lost.
  void Gate::arrive_and_wait()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrivals_;
    changed_.notify_all();
    // A gate opened once lets its waiters through even when the next test
    // resets it before they woke up.
    unsigned long const opened = openings_;
    // If openings_ is 4 on arrival, open() makes it 5, and 5 != 4 lets this thread pass even when
    // reset() has cleared open_ again. A thread that arrives after the reset saves 5 and waits for
    // the next opening.
    changed_.wait(lock, [&] { return open_ || openings_ != opened; });
  }

  // The count covers everyone who came since the last reset, including threads that have already
  // passed. There is no timeout: too few arrivals block the test for good.
  void Gate::wait_for_arrivals(int count)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return arrivals_ >= count; });
  }

  void Gate::open()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag stays set, so later arrivals pass without blocking until reset() clears it.
    open_ = true;
    ++openings_;
    changed_.notify_all();
  }

  void Gate::reset()
  {
    // openings_ must not go back to 0 here: it could then match the number a waiter saved, and
    // that waiter would stay blocked.
    std::lock_guard<std::mutex> lock(mutex_);
    arrivals_ = 0;
    open_ = false;
  }

  int Gate::arrivals()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }

  // Call this while no job is running. The fields are cleared one after another, so a busy
  // executor could leave a mixture of old and new counts.
  void Probe::reset()
  {
    executors = 0;
    execute_i_calls = 0;
    check_condition_calls = 0;
    remove_calls = 0;
    remove_ondemand_calls = 0;
    update_calls = 0;
    rollback_calls = 0;
    setup_ondemand_calls = 0;
    setup_ondemand_result = true;
    execute_results = 0;
    last_execute_result = false;
    {
      // The options are not atomic; execute_i writes them under this mutex, and a test that reads
      // them while a job runs needs it too.
      std::lock_guard<std::mutex> lock(mutex);
      last_opts_null = true;
      last_opts.clear();
    }
    work_gate.reset();
    rollback_gate.reset();
  }

  // Built on the first call and shared by all test executors of the process, so the counts of two
  // jobs in one test add up.
  Probe &probe()
  {
    static Probe instance;
    return instance;
  }

  Test_Executor::Test_Executor(Job &job) : Base(job)
  {
    ++probe().executors;
  }

  // Gives null without a source or when its JSON is not an object, such as a top-level array; the
  // callers then use their defaults. The pointer leads into src_ and is good only while the source
  // keeps its value.
  const json_spirit::Object *Test_Executor::document() const
  {
    if (src_ == nullptr || src_->value().type() != json_spirit::obj_type)
      return nullptr;
    return &src_->value().get_obj();
  }

  std::string Test_Executor::work() const
  {
    const json_spirit::Object *doc = document();
    const std::string *work = doc != nullptr ? json_spirit::object_get_str(*doc, "work") : nullptr;
    return work != nullptr ? *work : std::string("succeed");
  }

  bool Test_Executor::execute(const Action_Options *opts)
  {
    // The result is stored before the counter goes up, so with one job running, a test that sees
    // the new count also reads the result belonging to it.
    bool const result = Base::execute(opts);
    probe().last_execute_result = result;
    ++probe().execute_results;
    return result;
  }

  bool Test_Executor::execute_i(const Action_Options *opts)
  {
    ++probe().execute_i_calls;
    {
      std::lock_guard<std::mutex> lock(probe().mutex);
      probe().last_opts_null = opts == nullptr;
      // A copy is kept so that the test can read the options after the call. Null options become
      // an empty object, and last_opts_null tells them from options that were given but empty.
      probe().last_opts = opts != nullptr ? *opts : json_spirit::Object();
    }
    std::string const what = work();
    if (what == "fail")
      return false;
    if (what == "gate")
    {
      probe().work_gate.arrive_and_wait();
      return true;
    }
    if (what == "wait_for_request")
    {
      probe().work_gate.arrive_and_wait();
      // The arrival above tells the test that the job is running. Once the gate is open, another
      // thread has to change the state, or this loop never ends.
      while (job_.state() == JOB_STATE_RUNNING)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return false;
    }
    return true;
  }

  bool Test_Executor::check_condition()
  {
    ++probe().check_condition_calls;
    const json_spirit::Object *doc = document();
    return doc == nullptr || json_spirit::object_get_bool(*doc, "condition", true);
  }

  bool Test_Executor::is_active(const Action_Options *)
  {
    const json_spirit::Object *doc = document();
    return doc == nullptr || json_spirit::object_get_bool(*doc, "active", true);
  }

  int Test_Executor::check_password()
  {
    const json_spirit::Object *doc = document();
    return doc != nullptr ? json_spirit::object_get_int(*doc, "password_code", 0) : 0;
  }

  bool Test_Executor::remove()
  {
    ++probe().remove_calls;
    return true;
  }

  bool Test_Executor::remove_ondemand()
  {
    ++probe().remove_ondemand_calls;
    return true;
  }

  bool Test_Executor::update(Job_Definition_var)
  {
    ++probe().update_calls;
    return true;
  }

  // A test that causes a rollback must open rollback_gate, otherwise the rolling-back thread stays
  // here.
  bool Test_Executor::rollback()
  {
    ++probe().rollback_calls;
    probe().rollback_gate.arrive_and_wait();
    return true;
  }

  // The answer comes from the probe and not from the document, so a test can change it between two
  // calls on the same job.
  bool Test_Executor::setup_ondemand()
  {
    ++probe().setup_ondemand_calls;
    return probe().setup_ondemand_result;
  }

  // Members of extra replace the defaults, the uid too: with "uid": "u1" both the text and *uid
  // hold u1. If extra gives a uid that is not a string, *uid is left as it was.
  std::string definition_text(const json_spirit::Object &extra, std::string *uid)
  {
    json_spirit::Object def{{"uid", uuid_string()}, {"type", 1}, {"name", "test job"}};
    for (const auto &member : extra)
      def[member.first] = member.second;
    if (uid != nullptr && def["uid"].type() == json_spirit::str_type)
      *uid = def["uid"].get_str();
    return json_spirit::write_string(json_spirit::Value(def));
  }

  // The creators are declared before the loader, so they are destroyed after it. They are set
  // again on each call, which puts the test's own back if a test had installed others.
  Job_Definition_Loader &loader()
  {
    static Test_Source_Creator source_creator;
    static Test_Options_Creator options_creator;
    static Job_Definition_Loader instance;
    instance.source_creator(&source_creator);
    instance.options_creator(&options_creator);
    return instance;
  }

  Job_Definition_var load(const json_spirit::Object &extra)
  {
    return loader().load_text(definition_text(extra), "test definition");
  }

  std::vector<json_spirit::Object> events(const std::string &uid)
  {
    return Job_Event_Log::read(Job::event_log_path(uid));
  }

  // An event without a name keeps its place as an empty string, so the indexes match those of
  // events().
  std::vector<std::string> event_names(const std::string &uid)
  {
    std::vector<std::string> names;
    for (const json_spirit::Object &event : events(uid))
    {
      const std::string *name = json_spirit::object_get_str(event, "event");
      names.push_back(name != nullptr ? *name : std::string());
    }
    return names;
  }

  // Runs are not told apart: one run that ends in failure and a later one that ends in success
  // give 2.
  int closing_events(const std::string &uid)
  {
    int count = 0;
    for (const std::string &name : event_names(uid))
      if (name == "success" || name == "failure" || name == "paused" || name == "canceled")
        ++count;
    return count;
  }

  Temp_Dir::Temp_Dir()
  {
    std::string base = std::string(TEST_BINARY_DIR) + "/tmp";
    ::mkdir(base.c_str(), 0755);
    std::string pattern = base + "/jobs.XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer with its
    // own closing nul. If it fails, path_ stays empty and the destructor removes nothing.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr)
      path_ = buffer.data();
  }

  Temp_Dir::~Temp_Dir()
  {
    if (!path_.empty())
      std::system(("rm -rf '" + path_ + "'").c_str());
  }

  // The inner block closes the stream before the mode is changed. The text is then fully written,
  // and the script can be run at once; Linux refuses to execute a file that is still open for
  // writing.
  void write_script(const std::string &path, const std::string &text)
  {
    {
      std::ofstream out(path);
      out << text;
    }
    ::chmod(path.c_str(), 0755);
  }

  // A file that cannot be opened gives an empty string, just like an empty file; file_exists tells
  // the two apart.
  std::string read_file(const std::string &path)
  {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  bool file_exists(const std::string &path)
  {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
}
