// Figures of the task framework:
//  - scheduler dispatch overhead: 10,000 trivial thread tasks over 100 owners,
//    wall time from start to the end of the run, per task;
//  - servant round trips per second: real servant processes (the servant
//    host loading the test service) answering one request each, one after
//    another and through the servant task worker.
//
// Run: build/bin/task_framework_bench [tasks] [owners] [threads] [servant calls]
// (defaults 10000 100 4 50). Debug log lines are off while measuring.

#include "json_rpc/json_rpc_request.h"
#include "models/servant/servant.h"
#include "models/task/details/queue_strategy_impl.h"
#include "models/task/details/servant_task_worker.h"
#include "models/task/details/task_strategy_scheduler.h"
#include "models/task/details/thread_task_worker.h"
#include "models/task/servant_task.h"
#include "models/task/thread_task.h"
#include "servant/reactor_event_loop.h"
#include "servant/servant.h"

#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

namespace
{
  typedef std::chrono::steady_clock Clock;

  double seconds_since(Clock::time_point start)
  {
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  // Does no work, so that the time measured is what the scheduler, the queue and the pool spend on
  // a task.
  class Trivial_Task : public Thread_Task<Trivial_Task>
  {
  public:
    Task_Base::Error call() override { return CODE_SUCCESS; }
  };

  void scheduler_overhead(int tasks, int owners, int threads)
  {
    typedef Task_Strategy_Scheduler<Trivial_Task, Thread_Task_Worker<Trivial_Task>, Queue_Strategy_Impl<Trivial_Task>>
        Scheduler;
    Scheduler scheduler;
    scheduler.strategy().reset(tasks, Queue_Strategy_Base::DEFAULT_TASK_DEQUEUED_LIMIT);
    // The pool is started ahead of the clock, which keeps thread creation out of the figure.
    if (scheduler.worker().activate(threads) < 0)
    {
      std::printf("scheduler: failed to start the pool\n");
      return;
    }
    long passes = 0;
    // Serves as a counter: it returns false each time, and the number of calls is printed as the
    // passes.
    scheduler.register_stop_callback([&] {
      ++passes;
      return false;
    });
    // All tasks are built and queued before the clock starts. Owners take turns: with 10000 tasks
    // and 100 owners, tasks 0, 100, 200 and so on go to owner-0, 100 tasks for each owner.
    for (int i = 0; i < tasks; ++i)
    {
      auto task = std::make_shared<Trivial_Task>();
      task->owner("owner-" + std::to_string(i % owners));
      task->name("task-" + std::to_string(i));
      scheduler.enqueue_task(task);
    }
    Clock::time_point const start = Clock::now();
    scheduler.activate();
    scheduler.wait();
    double const elapsed = seconds_since(start);
    // For example, 10000 tasks in 0.05 s print as 50.0 ms, 5.00 us per task and 200000 tasks/s.
    std::printf("scheduler: %d trivial tasks over %d owners, %d threads: %.1f ms, %.2f us per task, "
                "%.0f tasks/s, %ld passes, %u succeeded\n",
                tasks, owners, threads, elapsed * 1e3, elapsed * 1e6 / tasks, tasks / elapsed, passes,
                scheduler.succeeded_count());
  }

  // The servant's configuration in a directory of the build tree.
  std::string write_servant_conf()
  {
    // The process id keeps the directories of benchmarks running at the same time apart.
    std::string const dir = std::string(TEST_BINARY_DIR) + "/tmp/task_framework_bench_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a servant can be told to load it. The line is an ACE service configurator directive
    // naming the library and its factory function.
    std::ofstream(dir + "/svc.conf") << "dynamic test.servant JSON_RPC_Handler * " BENCH_SERVANT_SERVICE
                                        ":_make_Test_Servant_Handler()\n";
    return dir;
  }

  // Round trips one after another: each call waits for its servant to close.
  class Timed_Servant : public Servant
  {
  public:
    Timed_Servant(ACE_Log_Msg_Callback_var log, int flags) : Servant(std::move(log), flags) {}
    // These point at locals of servant_sequential() and are used below without a null check, so
    // they must be set before the call is made, and the locals must outlive the servant.
    std::mutex *mutex = nullptr;
    std::condition_variable *cv = nullptr;
    int *answered = nullptr;
    int *closed = nullptr;

  protected:
    // Counts whatever message arrives without looking at its content; the round trip ends at the
    // close, not here.
    int handle_input_i(JSON_RPC_Object_var) override
    {
      std::lock_guard<std::mutex> lock(*mutex);
      ++*answered;
      return 0;
    }
    int handle_close_i() override
    {
      std::lock_guard<std::mutex> lock(*mutex);
      ++*closed;
      cv->notify_all();
      return 0;
    }
  };

  // Gives each call a new servant and waits for it to close before making the next, so the time
  // per call includes setting the servant up and its shutdown.
  void servant_sequential(const std::string &conf, int calls)
  {
    ACE_thread_t tid;
    // Fills in tid, which the join at the end needs.
    std::unique_ptr<ACE_Reactor> reactor(make_reactor_event_loop(get_preferred_reactor_type(), tid, "ServantMgr"));
    std::mutex mutex;
    std::condition_variable cv;
    int answered = 0, closed = 0;
    Clock::time_point const start = Clock::now();
    for (int i = 0; i < calls; ++i)
    {
      ACE_Event_Handler_var holder = make_servant<Timed_Servant>(nullptr, 0);
      Timed_Servant *servant = dynamic_cast<Timed_Servant *>(holder.handler());
      servant->mutex = &mutex;
      servant->cv = &cv;
      servant->answered = &answered;
      servant->closed = &closed;
      json_spirit::Object params;
      params["mode"] = "answer";
      JSON_RPC_Object_var request(new JSON_RPC_Request("test.servant", params, json_spirit::Value()));
      bool const ok = servant->reset("starter", conf.c_str(), nullptr, nullptr, "bench") &&
                      servant->call(request, reactor.get());
      // Gives up the holder's reference without dropping it, so leaving the loop body does not
      // release the servant; the raw pointer is used from here on.
      holder.release();
      if (!ok)
      {
        servant->close();
        std::printf("servant: call %d failed\n", i);
        break;
      }
      std::unique_lock<std::mutex> lock(mutex);
      // closed is a running total, so a close that came before this wait is still seen: call 0
      // waits for a total of 1, call 49 for 50.
      cv.wait(lock, [&] { return closed > i; });
    }
    double const elapsed = seconds_since(start);
    std::printf("servant, one at a time: %d round trips (%d answered) in %.1f ms: %.1f round trips/s\n", calls,
                answered, elapsed * 1e3, calls / elapsed);
    // The loop has to be told to end before the join, which would otherwise wait forever; the
    // reactor is destroyed on return, after its thread has gone. The time was taken earlier and
    // leaves this out.
    reactor->end_reactor_event_loop();
    ACE_Thread_Manager::instance()->join(tid);
  }

  // The same request as in servant_sequential(), put as a task: init() prepares the servant,
  // method() and param() supply the request, and handle_input() judges the answer.
  class Bench_Servant_Task : public Servant_Task<Bench_Servant_Task>
  {
  public:
    explicit Bench_Servant_Task(const std::string &conf) : conf_(conf) {}
    bool init(Servant &servant) override
    {
      return servant.reset("starter", conf_.c_str(), nullptr, nullptr, "bench");
    }
    void method(std::string &method) override { method = "test.servant"; }
    void param(json_spirit::Object &param) override { param["mode"] = "answer"; }
    Task_Base::Error handle_input(JSON_RPC_Object_var response) override
    {
      // Any message that is not a response makes the task fail.
      return response->type() == JSON_RPC_Object::TYPE_RESPONSE ? CODE_SUCCESS : CODE_FAILED;
    }

  private:
    std::string conf_;
  };

  // Queues all the calls at once and waits until the callback has reported each of them, whatever
  // its outcome.
  void servant_worker(const std::string &conf, int calls)
  {
    std::mutex mutex;
    std::condition_variable cv;
    int reported = 0, succeeded = 0;
    Clock::time_point const start = Clock::now();
    {
      // The inner scope destroys the worker before the time is taken, so its shutdown is part of
      // the figure. The mutex, the condition variable and the counts stand outside it because the
      // callback refers to them.
      Servant_Task_Worker<Bench_Servant_Task> worker;
      worker.register_callback([&](std::shared_ptr<Bench_Servant_Task> &task) {
        std::lock_guard<std::mutex> lock(mutex);
        ++reported;
        succeeded += task->error() == Task_Base::CODE_SUCCESS;
        cv.notify_all();
      });
      worker.activate(1);
      for (int i = 0; i < calls; ++i)
      {
        auto task = std::make_shared<Bench_Servant_Task>(conf);
        worker.enqueue(task);
      }
      // Declared after the worker and so destroyed first: the mutex is free again by the time the
      // worker shuts down.
      std::unique_lock<std::mutex> lock(mutex);
      // There is no time limit; failed tasks count as reported too, and only the succeeded figure
      // tells them apart.
      cv.wait(lock, [&] { return reported >= calls; });
    }
    double const elapsed = seconds_since(start);
    std::printf("servant, through the worker (answers overlap): %d round trips (%d succeeded) in %.1f ms: "
                "%.1f round trips/s\n",
                calls, succeeded, elapsed * 1e3, calls / elapsed);
  }
}

int main(int argc, char *argv[])
{
  int const tasks = argc > 1 ? std::atoi(argv[1]) : 10000;
  int const owners = argc > 2 ? std::atoi(argv[2]) : 100;
  int const threads = argc > 3 ? std::atoi(argv[3]) : 4;
  int const calls = argc > 4 ? std::atoi(argv[4]) : 50;
  // atoi() gives 0 for text that is no number, so "abc" ends here as well. The check also keeps
  // zero out of the modulo by owners and the division by tasks.
  if (tasks < 1 || owners < 1 || threads < 1 || calls < 1)
  {
    std::fprintf(stderr, "usage: %s [tasks] [owners] [threads] [servant calls]\n", argv[0]);
    return 2;
  }
  // Errors stay visible; the per-task debug lines would measure the logger.
  ACE_LOG_MSG->priority_mask(LM_WARNING | LM_ERROR | LM_CRITICAL | LM_ALERT | LM_EMERGENCY, ACE_Log_Msg::PROCESS);
  scheduler_overhead(tasks, owners, threads);
  std::string const dir = write_servant_conf();
  servant_sequential(dir + "/svc.conf", calls);
  servant_worker(dir + "/svc.conf", calls);
  // Both servant runs load svc.conf from this directory, so it can go only after the second has
  // returned.
  std::filesystem::remove_all(dir);
  return 0;
}
