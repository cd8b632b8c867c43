/*
 * Checks the helpers that take apart "[datastore] path" names, paths under /vmfs/volumes and
 * bracketed IPv6 addresses; input without the expected form gives an empty string, save for
 * remove_ipv6_brackets, which returns it as it is.
 */
#include "vmware/common/utils.h"

#include <gtest/gtest.h>

TEST(Datastore_Paths, DatastoreNameIsBetweenTheBrackets)
{
  EXPECT_EQ("ds1", get_datastore_name("[ds1] vm/vm.vmx"));
  EXPECT_EQ("", get_datastore_name("[] x"));
  EXPECT_EQ("a", get_datastore_name("[a] x"));
  EXPECT_EQ("", get_datastore_name("no bracket"));
  EXPECT_EQ("", get_datastore_name(""));
  EXPECT_EQ("my ds", get_datastore_name("[my ds] a/b"));
}

TEST(Datastore_Paths, DiskPathFollowsTheBracketAndOneBlank)
{
  EXPECT_EQ("vm/disk.vmdk", get_disk_path("[ds1] vm/disk.vmdk"));
  EXPECT_EQ("", get_disk_path("[ds] "));
  EXPECT_EQ("a", get_disk_path("[ds] a"));
  EXPECT_EQ("", get_disk_path("[ds]"));
  EXPECT_EQ("", get_disk_path("nothing"));
}

TEST(Datastore_Paths, VolumePathIsTheDatastoreDirectory)
{
  EXPECT_EQ("/vmfs/volumes/5f3a-11", get_datastore_path("/vmfs/volumes/5f3a-11/vm/x.vmdk"));
  // A path that ends with the datastore's name has no slash after it and gives nothing; nor does
  // one where /vmfs/volumes is not at the start.
  EXPECT_EQ("", get_datastore_path("/vmfs/volumes/ds1"));
  EXPECT_EQ("", get_datastore_path("/tmp/vmfs/volumes/ds1/x"));
  EXPECT_EQ("", get_datastore_path(""));
}

TEST(Datastore_Paths, Ipv6BracketsAreRemoved)
{
  EXPECT_EQ("::1", remove_ipv6_brackets("[::1]"));
  EXPECT_EQ("[", remove_ipv6_brackets("["));
  EXPECT_EQ("fe80::1", remove_ipv6_brackets("fe80::1"));
  EXPECT_EQ("", remove_ipv6_brackets("[]"));
  EXPECT_EQ("127.0.0.1", remove_ipv6_brackets("127.0.0.1"));
}
