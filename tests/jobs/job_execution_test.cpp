/*
 * Takes jobs through whole runs and checks what each leaves behind: its result, the events
 * published, the state and code in the activity record, and how often the work was called. The
 * first test is a table of definitions, some with a control request made while the run is held in
 * its work or its pre-action. The others look closer at time stamps, the failure text and script
 * output. A run goes on another thread, so each test calls wait_for_runs before it reads results.
 */
#include "job_test_support.h"

#include "job/execute_script.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using job_test::probe;
using json_spirit::Object;

namespace
{
  // Says which request the test makes and when. The values for the work act once the run has
  // arrived at the work gate; the one for the pre-action goes by files, because the run has not
  // got that far.
  enum Control
  {
    NO_CONTROL,
    PAUSE_DURING_WORK,
    STOP_DURING_WORK,
    ABORT_DURING_WORK,
    PAUSE_DURING_PRE_ACTION
  };

  struct Case
  {
    const char *name;
    Object extra;
    Control control;
    // What the run returns. It is true for a run that was skipped or refused by a condition, and
    // false for one that was paused or canceled.
    bool result;
    std::vector<std::string> events;  // without "log" and "complete"
    Job_State state;
    int code;
    // 0 means the run ended before its work, which tells a failing pre-action from failing work
    // where events, state and code are the same.
    int execute_i_calls;
  };

  // Keeps the order of publishing, so a row also fixes that start_job comes before the closing
  // event.
  std::vector<std::string> run_events(const std::string &uid)
  {
    std::vector<std::string> names;
    for (const std::string &name : job_test::event_names(uid))
      if (name != "log" && name != "complete")
        names.push_back(name);
    return names;
  }

