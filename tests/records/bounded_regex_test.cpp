// Matching of peer text: long texts are matched or refused, never the end of
// the process.

#include "vmware/common/bounded_regex.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
const std::string LONG(200000, 'a');

// "[" then "] a" many times: every "] " is a place where "(.+)\] (.+)\.vmx"
// can split, and none ends in ".vmx", so a backtracking matcher tries them
// all against each other.
std::string many_splits()
{
  std::string text = "[";
  for (int i = 0; i < 70000; ++i)
    text += "] a";
  return text;
}
}

TEST(Bounded_Regex, long_texts_are_matched_or_refused_with_a_log_line)
{
  boost::regex const config_path("\\[(.+)\\] (.+)\\.vmx");
  boost::regex const extent_line("RW\\s+\\d+\\s+[A-Za-z]+\\s+\"(.+)\"");
  boost::regex const vmdk_uuid("([^-]{2})([^-]{2})([^-]{2})([^-]{2})-([^-]{2})([^-]{2})-([^-]{2})([^-]{2})-([^-]{2})"
                               "([^-]{2})-([^-]{2})([^-]{2})([^-]{2})([^-]{2})([^-]{2})([^-]{2})");
  struct Case
  {
    const char *what;
    const boost::regex &pattern;
    bool search;
    std::string text;
    bool matches;
    size_t group_length; // of group 1 when it matches
    bool given_up; // the matcher gave up: logged
  };
  const Case cases[] = {
    {"short path", config_path, false, "[ds1] vm/vm.vmx", true, 3, false},
    {"long path", config_path, false, "[ds1] " + LONG + ".vmx", true, 3, false},
    {"long datastore", config_path, false, "[" + LONG + "] vm/vm.vmx", true, LONG.size(), false},
    {"long text without brackets", config_path, false, LONG, false, 0, false},
    {"many places to split", config_path, false, many_splits(), false, 0, true},
    {"short extent", extent_line, true, "RW 8 VMFS \"d-flat.vmdk\"", true, 11, false},
    {"long extent name", extent_line, true, "RW 8 VMFS \"" + LONG + "\"", true, LONG.size(), false},
    {"long extent without its quote", extent_line, true, "RW 8 VMFS \"" + LONG, false, 0, false},
    {"short disk uuid", vmdk_uuid, false, "6000c291-2a3b-4c5d-6e7f-8091a2b3c4d5", true, 2, false},
    {"long disk uuid", vmdk_uuid, false, "6000c291-2a3b-4c5d-6e7f-8091a2b3c4d5" + LONG, false, 0, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    Log_Capture log;
    boost::smatch match;
    bool const matched = c.search ? bounded_regex_search(c.text, match, c.pattern)
                                  : bounded_regex_match(c.text, match, c.pattern);
    EXPECT_EQ(c.matches, matched);
    if (matched)
    {
      EXPECT_EQ(c.group_length, match[1].str().size());
    }
    EXPECT_EQ(c.given_up, log.contains(LM_ERROR, "Failed to match a text of " + std::to_string(c.text.size()) +
                                                     " characters against '"))
      << log.dump();
    if (!c.search)
    {
      EXPECT_EQ(c.matches, bounded_regex_match(c.text, c.pattern));
    }
  }
}
