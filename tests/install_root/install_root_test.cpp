/*
 * Checks where product paths land under an install root, and that only a test build lets the
 * environment move it. One test runs two separately built probe programs through the shell and
 * compares what they print. The other calls product_path directly in this process while it changes
 * the variable.
 */
#include "runtime/install_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
  // What a probe program prints for a product path, with the environment
  // variable set to root or, when root is null, unset.
  std::string probe(const char *program, const char *root, const std::string &path)
  {
    // An inherited value is removed first, so a null root really runs without the variable; an
    // empty root still sets it, to nothing.
    std::string command = "env -u KESTRUM_INSTALL_ROOT ";
    if (root != nullptr)
      command += "KESTRUM_INSTALL_ROOT='" + std::string(root) + "' ";
    // Single quotes protect blanks only, so program, root and path must not contain a single
    // quote.
    command += std::string("'") + program + "' '" + path + "'";
    std::string output;
    if (FILE *pipe = ::popen(command.c_str(), "r"))
    {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
      // A failing probe is reported here, yet its output is still returned. If popen itself fails
      // the result is empty, which matches none of the expected paths.
      EXPECT_EQ(0, ::pclose(pipe)) << command;
    }
    if (!output.empty() && output.back() == '\n')
      output.pop_back();
    return output;
  }
}

TEST(Install_Root, OnlyATestBuildTakesTheRootFromTheEnvironment)
{
  struct Case
  {
    const char *program;
    const char *environment;
    // The production rows expect the same path whether the variable is unset, set or empty.
    const char *expected;
  } const cases[] = {
    {INSTALL_ROOT_PROBE_TEST, nullptr, "/built-in-root/etc/opt/quorvan/kestrum3/vmware/tls_trust.conf"},
    {INSTALL_ROOT_PROBE_TEST, "/tmp/elsewhere", "/tmp/elsewhere/etc/opt/quorvan/kestrum3/vmware/tls_trust.conf"},
    {INSTALL_ROOT_PROBE_PRODUCTION, nullptr, "/etc/opt/quorvan/kestrum3/vmware/tls_trust.conf"},
    {INSTALL_ROOT_PROBE_PRODUCTION, "/tmp/elsewhere", "/etc/opt/quorvan/kestrum3/vmware/tls_trust.conf"},
    {INSTALL_ROOT_PROBE_PRODUCTION, "", "/etc/opt/quorvan/kestrum3/vmware/tls_trust.conf"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.expected, probe(c.program, c.environment, "/etc/opt/quorvan/kestrum3/vmware/tls_trust.conf"))
        << c.program << " with " << (c.environment ? c.environment : "(unset)");
}

TEST(Install_Root, ThisTestBuildFollowsTheEnvironment)
{
  ::setenv("KESTRUM_INSTALL_ROOT", "/moved", 1);
  // The two calls in this test give different answers, so the variable is looked up again on a
  // later call and not remembered from the first.
  EXPECT_EQ("/moved/var/opt/x", product_path("/var/opt/x"));
  ::unsetenv("KESTRUM_INSTALL_ROOT");
  EXPECT_EQ(std::string(KESTRUM_INSTALL_ROOT_OF_BUILD) + "/var/opt/x", product_path("/var/opt/x"));
}