  // Polls, because the file is made by a script in another process, which cannot arrive at a gate.
  void wait_for_file(const std::string &path)
  {
    while (!job_test::file_exists(path))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Takes the members by value and adds the id to the copy, so a row states only what is special
  // about its source.
  Object source(Object members)
  {
    members["id"] = "resource-1";
    return members;
  }
}

TEST(Job_Execution, OutcomesEndInAtMostOneClosingEvent)
{
  job_test::Temp_Dir dir;
  std::string const post_marker = dir.file("post-action ran");
  std::string const touch_post = join_script_arguments({"/usr/bin/touch", post_marker});
  std::string const started = dir.file("pre started");
  std::string const go = dir.file("pre go");
  // The two arguments after the sh -c text become $0 and $1, here the started and go files. The
  // script creates the first to say it is running, then loops until the second exists, which holds
  // the pre-action open for as long as the test needs.
  std::string const waiting_pre_action = join_script_arguments(
      {"/bin/sh", "-c", "touch \"$0\"; while [ ! -e \"$1\" ]; do sleep 0.01; done", started, go});

  // How far a run gets decides its outcome. A refused precondition gives a true result, one "sync"
  // event and no work. A failing pre-action comes after start_job, so the run closes with
  // "failure" and code -1. A failing password check comes before start_job and passes on its own
  // code, here 7.
  Case const cases[] = {
    {"password check fails", {{"backup_protection_password", "pw"}, {"source", source({{"password_code", 7}})}},
     NO_CONTROL, false, {"failure"}, JOB_STATE_IDLE, 7, 0},
    {"password check passes", {{"backup_protection_password", "pw"}, {"source", source({})}},
     NO_CONTROL, true, {"start_job", "success"}, JOB_STATE_IDLE, 0, 1},
    {"inactive", {{"source", source({{"active", false}})}}, NO_CONTROL, true, {}, JOB_STATE_SKIPPED, 0, 0},
    {"precondition refuses", {{"precondition", "/bin/false"}, {"source", source({})}},
     NO_CONTROL, true, {"sync"}, JOB_STATE_IDLE, 0, 0},
    {"condition refuses", {{"source", source({{"condition", false}})}},
     NO_CONTROL, true, {"sync"}, JOB_STATE_IDLE, 0, 0},
    {"missing source", {}, NO_CONTROL, false, {"failure"}, JOB_STATE_IDLE, -1, 0},
    {"success", {{"precondition", "/bin/true"}, {"source", source({})}},
     NO_CONTROL, true, {"start_job", "success"}, JOB_STATE_IDLE, 0, 1},
    {"pre-action fails", {{"pre_action", "/bin/false"}, {"source", source({})}},
     NO_CONTROL, false, {"start_job", "failure"}, JOB_STATE_IDLE, -1, 0},
    {"pre-action failure ignored",
     {{"pre_action", "/bin/false"}, {"ignore_pre_action_failure", true}, {"source", source({})}},
     NO_CONTROL, true, {"start_job", "success"}, JOB_STATE_IDLE, 0, 1},
    {"work fails", {{"source", source({{"work", "fail"}})}},
     NO_CONTROL, false, {"start_job", "failure"}, JOB_STATE_IDLE, -1, 1},
    {"work fails, post-action always runs",
     {{"run_post_action_always", true}, {"post_action", touch_post}, {"source", source({{"work", "fail"}})}},
     NO_CONTROL, false, {"start_job", "failure"}, JOB_STATE_IDLE, -1, 1},
    {"post-action fails", {{"post_action", "/bin/false"}, {"source", source({})}},
     NO_CONTROL, false, {"start_job", "failure"}, JOB_STATE_IDLE, -1, 1},
    {"post-action failure ignored",
     {{"post_action", "/bin/false"}, {"ignore_post_action_failure", true}, {"source", source({})}},
     NO_CONTROL, true, {"start_job", "success"}, JOB_STATE_IDLE, 0, 1},
    {"paused", {{"source", source({{"work", "wait_for_request"}})}},
     PAUSE_DURING_WORK, false, {"start_job", "paused"}, JOB_STATE_PAUSED, 0, 1},
    {"canceled", {{"source", source({{"work", "wait_for_request"}})}},
     STOP_DURING_WORK, false, {"start_job", "canceled"}, JOB_STATE_CANCELED, 0, 1},
    {"aborted", {{"source", source({{"work", "wait_for_request"}})}},
     ABORT_DURING_WORK, false, {"start_job", "failure"}, JOB_STATE_IDLE, -1, 1},
    {"paused during the pre-action", {{"pre_action", waiting_pre_action}, {"source", source({})}},
     PAUSE_DURING_PRE_ACTION, false, {"start_job", "paused"}, JOB_STATE_PAUSED, 0, 0},
  };

  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    probe().reset();
    std::string uid;
    Job_Definition_var def = job_test::loader().load_text(job_test::definition_text(c.extra, &uid), c.name);
    ASSERT_NE(nullptr, def.get());
    Log_Capture log;
    auto job = job_test::make_job<job_test::Test_Job>(def);
    ASSERT_EQ(0, job->start());

    switch (c.control)
    {
    case NO_CONTROL:
      break;
    case PAUSE_DURING_PRE_ACTION:
      // The pause is made after the pre-action has begun and before the go file lets it end. The
      // run must therefore find the request before it reaches its work, which the row checks with
      // 0 calls.
      wait_for_file(started);
      EXPECT_EQ(0, job->pause());
      // Only the existence of the file matters to the script, not what is in it.
      std::ofstream(go).put('\n');
      break;
    default:
      probe().work_gate.wait_for_arrivals(1);
      if (c.control == PAUSE_DURING_WORK)
        EXPECT_EQ(0, job->pause());
      else if (c.control == STOP_DURING_WORK)
        EXPECT_EQ(0, job->stop());
      else
        EXPECT_EQ(0, job->abort_i());
      break;
    }
    // Opened after the request has been made, so work held at the gate goes on with the request
    // already in place.
    probe().work_gate.open();
    job->wait_for_runs(1);

    EXPECT_EQ(1, probe().execute_results.load());
    EXPECT_EQ(c.result, probe().last_execute_result.load());
    EXPECT_EQ(c.events, run_events(uid));
    // At most one and not exactly one, since the inactive row expects no closing event.
    EXPECT_LE(job_test::closing_events(uid), 1);
    EXPECT_EQ(c.state, job->activity().state);
    EXPECT_EQ(c.code, job->activity().code);
    EXPECT_EQ(c.execute_i_calls, probe().execute_i_calls.load());
    EXPECT_EQ(1u, job->completed_runs());
  }
  // Only the row that always runs its post-action uses this marker, and its work fails. The file
  // therefore proves that the post-action ran in spite of the failure.
  EXPECT_TRUE(job_test::file_exists(post_marker));
}

