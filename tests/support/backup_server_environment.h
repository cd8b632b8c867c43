#ifndef TESTS_SUPPORT_BACKUP_SERVER_ENVIRONMENT_H
#define TESTS_SUPPORT_BACKUP_SERVER_ENVIRONMENT_H

#include "support/backup_server_process.h"

#include <gtest/gtest.h>

// One backup server stand-in for a whole test executable, with the
// process-wide client Channel (open(url, access key) and close_instance())
// opened on it; each test adds its own resources. server points at the
// running server between SetUp and TearDown.
template <class Channel>
class Backup_Server_Environment : public ::testing::Environment
{
public:
  explicit Backup_Server_Environment(Backup_Server_Process *&server) : server_(server) {}

  void SetUp() override
  {
    server_ = new Backup_Server_Process();
    ASSERT_TRUE(server_->start()) << server_->last_error();
    ASSERT_TRUE(Channel::instance()->open(server_->url(), server_->access_key()));
  }

  void TearDown() override
  {
    Channel::close_instance();
    delete server_;
    server_ = nullptr;
  }

private:
  Backup_Server_Process *&server_;
};

#endif
