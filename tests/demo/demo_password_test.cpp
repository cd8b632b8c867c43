/*
 * Runs the demo program as a child process and checks which password sources it accepts. run_demo
 * builds a shell command and returns the exit code with the collected output, while the fixture
 * gives each test a private directory for password files of chosen permissions. The expected exit
 * codes tell the stages apart: 2 for a refusal before the login, 1 for a login turned down, 0 for
 * success. Only the login test starts a simulator.
 */
#include "support/test_files.h"
#include "support/vcsim_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
  struct Demo_Run
  {
    // Stays -1 when the shell cannot be started or ends by a signal, so it equals none of the
    // codes the tests expect.
    int status = -1;
    std::string output;
  };

  // Runs the demo with only the given variables added to a clean environment.
  Demo_Run run_demo(const std::string &environment, const std::string &arguments)
  {
    // Unsetting both variables keeps a password from the developer's own shell out of the run. The
    // assignment goes into the command unquoted, so its value must hold no spaces or shell
    // characters. stderr is merged because popen reads only stdout.
    std::string const command = "env -u KESTRUM_DEMO_PASSWORD -u KESTRUM_DEMO_PASSWORD_FILE " + environment +
                                " '" DEMO_PROGRAM "' " + arguments + " 2>&1";
    Demo_Run run;
    if (FILE *pipe = ::popen(command.c_str(), "r"))
    {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        run.output += buffer;
      int const status = ::pclose(pipe);
      // pclose returns a wait status, not the exit code: an exit with 2 arrives as 512 on Linux.
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return run;
  }

  class Demo_Password : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      dir_ = std::string(TEST_BINARY_DIR) + "/demo-test-" + std::to_string(::getpid());
      ::mkdir(dir_.c_str(), 0700);
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string password_file(const std::string &name, mode_t mode, const std::string &text)
    {
      std::string const path = dir_ + "/" + name;
      // The mode is set after writing because the umask would cut it at creation: 0602 under umask
      // 022 would become 0600, an acceptable file.
      write_file(path, text);
      ::chmod(path.c_str(), mode);
      return path;
    }

    std::string dir_;
  };
}

TEST_F(Demo_Password, RefusedWithoutAnOwnerOnlySource)
{
  std::string const link = dir_ + "/link";
  // The target is a good 0600 file, so a refusal can only be due to the link.
  ASSERT_EQ(0, ::symlink(password_file("target", 0600, "pass\n").c_str(), link.c_str()));
  struct Case
  {
    std::string environment;
    const char *reason;
  } const cases[] = {
    {"", "no password"},
    {"KESTRUM_DEMO_PASSWORD_FILE=" + password_file("world", 0644, "pass\n"), "readable by nobody else"},
    {"KESTRUM_DEMO_PASSWORD_FILE=" + password_file("group", 0640, "pass\n"), "readable by nobody else"},
    {"KESTRUM_DEMO_PASSWORD_FILE=" + password_file("writable", 0602, "pass\n"), "readable by nobody else"},
    {"KESTRUM_DEMO_PASSWORD_FILE=" + link, "cannot open password file"},
    {"KESTRUM_DEMO_PASSWORD_FILE=" + dir_, "not a regular file"},
    {"KESTRUM_DEMO_PASSWORD_FILE=" + dir_ + "/missing", "cannot open password file"},
  };
  for (const Case &c : cases)
  {
    // The login would go to a closed port: a refusal must come before it.
    Demo_Run const run = run_demo(c.environment, "127.0.0.1 1 user");
    EXPECT_EQ(2, run.status) << c.environment << "\n" << run.output;
    EXPECT_NE(std::string::npos, run.output.find(c.reason)) << c.environment << "\n" << run.output;
  }
}

TEST_F(Demo_Password, PasswordOnTheCommandLineIsNoLongerTaken)
{
  Demo_Run const run = run_demo("", "127.0.0.1 1 user secret AA:BB extra");
  EXPECT_EQ(2, run.status) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("usage")) << run.output;
}

TEST_F(Demo_Password, LogsInWithThePasswordFromAFileOrTheEnvironment)
{
  Vcsim_Options options;
  options.machines = 1;
  Vcsim_Process sim(options);
  ASSERT_TRUE(sim.start()) << sim.last_error();
  std::string const endpoint =
      sim.host() + " " + std::to_string(sim.port()) + " " + sim.username() + " " + sim.thumbprint();

  // The newline is not part of the password; the login works only if the demo drops it.
  std::string const file = password_file("owner-only", 0600, sim.password() + "\n");
  for (const std::string &environment :
       {"KESTRUM_DEMO_PASSWORD_FILE=" + file, "KESTRUM_DEMO_PASSWORD=" + sim.password()})
  {
    Demo_Run const run = run_demo(environment, endpoint);
    EXPECT_EQ(0, run.status) << environment << "\n" << run.output;
    EXPECT_NE(std::string::npos, run.output.find("logged in to https://")) << run.output;
  }
  // A wrong password is still a valid source, so the run gets as far as the login and ends with 1,
  // not 2.
  Demo_Run const wrong = run_demo("KESTRUM_DEMO_PASSWORD=wrong", endpoint);
  EXPECT_EQ(1, wrong.status) << wrong.output;
}
