/*
 * Tests a helper that runs callables on threads in one of two modes chosen by flags: joinable,
 * where it keeps track of one thread and joins it, and detached, where it starts threads and lets
 * them go. A latch holds callables at a known point, so that a test can look at the helper while a
 * thread is certain to be alive, and it counts the callables that report back. The callables
 * capture locals by reference, so the tests join their threads or wait for that report before the
 * locals go away.
 */
#include "zolm/thread_helper.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace
{
  const long joinable_flags = THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED;
  const long detached_flags = THR_NEW_LWP | THR_DETACHED | THR_INHERIT_SCHED;

  // A latch the spawned callables wait at.
  struct Latch
  {
    std::mutex mutex;
    std::condition_variable changed;
    // Never set back to false, so callers that come late to wait() pass straight through; a
    // further round needs a new Latch.
    bool released = false;
    int done = 0;

    void wait()
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return released; });
    }
    void release()
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
      changed.notify_all();
    }
    void finish()
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++done;
      // wait() and wait_done() share one condition variable, so waking a single thread might pick
      // one whose condition is still false.
      changed.notify_all();
    }
    void wait_done(int count)
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return done >= count; });
    }
  };

  class Starting_Helper : public Thread_Helper
  {
  public:
    Starting_Helper() : Thread_Helper(joinable_flags, ACE_DEFAULT_THREAD_PRIORITY) {}
    std::atomic<int> starts{0};

  protected:
    void handle_starting() override { ++starts; }
  };
}

TEST(Thread_Helper, JoinableThreadThatEndsIsJoinedByTheNextSpawn)
{
  Starting_Helper helper;
  std::atomic<int> runs{0};
  ASSERT_GE(helper.spawn([&] { ++runs; }), 0);
  // The thread may already have ended, but it counts as existing until it is joined.
  EXPECT_TRUE(helper.exists());
  helper.join();
  EXPECT_FALSE(helper.running());
  EXPECT_FALSE(helper.exists());

  // The 10 is handed on to the callable as n; with the 1 from the first run the sum is 11.
  ASSERT_GE(helper.spawn([&](int n) { runs += n; }, 10), 0);
  helper.join();
  EXPECT_EQ(11, runs.load());
  EXPECT_EQ(2, helper.starts.load());
}

TEST(Thread_Helper, SpawnWithoutJoinAfterTheThreadEndedStartsANewOne)
{
  Thread_Helper helper(joinable_flags, ACE_DEFAULT_THREAD_PRIORITY);
  Latch latch;
  ASSERT_GE(helper.spawn([&] { latch.finish(); }), 0);
  latch.wait_done(1);
  // The first thread may still be leaving; spawn joins it first either way.
  while (helper.running())
    ACE_OS::thr_yield();
  ASSERT_GE(helper.spawn([&] { latch.finish(); }), 0);
  latch.wait_done(2);
  helper.join();
  EXPECT_EQ(2, latch.done);
}

TEST(Thread_Helper, SpawnWhileTheJoinableThreadRunsIsRefusedAndKeepsTheCallable)
{
  Thread_Helper helper(joinable_flags, ACE_DEFAULT_THREAD_PRIORITY);
  Latch latch;
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  ASSERT_GE(helper.spawn([&] {
    latch.wait();
    ++first;
  }), 0);
  // The first callable cannot get past the latch yet, so the second spawn is sure to meet a live
  // thread.
  EXPECT_TRUE(helper.running());
  EXPECT_EQ(-1, helper.spawn([&] { ++second; }));

  latch.release();
  helper.join();
  EXPECT_EQ(1, first.load());
  // The refused callable was not queued either: it has not run even after the first thread ended.
  EXPECT_EQ(0, second.load());
  EXPECT_FALSE(helper.running());
}

TEST(Thread_Helper, DestroyedDetachedHelperDoesNotWaitAndItsThreadStillRuns)
{
  Latch latch;
  std::atomic<int> runs{0};
  {
    Thread_Helper helper(detached_flags, ACE_DEFAULT_THREAD_PRIORITY);
    ASSERT_GE(helper.spawn([&] {
      latch.wait();
      // Counted before finish(), so once wait_done(1) returns, the new value is there to read.
      ++runs;
      latch.finish();
    }), 0);
    // Both are false although the thread is alive at the latch: the helper does not follow a
    // detached thread.
    EXPECT_FALSE(helper.exists());
    EXPECT_FALSE(helper.running());
  }
  // The helper is gone while its thread still waits: the destructor did not
  // wait for it.
  EXPECT_EQ(0, runs.load());
  latch.release();
  latch.wait_done(1);
  EXPECT_EQ(1, runs.load());
}

TEST(Thread_Helper, DetachedHelperStartsAnyNumberOfThreads)
{
  Thread_Helper helper(detached_flags, ACE_DEFAULT_THREAD_PRIORITY);
  Latch latch;
  // No callable can end before the latch opens after the loop, so the later spawns happen while
  // the earlier threads still exist. A joinable helper would refuse them.
  for (int i = 0; i < 3; ++i)
    ASSERT_GE(helper.spawn([&] {
      latch.wait();
      latch.finish();
    }), 0);
  latch.release();
  latch.wait_done(3);
}

TEST(Thread_Helper, DestructorJoinsTheJoinableThread)
{
  std::atomic<bool> finished{false};
  {
    Thread_Helper helper(joinable_flags, ACE_DEFAULT_THREAD_PRIORITY);
    ASSERT_GE(helper.spawn([&] {
      // 50000 microseconds, or 0.05 seconds, keeps the thread busy well past the end of the block,
      // so a destructor that did not wait would leave finished false.
      ACE_OS::sleep(ACE_Time_Value(0, 50000));
      finished = true;
    }), 0);
  }
  EXPECT_TRUE(finished.load());
}

TEST(Thread_Helper, AccessorsKeepWhatWasSet)
{
  Thread_Helper helper(joinable_flags, ACE_DEFAULT_THREAD_PRIORITY);
  EXPECT_EQ(joinable_flags, helper.flag());
  EXPECT_EQ(ACE_DEFAULT_THREAD_PRIORITY, helper.priority());
  helper.flag(detached_flags);
  EXPECT_EQ(detached_flags, helper.flag());
  EXPECT_FALSE(helper.exists());
  // No spawn has taken place, so the thread id is still the null one.
  EXPECT_TRUE(ACE_OS::thr_equal(helper.tid(), ACE_OS::NULL_thread));
}