TEST(Job_Execution, RefusedPreconditionNeverAsksTheConditionAndStampsBothTimes)
{
  probe().reset();
  std::string uid;
  Job_Definition_var def = job_test::loader().load_text(
      job_test::definition_text({{"precondition", "/bin/false"}, {"source", source({})}}, &uid), "precondition");
  auto job = job_test::make_job<job_test::Test_Job>(def);
  // Two different values far in the past: the run has to replace them, and fields left untouched
  // could not pass the comparison for equality below.
  job->activity().start_time = 1;
  job->activity().last_run_time = 2;
  ASSERT_EQ(0, job->start());
  job->wait_for_runs(1);
  EXPECT_EQ(0, probe().check_condition_calls.load());
  EXPECT_NE(1, job->activity().start_time);
  EXPECT_EQ(job->activity().start_time, job->activity().last_run_time);
  EXPECT_EQ(JOB_STATE_IDLE, job->activity().state);
}

TEST(Job_Execution, InactiveRunStampsTheLastRunTimeOnly)
{
  probe().reset();
  Job_Definition_var def = job_test::load({{"source", source({{"active", false}})}});
  auto job = job_test::make_job<job_test::Test_Job>(def);
  job->activity().start_time = 1;
  job->activity().last_run_time = 1;
  ASSERT_EQ(0, job->start());
  job->wait_for_runs(1);
  // The 1 set above must survive, since an inactive run does not count as started; only
  // last_run_time moves on.
  EXPECT_EQ(1, job->activity().start_time);
  EXPECT_GT(job->activity().last_run_time, 1);
  EXPECT_EQ(JOB_STATE_SKIPPED, job->activity().state);
}

// A definition without "source" says so, once, as the job's failure; no
// internal check fires.
TEST(Job_Execution, MissingSourceIsTheJobsFailureSaidPlainly)
{
  probe().reset();
  std::string uid;
  Job_Definition_var def = job_test::loader().load_text(job_test::definition_text({}, &uid), "no source");
  Log_Capture log;
  auto job = job_test::make_job<job_test::Test_Job>(def);
  ASSERT_EQ(0, job->start());
  job->wait_for_runs(1);
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to run job " + uid + ": its definition has no source")) << log.dump();
  EXPECT_FALSE(log.contains(LM_EMERGENCY, "src_ is NULL")) << log.dump();
  EXPECT_EQ(1, job_test::closing_events(uid));
  EXPECT_EQ(0, probe().execute_i_calls.load());
}

TEST(Job_Execution, ScriptOutputGoesToTheJobLogExceptThePrecondition)
{
  probe().reset();
  std::string uid;
  Job_Definition_var def = job_test::loader().load_text(
      job_test::definition_text({{"precondition", "/bin/echo precondition-said"},
                                 {"pre_action", "/bin/echo pre-action-said"},
                                 {"post_action", "/bin/echo post-action-said"},
                                 {"source", source({})}},
                                &uid),
      "scripts");
  auto job = job_test::make_job<job_test::Test_Job>(def);
  ASSERT_EQ(0, job->start());
  job->wait_for_runs(1);
  std::vector<std::string> texts;
  for (const Object &event : job_test::events(uid))
    if (event.at("event").get_str() == "log")
      texts.push_back(event.at("text").get_str());
  // The precondition exits with 0, so the run goes on, yet its output must not appear among the
  // job's log events. The other two lines must come in the order the scripts ran.
  EXPECT_EQ((std::vector<std::string>{"pre-action-said", "post-action-said"}), texts);
}
