/*
 * Tests objects that clean up after themselves: scope guards, pointers with deleters, nothrow
 * factories, file removal, an intrusive reference count and a mapped buffer. Many tests let the
 * object leave an inner block and then look at a counter or at the file system. function_runs and
 * destroyed are globals, so the tests that count with them set them to zero first. Two tests set
 * errno beforehand to show that cleanup and failed construction leave it alone.
 */
#include "zolm/auto_ssl.h"
#include "zolm/auto_unlink.h"
#include "zolm/buffer_traits.h"
#include "zolm/intrusive_refcountable_t.h"
#include "zolm/smart_ptr_macros.h"

#include <ace/Intrusive_Auto_Ptr.h>
#include <ace/Null_Mutex.h>
#include <ace/Thread_Mutex.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

TEST(Scoped_Deleter, runs_once_at_scope_exit)
{
  int runs = 0;
  {
    auto guard = make_deleter([&runs] { ++runs; });
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
}

// reset runs the function at once and disarms the guard, so neither a second reset nor the end of
// the scope runs it again.
TEST(Scoped_Deleter, early_reset_runs_then_not_again)
{
  int runs = 0;
  {
    auto guard = make_deleter([&runs] { ++runs; });
    guard.reset();
    EXPECT_EQ(runs, 1);
    guard.reset();
    EXPECT_EQ(runs, 1);
  }
  EXPECT_EQ(runs, 1);
}

TEST(Scoped_Deleter, release_disarms)
{
  int runs = 0;
  {
    auto guard = make_deleter([&runs] { ++runs; });
    guard.release();
  }
  EXPECT_EQ(runs, 0);
}

TEST(Scoped_Deleter, step_counter_decides_what_is_undone)
{
  // The pattern of multi-step operations: undo the completed steps, in
  // reverse order, unless the whole operation succeeded.
  for (int fail_at = 1; fail_at <= 4; ++fail_at)
  {
    std::vector<int> undone;
    {
      int step = 0;
      bool succeeded = false;
      // Captures by reference, so the guard sees step and succeeded as they are when the scope
      // ends. Both are declared before it and therefore outlive it.
      auto guard = make_deleter([&] {
        if (succeeded)
          return;
        for (int s = step; s > 0; --s)
          undone.push_back(s);
      });
      // step holds the last completed step. With fail_at 3 the loop ends with step 2 and the guard
      // undoes 2, then 1; with 4 all three steps complete and nothing is undone.
      for (int s = 1; s <= 3 && s != fail_at; ++s)
        step = s;
      succeeded = step == 3;
    }
    std::vector<int> expected;
    if (fail_at <= 3)
      for (int s = fail_at - 1; s > 0; --s)
        expected.push_back(s);
    EXPECT_EQ(undone, expected) << "failing at step " << fail_at;
  }
}

namespace
{
  int function_runs = 0;
  bool report_function()
  {
    ++function_runs;
    return true;
  }
}

TEST(Scoped_Deleter, holds_a_function_by_reference)
{
  function_runs = 0;
  {
    auto guard = make_deleter(report_function);
    static_assert(std::is_same<decltype(guard), Scoped_Deleter<bool (&)()>>::value,
                  "a function is held by reference");
  }
  EXPECT_EQ(function_runs, 1);
}

// The guard is destroyed while the stack unwinds, before the handler is entered.
TEST(Scoped_Deleter, runs_when_an_exception_leaves_the_scope)
{
  int runs = 0;
  try
  {
    auto guard = make_deleter([&runs] { ++runs; });
    throw std::runtime_error("leaving");
  }
  catch (const std::runtime_error &)
  {
  }
  EXPECT_EQ(runs, 1);
}

TEST(Make_Deleter, pointer_with_deleter)
{
  bool checked = false;
  bool enough_space = true;
  {
    // The deleter only reads the flag and frees nothing, so the owner may point to a local
    // variable.
    auto owner = make_deleter(&enough_space, [&checked](bool *flag) { checked = *flag; });
    EXPECT_EQ(owner.get(), &enough_space);
  }
  EXPECT_TRUE(checked);
}

namespace
{
  struct Record
  {
    Record() = default;
    Record(int a, std::string b) : number(a), text(std::move(b)) {}
    int number = 0;
    std::string text;
  };

  // At 2^62 bytes, the type is valid but no allocation of it can succeed.
  struct Huge
  {
    char bytes[1ULL << 62];
  };
}

TEST(Make_Nothrow, builds_value_initialised_objects)
{
  std::unique_ptr<Record> record = make_unique_nothrow<Record>(3, "x");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->number, 3);
  // Without arguments the int is value-initialised, so it is 0 and not indeterminate.
  std::unique_ptr<int> zero = make_unique_nothrow<int>();
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0);
  std::shared_ptr<Record> shared = make_shared_nothrow<Record>(4, "y");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->text, "y");
}

namespace
{
  // Memory that runs out while the object is built (one of its members
  // allocating). Unlike an allocation too large to succeed, this reaches the
  // bad_alloc path under AddressSanitizer too, whose throwing operator new
  // reports a failed allocation instead of throwing.
  struct Out_Of_Memory_While_Built
  {
    Out_Of_Memory_While_Built() { throw std::bad_alloc(); }
  };
}

