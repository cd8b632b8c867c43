/*
 * Drives jobs through start, pause, stop, abort, update, remove and rollback, and checks the
 * states, events and calls that follow. Runs and rollbacks go on threads of their own, so the
 * tests hold them at gates: they wait for an arrival, act while the work is held, then open the
 * gate and wait for the end before reading results. The probe is shared between jobs, so tests
 * that use it reset it before making one. A job's state lives in a mapped activity file, so a
 * request can come from this process or from a forked child.
 */
#include "job_test_support.h"

#include "job/job_thread_helper.h"
#include "runtime/uuid_string.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>
#include <vector>
#include <cstddef>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

using job_test::probe;
using json_spirit::Object;

namespace
{
  // The run stops at probe().work_gate until the test opens it, which gives the test a fixed point
  // in the middle of a run.
  Object gated_source()
  {
    return Object{{"id", "resource-1"}, {"work", "gate"}};
  }

  // This work arrives at the work gate too. The steering test writes its request before opening
  // the gate, so the request is in place when the work goes on.
  Object waiting_source()
  {
    return Object{{"id", "resource-1"}, {"work", "wait_for_request"}};
  }

  // Another process steering the job: it maps the job's activity file and
  // writes a state into it, or reads the state and reports it as its exit
  // status. Only system calls run in the child.
  int in_child_process(const std::string &path, bool write_state, Job_State state)
  {
    size_t const state_offset = offsetof(Job_Activity, state);
    pid_t const pid = ::fork();
    // After fork the child has only the calling thread, and a lock held by another thread would
    // stay locked in it for good. That is why nothing here allocates or logs.
    if (pid == 0)
    {
      int const fd = ::open(path.c_str(), O_RDWR);
      // Each step that can fail has its own exit code, 100 to 102, so a mismatch in the parent
      // shows which step it was.
      if (fd < 0)
        _exit(100);
      void *map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map == MAP_FAILED)
        _exit(101);
      const char *bytes = static_cast<const char *>(map);
      // The record has to begin with the bytes J, A, C, T before the state at its offset is
      // touched.
      if (bytes[0] != 'J' || bytes[1] != 'A' || bytes[2] != 'C' || bytes[3] != 'T')
        _exit(102);
      int32_t *field = reinterpret_cast<int32_t *>(static_cast<char *>(map) + state_offset);
      // Stays 0 for a write, so the caller expects 0 after writing a state and the state's own
      // number after reading one.
      int status = 0;
      if (write_state)
        *field = state;
      else
        status = *field;
      ::msync(map, 4096, MS_SYNC);
      ::munmap(map, 4096);
      ::close(fd);
      // _exit skips the exit handlers and stream buffers copied from the parent, which exit would
      // run and flush a second time. Only the low eight bits reach the parent, so a state has to
      // lie between 0 and 255 to be reported unchanged.
      _exit(status);
    }
    int status = -1;
    // A signal may interrupt the wait, and only then is it repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    // A child that did not exit normally gives -1, which cannot be mistaken for an exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A job that tells when it is destroyed.
  std::mutex destroyed_mutex;
  std::condition_variable destroyed_changed;
  // Guarded by destroyed_mutex and shared by all Watched_Job objects, so a test can watch just one
  // at a time.
  bool destroyed = false;

  // Clears the flag when made and sets it when destroyed. A test that has dropped its own
  // reference can thus see whether something else still holds the job.
  class Watched_Job : public job_test::Test_Job
  {
  public:
    explicit Watched_Job(const Job_Definition_var &def) : job_test::Test_Job(def)
    {
      std::lock_guard<std::mutex> lock(destroyed_mutex);
      destroyed = false;
    }
    ~Watched_Job() override
    {
      std::lock_guard<std::mutex> lock(destroyed_mutex);
      destroyed = true;
      destroyed_changed.notify_all();
    }
  };

  void wait_destroyed()
  {
    std::unique_lock<std::mutex> lock(destroyed_mutex);
    // The predicate covers a job destroyed before the wait began, whose notification has already
    // gone by.
    destroyed_changed.wait(lock, [] { return destroyed; });
  }

