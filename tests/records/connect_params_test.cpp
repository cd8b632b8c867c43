/*
 * Checks the nine connection settings that VMware_Connect_Params holds for the whole process:
 * their defaults, that setters store what they get, and that closing the object discards earlier
 * changes. The tests share that one object, so the fixture closes it before and after each of
 * them; otherwise a value set in one would reach the next. Helpers set or compare the nine values
 * together.
 */
#include "vmware/common/vmware_connect_params.h"

#include <gtest/gtest.h>

namespace
{
// Every test starts and ends with no instance, as a freshly loaded module.
class Connect_Params : public ::testing::Test
{
protected:
  void SetUp() override { VMware_Connect_Params::close_instance(); }
  void TearDown() override { VMware_Connect_Params::close_instance(); }

  static void expect_defaults(const VMware_Connect_Params *params)
  {
    // A fatal assertion leaves this helper, so a null pointer is reported here and not
    // dereferenced below.
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->send_timeout(), 60);
    EXPECT_EQ(params->recv_timeout(), 300);
    EXPECT_EQ(params->connect_timeout(), 60);
    EXPECT_EQ(params->accept_timeout(), 180000);
    EXPECT_EQ(params->request_timeout(), 180000);
    EXPECT_EQ(params->read_timeout(), 60000);
    EXPECT_EQ(params->write_timeout(), 600000);
    EXPECT_EQ(params->dedup_chunk_size(), 131072);
    EXPECT_EQ(params->socket_timeout(), 60);
  }

  static void set_all(VMware_Connect_Params *params, int value)
  {
    params->send_timeout(value);
    params->recv_timeout(value);
    params->connect_timeout(value);
    params->accept_timeout(value);
    params->request_timeout(value);
    params->read_timeout(value);
    params->write_timeout(value);
    params->dedup_chunk_size(value);
    params->socket_timeout(value);
  }

  static void expect_all(const VMware_Connect_Params *params, int value)
  {
    EXPECT_EQ(params->send_timeout(), value);
    EXPECT_EQ(params->recv_timeout(), value);
    EXPECT_EQ(params->connect_timeout(), value);
    EXPECT_EQ(params->accept_timeout(), value);
    EXPECT_EQ(params->request_timeout(), value);
    EXPECT_EQ(params->read_timeout(), value);
    EXPECT_EQ(params->write_timeout(), value);
    EXPECT_EQ(params->dedup_chunk_size(), value);
    EXPECT_EQ(params->socket_timeout(), value);
  }
};
}

TEST_F(Connect_Params, first_use_gives_the_defaults)
{
  expect_defaults(VMware_Connect_Params::instance());
}

TEST_F(Connect_Params, one_object_per_process)
{
  VMware_Connect_Params *params = VMware_Connect_Params::instance();
  // 900 differs from the default of 300, so reading it back below proves that the state is shared.
  params->recv_timeout(900);
  EXPECT_EQ(VMware_Connect_Params::instance(), params);
  EXPECT_EQ(VMware_Connect_Params::instance()->recv_timeout(), 900);
}

TEST_F(Connect_Params, setters_store_any_value_unchanged)
{
  // The lowest int is spelled as a subtraction because 2147483648 does not fit an int, and the
  // list needs elements of one type.
  for (int value : {0, -1, -2147483647 - 1, 2147483647, 7})
  {
    SCOPED_TRACE(value);
    set_all(VMware_Connect_Params::instance(), value);
    expect_all(VMware_Connect_Params::instance(), value);
  }
}

TEST_F(Connect_Params, close_instance_brings_the_defaults_back)
{
  // -5 is no field's default, so a value that outlived the closing would show.
  set_all(VMware_Connect_Params::instance(), -5);
  VMware_Connect_Params::close_instance();
  expect_defaults(VMware_Connect_Params::instance());

  // Closing twice, or without an instance, is harmless.
  VMware_Connect_Params::close_instance();
  VMware_Connect_Params::close_instance();
  expect_defaults(VMware_Connect_Params::instance());
}