TEST(Make_Nothrow, out_of_memory_gives_empty_pointer_and_keeps_errno)
{
  errno = EAGAIN;
  EXPECT_FALSE(make_unique_nothrow<Huge>());
  EXPECT_EQ(errno, EAGAIN);
  // Set again so that the second factory is checked independently of the first.
  errno = EAGAIN;
  EXPECT_FALSE(make_shared_nothrow<Out_Of_Memory_While_Built>());
  EXPECT_EQ(errno, EAGAIN);
}

namespace
{
  std::string scratch_file(const char *name)
  {
    std::string path = std::string(TEST_BINARY_DIR) + "/zolm_scratch";
    mkdir(path.c_str(), 0755);
    path += "/";
    path += name;
    std::ofstream(path) << "x";
    return path;
  }

  bool exists(const std::string &path)
  {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
}

// The guard is given a pointer to the string, so path is declared outside the block and outlives
// it.
TEST(Defer_Unlink, removes_the_file_and_keeps_the_path)
{
  std::string path = scratch_file("defer_unlink");
  ASSERT_TRUE(exists(path));
  {
    Auto_Unlink remove = defer_unlink(&path);
  }
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(path.empty());
}

TEST(Defer_Unlink, empty_or_missing_path_is_quiet)
{
  std::string empty;
  std::string missing = std::string(TEST_BINARY_DIR) + "/zolm_scratch/never_created";
  // Unlinking a missing file sets ENOENT, so errno keeps EAGAIN only if the guard preserves it.
  errno = EAGAIN;
  {
    Auto_Unlink a = defer_unlink(&empty);
    Auto_Unlink b = defer_unlink(&missing);
    Auto_Unlink c = defer_unlink(nullptr);
  }
  EXPECT_EQ(errno, EAGAIN);
}

namespace
{
  int destroyed = 0;

  class Session : public ACE_Intrusive_Refcountable_T<Session, ACE_Thread_Mutex>
  {
  public:
    ~Session() override { ++destroyed; }
  };
}

TEST(Intrusive_Refcount, last_reference_deletes)
{
  destroyed = 0;
  {
    ACE_Intrusive_Auto_Ptr<Session> first(new Session);
    EXPECT_EQ(first->refcount(), 1);
    {
      ACE_Intrusive_Auto_Ptr<Session> second = first;
      EXPECT_EQ(first->refcount(), 2);
    }
    EXPECT_EQ(first->refcount(), 1);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

// A new object starts at zero references, and removing one there neither goes below zero nor
// deletes it. After an add the count is 1, and the remove that brings it back to 0 deletes the
// object. Null is accepted by both functions.
TEST(Intrusive_Refcount, zero_count_is_left_alone)
{
  destroyed = 0;
  Session *session = new Session;
  Session::intrusive_remove_ref(session);
  EXPECT_EQ(session->refcount(), 0);
  EXPECT_EQ(destroyed, 0);
  Session::intrusive_add_ref(nullptr);
  Session::intrusive_remove_ref(nullptr);
  Session::intrusive_add_ref(session);
  Session::intrusive_remove_ref(session);
  EXPECT_EQ(destroyed, 1);
}

// Four threads make 40000 copies in total. A single lost update would leave a count other than 1
// or delete the object too early.
TEST(Intrusive_Refcount, threads_share_the_count)
{
  destroyed = 0;
  ACE_Intrusive_Auto_Ptr<Session> shared(new Session);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([shared] {
      for (int i = 0; i < 10000; ++i)
        ACE_Intrusive_Auto_Ptr<Session> copy = shared;
    });
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(shared->refcount(), 1);
  EXPECT_EQ(destroyed, 0);
}

TEST(Auto_X509, frees_and_accepts_null)
{
  Auto_X509 none;
  Auto_X509 certificate(X509_new());
  EXPECT_TRUE(certificate);
  X509_Free_Trait()(nullptr);
}

TEST(Mmap_Buffer, maps_and_frees)
{
  mmap_buffer buffer(1 << 20);
  ASSERT_NE(buffer.p_, nullptr);
  EXPECT_EQ(buffer.size_, 1u << 20);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.p_) % 4096, 0u);
  std::memset(buffer.p_, 0xab, buffer.size_);
  EXPECT_EQ(static_cast<unsigned char *>(buffer.p_)[12345], 0xab);
  // Clears both the pointer and the size, which lets the second free below find nothing to unmap.
  buffer.free();
  EXPECT_EQ(buffer.p_, nullptr);
  EXPECT_EQ(buffer.size_, 0u);
  buffer.free();
}

// mmap does not accept a length of zero, so such a buffer simply stays null.
TEST(Mmap_Buffer, size_zero_maps_nothing)
{
  mmap_buffer buffer(0);
  EXPECT_EQ(buffer.p_, nullptr);
  EXPECT_EQ(buffer.size(), 0u);
}

// The constructor does not throw when the mapping fails, so callers must check the pointer before
// using it.
TEST(Mmap_Buffer, failed_mapping_leaves_null)
{
  mmap_buffer buffer(1ULL << 62);
  EXPECT_EQ(buffer.get(), nullptr);
}