  bool is_destroyed()
  {
    std::lock_guard<std::mutex> lock(destroyed_mutex);
    return destroyed;
  }
}

TEST(Job_Control, AnotherProcessReadsTheRunningStateAndSteersTheRun)
{
  // Each row gives the state the child writes, the event that must close the run and the state
  // left afterwards. Cancel and pause have final states of their own, while an abort closes as a
  // failure and leaves the job idle.
  struct Case
  {
    const char *name;
    Job_State written;
    const char *closing;
    Job_State final_state;
  } const cases[] = {
    {"cancel", JOB_STATE_CANCELING, "canceled", JOB_STATE_CANCELED},
    {"pause", JOB_STATE_PAUSING, "paused", JOB_STATE_PAUSED},
    {"abort", JOB_STATE_ABORTING, "failure", JOB_STATE_IDLE},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    probe().reset();
    std::string uid;
    Job_Definition_var def =
        job_test::loader().load_text(job_test::definition_text({{"source", waiting_source()}}, &uid), c.name);
    auto job = job_test::make_job<job_test::Test_Job>(def);
    ASSERT_EQ(0, job->start());
    // Holding the work here keeps the state at RUNNING while the child reads it and then writes
    // its request.
    probe().work_gate.wait_for_arrivals(1);

    std::string const path = Job_Activity_Handle::path(uid);
    EXPECT_EQ(JOB_STATE_RUNNING, in_child_process(path, false, JOB_STATE_NONE));
    // The request is only a number in the shared mapping, with no call on the job, so the run has
    // to notice it by looking at its state.
    EXPECT_EQ(0, in_child_process(path, true, c.written));
    probe().work_gate.open();
    job->wait_for_runs(1);

    std::vector<std::string> names = job_test::event_names(uid);
    EXPECT_EQ(1, job_test::closing_events(uid));
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), c.closing));
    EXPECT_EQ(c.final_state, job->activity().state);
    // The closing state is in the file, for the other process to read.
    EXPECT_EQ(static_cast<int>(c.final_state), in_child_process(path, false, JOB_STATE_NONE));
  }
}

TEST(Job_Control, ActivityRecordOpensInAnotherHandleOnlyWhenItExists)
{
  std::string const uid = uuid_string();
  Job_Activity_Handle reader;
  {
    Log_Capture log;
    // The second argument is false and no job has made the record yet, so the open fails and the
    // handle stays empty. The same call succeeds below once a job with this uid exists.
    EXPECT_EQ(-1, reader.open(uid, false, true, 0750));
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to memory map"));
    EXPECT_EQ(nullptr, reader.get());
  }
  Job_Definition_var def = job_test::load({{"uid", uid}});
  auto job = job_test::make_job<job_test::Test_Job>(def);
  ASSERT_EQ(0, reader.open(uid, false, true, 0750));
  EXPECT_TRUE(reader.valid());
  // Both handles map the same record, so a write through either is seen through the other without
  // opening it again.
  job->state(JOB_STATE_SWITCHING);
  EXPECT_EQ(JOB_STATE_SWITCHING, reader->state);
  reader->state = JOB_STATE_CANCELING;
  EXPECT_EQ(JOB_STATE_CANCELING, job->activity().state);

  Log_Capture log;
  // An id that would lead out of the directory is refused, even with the second argument true.
  EXPECT_EQ(-1, reader.open("../escape", true, true, 0750));
  EXPECT_TRUE(log.contains(LM_ERROR, "not a job id"));
}

