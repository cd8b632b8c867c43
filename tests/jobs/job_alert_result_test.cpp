// Job alerts and restore-path results as a run publishes them.

#include "job_test_support.h"

#include "job/job_alert.h"
#include "job/job_result.h"

#include "support/json_text.h"

#include <gtest/gtest.h>

using namespace job_test;

TEST(Job_Alert, an_alert_is_an_event_of_the_job)
{
  Job_Definition_var def = load(json_spirit::Object{{"source", json_spirit::Object{{"work", "succeed"}}}});
  ASSERT_NE(def.get(), nullptr);
  auto job = make_job<Test_Job>(def);
  ASSERT_EQ(write_job_alert(*job, LV_ERROR, AGENT_VMWARE_CODE_GET_VM_FAILED, 0, json("[\"web\"]"), 1), 0);
  ASSERT_EQ(write_job_alert(*job, LV_WARNING, AGENT_VMWARE_CODE_FULL_DUE_TO_NO_BASE_BACKUP, 2, json_spirit::Value(),
                            1),
            0);
  // The alerts are picked out by event name, so other events published under this uid do not
  // disturb the count.
  std::vector<json_spirit::Object> alerts;
  for (const json_spirit::Object &event : events(def->uid))
    if (event.at("event").get_str() == "alert")
      alerts.push_back(event);
  ASSERT_EQ(alerts.size(), 2u);
  // Plain numbers are compared, so a renumbering of LV_ERROR (7) or
  // AGENT_VMWARE_CODE_GET_VM_FAILED (22) fails here.
  EXPECT_EQ(alerts[0].at("level").get_int(), 7);
  EXPECT_EQ(alerts[0].at("code").get_int(), 22);
  EXPECT_EQ(alerts[0].at("params"), json("[\"web\"]"));
  EXPECT_EQ(alerts[1].at("code").get_int(), 5);
  EXPECT_EQ(alerts[1].at("flag").get_int(), 2);
  // A default json_spirit::Value must come out as null, not as an empty list.
  EXPECT_TRUE(alerts[1].at("params").is_null());
}

TEST(Job_Result, restore_paths_are_appended_in_order)
{
  Job_Definition_var def = load(json_spirit::Object{{"source", json_spirit::Object{{"work", "succeed"}}}});
  ASSERT_NE(def.get(), nullptr);
  auto job = make_job<Test_Job>(def);
  // Only pool_uuid is set, so the expected text also fixes the defaults: empty strings and subtype
  // 0.
  Job_Result::Restore_Path_Entry first;
  first.pool_uuid = "pool-1";
  Job_Result::Restore_Path_Entry second;
  second.pool_uuid = "pool-2";
  // Published as a number, 24 in the expected text.
  second.subtype = JOB_DEFINITION_SUBTYPE_VM;
  job->append_result(first);
  job->append_result(second);
  json_spirit::Object const result = job->result();
  // Arrays compare element by element, so the entry appended first must also stand first.
  EXPECT_EQ(result.at("restore_paths"),
            json(R"([{"pool_uuid": "pool-1", "pool_name": "", "set_uuid": "", "set_name": "", "subtype": 0},
                     {"pool_uuid": "pool-2", "pool_name": "", "set_uuid": "", "set_name": "", "subtype": 24}])"));
}
