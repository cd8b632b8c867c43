/*
 * Checks how a command text is split into arguments and run as a child program with no shell in
 * between. The splitting tests compare the vector from split_script_arguments, directly or after a
 * round trip through join_script_arguments. The running tests pass text to execute_script and
 * judge it by its bool result, by files the child leaves in a temporary directory, or by output
 * lines gathered through the callback. The last test changes PATH and the working directory of the
 * whole process for one scope, so nothing else in the process may depend on either meanwhile.
 */
#include "job_test_support.h"

#include "job/execute_script.h"

#include "support/log_capture.h"

#include <ace/Log_Record.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <mutex>
#include <string>
#include <vector>

namespace
{
  // Keeps the text of each record it is given. The mutex allows records to arrive on another
  // thread than the one that reads the lines.
  class Line_Collector : public ACE_Log_Msg_Callback
  {
  public:
    void log(ACE_Log_Record &record) override
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(record.msg_data());
    }
    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::vector<std::string> lines()
    {
      std::lock_guard<std::mutex> lock(mutex_);
      return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
  };

  // Writes each argument after the first on a line of its own into the file
  // named by the first.
  const char *print_args_script = "#!/bin/sh\nout=$1\nshift\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out\"\n";
}

TEST(Split_Script_Arguments, QuotingTable)
{
  // Quotes and backslashes are used up by the split, while shell characters stay plain text. An
  // empty pair of quotes still makes an argument, and 'a'"b"c runs together into the single
  // argument abc.
  struct Case
  {
    const char *text;
    std::vector<std::string> args;
  } const cases[] = {
    {"", {}},
    {"   \t ", {}},
    {"/bin/echo a b", {"/bin/echo", "a", "b"}},
    {"prog 'a b; rm -rf /' \"c \\\" d\"", {"prog", "a b; rm -rf /", "c \" d"}},
    {"prog a\\ b", {"prog", "a b"}},
    {"prog '$HOME' `id` * | > x && y", {"prog", "$HOME", "`id`", "*", "|", ">", "x", "&&", "y"}},
    {"prog ''", {"prog", ""}},
    {"prog it\\'s", {"prog", "it's"}},
    {"prog 'a'\"b\"c", {"prog", "abc"}},
  };
  for (const Case &c : cases)
  {
    std::vector<std::string> args;
    EXPECT_TRUE(split_script_arguments(c.text, args)) << c.text;
    EXPECT_EQ(c.args, args) << c.text;
  }
  // An open quote of either kind, or a backslash with nothing after it, makes the split fail and
  // must fill in the error text.
  for (const char *bad : {"prog 'open", "prog \"open", "prog trailing\\"})
  {
    std::vector<std::string> args;
    std::string error;
    EXPECT_FALSE(split_script_arguments(bad, args, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(Split_Script_Arguments, QuotedArgumentsComeBackUnchanged)
{
  std::vector<std::string> const args = {"/x/y z", "a'b", "", "\"q\"", "back\\slash", "; rm -rf / #", "$(id)"};
  std::vector<std::string> back;
  ASSERT_TRUE(split_script_arguments(join_script_arguments(args), back));
  EXPECT_EQ(args, back);
}

TEST(Execute_Script, ArgumentsArePassedLiterallyWithoutAShell)
{
  job_test::Temp_Dir dir;
  // The blank in the name makes finding the program itself depend on the quoting done by the join.
  std::string const script = dir.file("print args.sh");
  std::string const out = dir.file("out.txt");
  std::string const pwned = dir.file("pwned");
  job_test::write_script(script, print_args_script);

  // A shell would run the touch after the semicolon, so the file pwned tells text passed as data
  // from text run as a command.
  std::string const dangerous = "a b; touch " + pwned;
  std::vector<std::string> const args = {script, out, dangerous, "$HOME", "*", "`touch " + pwned + "`", "x > y"};
  ASSERT_TRUE(execute_script(join_script_arguments(args), false, ACE_Log_Msg_Callback_var()));

  EXPECT_EQ(dangerous + "\n$HOME\n*\n`touch " + pwned + "`\nx > y\n", job_test::read_file(out));
  EXPECT_FALSE(job_test::file_exists(pwned));
}

TEST(Execute_Script, ResultFollowsTheExitStatus)
{
  struct Case
  {
    const char *script;
    // Applies to a program that ran and returned non-zero: /bin/false gives false without it and
    // true with it.
    bool ignore_exit_status;
    bool expected;
  } const cases[] = {
    {"", false, true},
    {"/bin/true", false, true},
    {"true", false, true},  // looked up on PATH
    {"/bin/false", false, false},
    {"/bin/false", true, true},
    {"/bin/sh -c 'exit 3'", false, false},
    {"/nonexistent/program", false, false},
    {"no-such-program-on-path", false, false},
    {"/bin/echo 'unterminated", false, false},
  };
  for (const Case &c : cases)
  {
    Log_Capture log;
    EXPECT_EQ(c.expected, execute_script(c.script, c.ignore_exit_status, ACE_Log_Msg_Callback_var())) << c.script;
    if (!c.expected)
    {
      EXPECT_TRUE(log.contains(LM_ERROR, "Failed to run script")) << c.script << "\n" << log.dump();
    }
  }
}

TEST(Execute_Script, OutputLinesReachTheCallback)
{
  auto collector = std::make_shared<Line_Collector>();
  // The script writes "two" to standard error and "three" without a newline at the end; both must
  // still arrive as lines, in the order written.
  ASSERT_TRUE(execute_script("/bin/sh -c 'echo one; echo two >&2; printf three'", false, collector));
  EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), collector->lines());
}

TEST(Execute_Script, ScriptInheritsNoDescriptorOfTheCaller)
{
  job_test::Temp_Dir dir;
  // A descriptor of this process without close-on-exec, at a number the
  // shell leaves alone.
  int const opened = ::open(dir.file("held").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(opened, 0);
  // dup2 leaves close-on-exec off on the new descriptor, so only the code under test can keep 57
  // from the child.
  int const held = ::dup2(opened, 57);
  ::close(opened);
  ASSERT_EQ(57, held);

  auto collector = std::make_shared<Line_Collector>();
  bool const ran = execute_script(
      "/bin/sh -c 'if [ -e /proc/$$/fd/57 ]; then echo inherited; else echo closed; fi'", false, collector);
  ::close(held);
  // Asserted after 57 is closed, so a failed run does not leave it open for later tests.
  ASSERT_TRUE(ran);
  EXPECT_EQ((std::vector<std::string>{"closed"}), collector->lines());
}

namespace
{
  // Sets PATH and the working directory for one scope and puts both back.
  class Search_Scope
  {
  public:
    Search_Scope(const std::string &search_path, const std::string &directory)
    {
      const char *old = ::getenv("PATH");
      had_path_ = old != nullptr;
      // Copied at once, because the setenv below may invalidate the pointer getenv returned.
      if (had_path_)
        old_path_ = old;
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd) != nullptr)
        old_cwd_ = cwd;
      ::setenv("PATH", search_path.c_str(), 1);
      if (::chdir(directory.c_str()) != 0)
        ADD_FAILURE() << "cannot enter " << directory;
    }
    ~Search_Scope()
    {
      // A PATH that was not set is removed again, not left behind as an empty one.
      if (had_path_)
        ::setenv("PATH", old_path_.c_str(), 1);
      else
        ::unsetenv("PATH");
      if (!old_cwd_.empty() && ::chdir(old_cwd_.c_str()) != 0)
        ADD_FAILURE() << "cannot return to " << old_cwd_;
    }

  private:
    bool had_path_ = false;
    std::string old_path_;
    std::string old_cwd_;
  };
}

TEST(Execute_Script, EmptySearchPathEntriesDoNotMeanTheWorkingDirectory)
{
  job_test::Temp_Dir dir;
  std::string const marker = dir.file("ran");
  job_test::write_script(dir.file("kestrum-cwd-probe"), "#!/bin/sh\ntouch '" + marker + "'\n");

  // A leading, trailing or doubled colon makes an empty entry, which a shell takes as the working
  // directory. The probe script lies there, so such a lookup would run it and create the marker.
  struct Case
  {
    std::string search_path;
    bool found;
  } const cases[] = {
    {":/usr/bin:/bin", false},
    {"/usr/bin:/bin:", false},
    {"/usr/bin::/bin", false},
    {":", false},
    {"/usr/bin:" + dir.path(), true},  // named outright, the directory is searched
  };
  for (const Case &c : cases)
  {
    ::unlink(marker.c_str());
    // Declared outside the block so that PATH and the directory are restored before anything is
    // checked.
    bool ran;
    {
      Search_Scope scope(c.search_path, dir.path());
      ran = execute_script("kestrum-cwd-probe", false, ACE_Log_Msg_Callback_var());
    }
    EXPECT_EQ(c.found, ran) << c.search_path;
    EXPECT_EQ(c.found, job_test::file_exists(marker)) << c.search_path;
  }
}