TEST(Job_Control, ControlCallsRequestTheirStates)
{
  // abort() and abort_i() have separate rows because they request different states: CANCELING for
  // the first, ABORTING for the second.
  struct Case
  {
    const char *name;
    std::function<int(job_test::Test_Job &)> controllable;
    // The same request made to a Test_Default_Job. It must refuse stop, resume, pause and switch
    // with -1 and stay idle, but accept abort and go to CANCELING.
    std::function<int(job_test::Test_Default_Job &)> bare;
    Job_State controllable_state;
    int bare_result;  // -1: refused and nothing changed
    Job_State bare_state;
  } const cases[] = {
    {"stop", [](job_test::Test_Job &j) { return j.stop(); }, [](job_test::Test_Default_Job &j) { return j.stop(); },
     JOB_STATE_CANCELING, -1, JOB_STATE_IDLE},
    {"resume", [](job_test::Test_Job &j) { return j.resume(); },
     [](job_test::Test_Default_Job &j) { return j.resume(); }, JOB_STATE_RUNNING, -1, JOB_STATE_IDLE},
    {"pause", [](job_test::Test_Job &j) { return j.pause(); },
     [](job_test::Test_Default_Job &j) { return j.pause(); }, JOB_STATE_PAUSING, -1, JOB_STATE_IDLE},
    {"switch", [](job_test::Test_Job &j) { return j.switch_job(); },
     [](job_test::Test_Default_Job &j) { return j.switch_job(); }, JOB_STATE_SWITCHING, -1, JOB_STATE_IDLE},
    {"abort with options", [](job_test::Test_Job &j) { return j.abort(); },
     [](job_test::Test_Default_Job &j) { return j.abort(); }, JOB_STATE_CANCELING, 0, JOB_STATE_CANCELING},
    {"abort without options", [](job_test::Test_Job &j) { return j.abort_i(); }, nullptr, JOB_STATE_ABORTING, 0,
     JOB_STATE_IDLE},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    probe().reset();
    auto controllable = job_test::make_job<job_test::Test_Job>(job_test::load({}));
    EXPECT_EQ(0, c.controllable(*controllable));
    EXPECT_EQ(c.controllable_state, controllable->activity().state);
    // The abort_i row has no function for the bare job, so its last two values are not looked at.
    if (c.bare)
    {
      auto bare = job_test::make_job<job_test::Test_Default_Job>(job_test::load({}));
      EXPECT_EQ(c.bare_result, c.bare(*bare));
      EXPECT_EQ(c.bare_state, bare->activity().state);
    }
    // No executor is built by a control call.
    EXPECT_EQ(0, probe().executors.load());
  }
}

