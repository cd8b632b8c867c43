// The exclusion wildcards of a backup run.

#include "runtime/wildcard_filter.h"

#include <gtest/gtest.h>

// The first list names what to include and the second what to exclude; the second argument of
// is_include is the answer for a name that no pattern decides.
TEST(Wildcard_Filter, includes_excludes_and_the_default)
{
  MTF::Wildcard_Filter const exclusions({"tmp-*", "*-test", "db?"}, {}, "/", true);
  EXPECT_TRUE(exclusions.is_include("tmp-1", false));
  EXPECT_TRUE(exclusions.is_include("web-test", false));
  EXPECT_TRUE(exclusions.is_include("db1", false));
  // "db?" takes exactly one character after "db", so db1 matches and db10 does not.
  EXPECT_FALSE(exclusions.is_include("db10", false));
  EXPECT_FALSE(exclusions.is_include("TMP-1", false)) << "case counts";
  EXPECT_FALSE(exclusions.is_include("web", false));
  EXPECT_FALSE(exclusions.is_include("tmp-a/b", false)) << "a wildcard stays within one level";

  MTF::Wildcard_Filter const none({}, {}, "/", true);
  EXPECT_FALSE(none.is_include("web", false));
  EXPECT_TRUE(none.is_include("web", true));

  // With the last argument false, WEB-1 matches "web*"; web-old matches both lists, and the
  // exclusion wins.
  MTF::Wildcard_Filter const both({"web*"}, {"*-old"}, "/", false);
  EXPECT_TRUE(both.is_include("WEB-1", false));
  EXPECT_FALSE(both.is_include("web-old", true));
}