TEST(Job_Control, StartOptionsReachTheRunAsACopyAndEmptyOnesAsNone)
{
  struct Case
  {
    const char *name;
    bool give_options;
    Action_Options options;
    bool expect_null;
  } const cases[] = {
    {"no options", false, {}, true},
    {"empty options", true, {}, true},
    {"options", true, {{"reason", "manual"}, {"n", 3}}, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    probe().reset();
    auto job = job_test::make_job<job_test::Test_Job>(job_test::load({{"source", gated_source()}}));
    {
      // The caller's options are gone before the run reads them.
      auto *options = new Action_Options(c.options);
      ASSERT_EQ(0, job->start(c.give_options ? options : nullptr));
      delete options;
    }
    probe().work_gate.open();
    job->wait_for_runs(1);
    // The probe's members are filled in on the run's thread, so they are read under its lock.
    std::lock_guard<std::mutex> lock(probe().mutex);
    EXPECT_EQ(c.expect_null, probe().last_opts_null);
    // In both rows that expect null, c.options is empty, so last_opts has to be empty as well.
    EXPECT_EQ(c.options, probe().last_opts);
  }
}

TEST(Job_Control, RemoveBuildsOneExecutorPerOnDemandScheduleAndOneMore)
{
  probe().reset();
  // Two schedules have type 7 and one has type 3. Each type 7 gets an executor and a
  // remove_ondemand call, and the removal of the job itself takes one more: 2 + 1 = 3 executors.
  Job_Definition_var def = job_test::load({{"schedules", json_spirit::Array{Object{{"type", 7}}, Object{{"type", 3}},
                                                                            Object{{"type", 7}}}}});
  ASSERT_NE(nullptr, def.get());
  // A null entry must be passed over, neither followed nor counted.
  def->schedules.push_back(Job_Schedule_var());
  auto job = job_test::make_job<job_test::Test_Job>(def);
  EXPECT_EQ(0, job->remove());
  EXPECT_EQ(3, probe().executors.load());
  EXPECT_EQ(2, probe().remove_ondemand_calls.load());
  EXPECT_EQ(1, probe().remove_calls.load());
}

TEST(Job_Control, UpdateAndOnDemandSetUpGoThroughAnExecutor)
{
  probe().reset();
  auto job = job_test::make_job<job_test::Test_Job>(job_test::load({}));
  Job_Definition_var next = job_test::load({{"name", "renamed"}});
  EXPECT_EQ(0, job->update(next));
  EXPECT_EQ(1, probe().update_calls.load());
  // A successful update leaves the job holding the definition it was given.
  EXPECT_EQ("renamed", job->definition()->name);

  EXPECT_EQ(0, job->setup_ondemand());
  // Makes the executor report failure, which setup_ondemand must turn into -1. The count of 2
  // below includes this failed call.
  probe().setup_ondemand_result = false;
  EXPECT_EQ(-1, job->setup_ondemand());
  EXPECT_EQ(2, probe().setup_ondemand_calls.load());
}

TEST(Job_Control, UpdateIsRefusedWhileARunIsUnderWay)
{
  probe().reset();
  auto job = job_test::make_job<job_test::Test_Job>(job_test::load({{"source", gated_source()}}));
  ASSERT_EQ(0, job->start());
  // Makes sure the work has been reached when update is called, so the refusal does not depend on
  // timing.
  probe().work_gate.wait_for_arrivals(1);
  Log_Capture log;
  EXPECT_EQ(-1, job->update(job_test::load({})));
  EXPECT_TRUE(log.contains(LM_ERROR, "it is running"));
  probe().work_gate.open();
  job->wait_for_runs(1);
  // Checked after the run has ended, so it also rules out an update that was merely put off until
  // then.
  EXPECT_EQ(0, probe().update_calls.load());
}

TEST(Job_Control, RollbackReturnsBeforeItEndsAndASecondOneRunsBesideIt)
{
  probe().reset();
  auto job = job_test::make_job<job_test::Test_Job>(job_test::load({}));
  // The gate opens only at the end of the test, so a rollback() that waited for its work would
  // never return here.
  EXPECT_EQ(0, job->rollback());
  EXPECT_EQ(0, job->rollback());
  // Both rollbacks are running at once, each on its own thread.
  probe().rollback_gate.wait_for_arrivals(2);
  EXPECT_EQ(2, probe().rollback_calls.load());
  probe().rollback_gate.open();
}

TEST(Job_Control, FailedRunStillCompletes)
{
  probe().reset();
  auto job = job_test::make_job<job_test::Test_Job>(job_test::load({{"source", Object{{"id", "r"}, {"work", "fail"}}}}));
  ASSERT_EQ(0, job->start());
  job->wait_for_runs(1);
  // Failure shows only in the result. The run still counts as completed, both in the job and in
  // run_count of the activity record.
  EXPECT_FALSE(probe().last_execute_result.load());
  EXPECT_EQ(1u, job->completed_runs());
  EXPECT_EQ(1u, job->activity().run_count);
}

// ---- faults mended

TEST(Job_Control_Fault, SecondStartDuringARunIsRefused)
{
  probe().reset();
  std::string uid;
  Job_Definition_var def =
      job_test::loader().load_text(job_test::definition_text({{"source", gated_source()}}, &uid), "twice");
  auto job = job_test::make_job<job_test::Test_Job>(def);
  ASSERT_EQ(0, job->start());
  probe().work_gate.wait_for_arrivals(1);
  EXPECT_TRUE(job->running());
  {
    Log_Capture log;
    EXPECT_EQ(-1, job->start());
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to start job " + uid + ": it is already running")) << log.dump();
  }
  probe().work_gate.open();
  job->wait_for_runs(1);
  // One executor for two calls of start() shows that the refused call built none.
  EXPECT_EQ(1, probe().executors.load());
  EXPECT_EQ(1, job_test::closing_events(uid));

  // Once the run is over the job starts again.
  ASSERT_EQ(0, job->start());
  // The count goes on from the first run, hence 2. Nothing opens the work gate again, so this run
  // relies on its still being open.
  job->wait_for_runs(2);
  EXPECT_EQ(2, job_test::closing_events(uid));
}

TEST(Job_Control_Fault, JobDroppedByItsHostDuringARunLivesUntilTheRunEnds)
{
  probe().reset();
  std::string uid;
  Job_Definition_var def =
      job_test::loader().load_text(job_test::definition_text({{"source", gated_source()}}, &uid), "dropped");
  {
    // The inner block stands for the host: its end drops the test's only reference while the work
    // is held at the gate.
    auto job = job_test::make_job<Watched_Job>(def);
    ASSERT_EQ(0, job->start());
    probe().work_gate.wait_for_arrivals(1);
  }
  // The host's reference is gone; the run still holds the job.
  EXPECT_FALSE(is_destroyed());
  probe().work_gate.open();
  // Without a reference the test cannot call wait_for_runs, so the destruction of the job serves
  // as the sign that the run is over. The events are then read by uid.
  wait_destroyed();
  // The run finished on a live job: it sent its closing event and completed.
  std::vector<std::string> names = job_test::event_names(uid);
  EXPECT_EQ(1, job_test::closing_events(uid));
  EXPECT_EQ("complete", names.back());
}

TEST(Job_Control_Fault, JobDroppedByItsHostDuringARollbackLivesUntilTheRollbackEnds)
{
  probe().reset();
  {
    auto job = job_test::make_job<Watched_Job>(job_test::load({}));
    EXPECT_EQ(0, job->rollback());
    probe().rollback_gate.wait_for_arrivals(1);
  }
  // The rollback is still held at its gate, so only a reference kept on its behalf can have the
  // job alive here.
  EXPECT_FALSE(is_destroyed());
  probe().rollback_gate.open();
  wait_destroyed();
  EXPECT_EQ(1, probe().rollback_calls.load());
}

TEST(Job_Control_Fault, SourceOrOptionsOfAnotherTypeOrNoSourceFailTheJob)
{
  job_test::Other_Source_Creator other_source;
  job_test::Other_Options_Creator other_options;
  job_test::Test_Source_Creator test_source;
  // Holds a source and options, so the first two rows fail because of a parser's type and not
  // because a member is absent.
  Object const both{{"source", Object{{"id", "r"}}}, {"options", Object{{"a", 1}}}};
  Object const no_source;
  struct Case
  {
    const char *name;
    Job_Definition_Loader::Parser_Creator *source_creator;
    Job_Definition_Loader::Parser_Creator *options_creator;
    // A reference, so the objects it names are declared before the table and outlive it.
    const Object &members;
    const char *logged;
    const char *what;
  } const cases[] = {
    {"source", &other_source, nullptr, both, ": the type of its source does not match the job", "source"},
    {"options", &test_source, &other_options, both, ": the type of its options does not match the job", "options"},
    {"no source", &test_source, nullptr, no_source, ": its definition has no source", "no source"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    probe().reset();
    Job_Definition_Loader loader;
    loader.source_creator(c.source_creator);
    loader.options_creator(c.options_creator);
    std::string uid;
    Job_Definition_var def = loader.load_text(job_test::definition_text(c.members, &uid), c.name);
    ASSERT_NE(nullptr, def.get());
    Log_Capture log;
    auto job = job_test::make_job<job_test::Test_Job>(def);
    // A mismatch does not stop the definition from loading or the job from starting. It shows only
    // in the run, which must fail before its work is called.
    ASSERT_EQ(0, job->start());
    job->wait_for_runs(1);
    EXPECT_TRUE(log.contains(LM_ERROR, std::string("Failed to run job ") + uid + c.logged)) << log.dump();
    EXPECT_FALSE(log.contains(LM_ERROR, "Unexpected error")) << log.dump();
    EXPECT_EQ(0, probe().execute_i_calls.load());
    EXPECT_FALSE(probe().last_execute_result.load());
    std::vector<json_spirit::Object> events = job_test::events(uid);
    ASSERT_EQ(1, job_test::closing_events(uid));
    // Without this flag the checks in the loop would pass unnoticed if no failure event was
    // published.
    bool found = false;
    for (const Object &event : events)
      if (event.at("event").get_str() == "failure")
      {
        found = true;
        EXPECT_EQ(-1, event.at("code").get_int());
        EXPECT_NE(std::string::npos, event.at("message").get_str().find(c.what));
      }
    EXPECT_TRUE(found);
  }
}

TEST(Job_Thread_Helper, HoldsTheJobWhileItsThreadRuns)
{
  probe().reset();
  std::atomic<int> ran{0};
  {
    auto job = job_test::make_job<Watched_Job>(job_test::load({}));
    Job_Thread_Helper helper(*job);
    // Drops the test's reference and leaves the helper as the only holder.
    job = ACE_Intrusive_Auto_Ptr<Watched_Job>();
    EXPECT_FALSE(is_destroyed());
    ASSERT_GE(helper.spawn([&] { ++ran; }), 0);
    helper.join();
    // join() ends the thread but does not release the job. The reference goes with the helper at
    // the end of the block.
    EXPECT_FALSE(is_destroyed());
  }
  EXPECT_TRUE(is_destroyed());
  EXPECT_EQ(1, ran.load());
}

namespace
{
  // A job whose run waits at a gate at the moment it is about to write
  // RUNNING, the point where a control request used to be overwritten.
  job_test::Gate start_gate;

  class Held_Start_Job : public job_test::Test_Job
  {
  public:
    explicit Held_Start_Job(const Job_Definition_var &def) : job_test::Test_Job(def) {}

  protected:
    void before_running_state() override { start_gate.arrive_and_wait(); }
  };
}

TEST(Job_Control_Fault, ARequestArrivingAsTheRunStartsIsKept)
{
  struct Case
  {
    const char *name;
    std::function<int(Held_Start_Job &)> request;
    Job_State requested;
    const char *closing_event;  // when the run saw the request before its work
  } const cases[] = {
    {"pause", [](Held_Start_Job &j) { return j.pause(); }, JOB_STATE_PAUSING, "paused"},
    {"stop", [](Held_Start_Job &j) { return j.stop(); }, JOB_STATE_CANCELING, "canceled"},
    {"abort", [](Held_Start_Job &j) { return j.abort_i(); }, JOB_STATE_ABORTING, "failure"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    probe().reset();
    start_gate.reset();
    std::string uid;
    Job_Definition_var def = job_test::loader().load_text(job_test::definition_text({{"source", gated_source()}}, &uid), c.name);
    auto job = job_test::make_job<Held_Start_Job>(def);
    ASSERT_EQ(0, job->start());
    start_gate.wait_for_arrivals(1);

    // The request comes from another thread while the run is held between
    // its look at the state and its write of RUNNING. Once the thread is
    // about to make it, it is given every chance to finish first, as it did
    // when nothing serialised the two.
    std::promise<void> requesting;
    // Two promises tell "about to ask" from "answered": the first is set before the request is
    // made, the second carries its result.
    std::promise<int> requested;
    std::future<int> request_result = requested.get_future();
    std::thread control([&] {
      requesting.set_value();
      requested.set_value(c.request(*job));
    });
    requesting.get_future().wait();
    // The wait has a limit because the request may be blocked until the run moves on. Waiting for
    // it without end before opening start_gate would then deadlock.
    request_result.wait_for(std::chrono::milliseconds(500));
    start_gate.open();
    control.join();
    EXPECT_EQ(0, request_result.get());

    // Either the run saw the request before its work and closed with the
    // matching event, or the request came after RUNNING and still stands
    // while the work is held at its gate. Never RUNNING over the request.
    Job_State const now = job->state();
    EXPECT_NE(JOB_STATE_RUNNING, now);
    // A different state means the run acted on the request before its work, for example by going
    // from PAUSING to PAUSED. The event list must then be exactly start, closing event and
    // complete, with no call of the work.
    if (now != c.requested)
    {
      probe().work_gate.open();
      job->wait_for_runs(1);
      EXPECT_EQ((std::vector<std::string>{"start_job", c.closing_event, "complete"}), job_test::event_names(uid))
          << "state after the request: " << job_state_text(now);
      EXPECT_EQ(0, probe().execute_i_calls.load());
    }
    // If the request still stands, the work is held at its gate. The run has to end here, before
    // the next row resets the probe and the gates.
    probe().work_gate.open();
    job->wait_for_runs(1);
  }
}
