// The "vmware.restore" params and result with their catalogue and disk
// entries: round trips, strict required members, lenient optional members,
// ids that would name paths, and the judgement of an answer.

#include "vmware/job/restore_catalog_entry.h"
#include "vmware/job/restore_disk_entry.h"
#include "vmware/job/restore_servant_params.h"
#include "vmware/job/restore_servant_result.h"

#include "support/json_text.h"
#include "support/refused_params.h"

#include "json_spirit/json_dump.h"
#include "json_spirit/json_spirit_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
  // A disk entry the servant is to create. With create set, load() also asks for placement
  // members: the new_disk_without_controller case below is refused for lacking controller_key
  // alone, so a sample without these fields would no longer load.
  Restore_Disk_Entry new_disk()
  {
    Restore_Disk_Entry disk;
    disk.uuid = "6000C291-aaaa-bbbb-cccc-000000000001";
    disk.create = true;
    disk.source_disk_name = "[ds 1] vm a/vm a.vmdk";
    disk.disk_name = "[ds 1]";
    disk.datastore_moid = "datastore-11";
    disk.controller_key = 1000;
    disk.unit_number = 1;
    disk.provisioning = 2;
    disk.retain_uuid = true;
    // The size is optional and travels with its own flag, so set both together. The round trip
    // test expects 4194304 back.
    disk.has_disk_size = true;
    disk.disk_size = 4194304;
    return disk;
  }

  // The complete, valid request the other tests start from. The refusal cases change one member of
  // its dump, so a member that is invalid here would make them fail for the wrong reason.
  Restore_Servant_Params sample_params()
  {
    Restore_Servant_Params p;
    p.def_id = "6f1c1f04-9d55-4b0c-8d0a-5b0d2f0a0001";
    // load() checks the value as well as its type: 24 is accepted here, while the cases below see
    // 2 and the text "24" refused.
    p.restore_type = 24;
    p.resource_uuid = "2c1d0a9e-0000-4000-8000-000000000001";
    p.pool_uuid = "p1";
    // Options are kept as a JSON object and not as typed fields. The object must be real JSON: the
    // text "{}" is refused by the options_as_text case.
    p.options = json("{\"transport_mode\": \"nbd\", \"start_vm\": true}").get_obj();
    p.host_uuid = "host-9";
    p.client_io_options = json("{\"socket_timeout_seconds\": 60}").get_obj();
    p.backupd_host = "127.0.0.1";
    p.backupd_port = 50305;
    p.backupd_ssl = true;
    p.access_key = "secret-key";
    p.vm_uuid = "4216aaaa-0000-4000-8000-000000000001";
    p.instance_uuid = "5016bbbb-0000-4000-8000-000000000001";
    p.vm_moid = "vm-42";
    // The login has no member of its own in the dump. It is spread over host, port, username,
    // password and ssl, which is why the key list below names those five.
    p.login = VMware_Login("vc.example", 443, "administrator", "pw", true, 6);
    Restore_Catalog_Entry entry;
    // The raw entry holds members that have no typed field here, such as target_vm_name, beside
    // the typed catalog_uuid, is_template and disks.
    entry.entry = json("{\"target_vm_name\": \"copy\", \"target_vm_moid\": \"vm-42\"}").get_obj();
    entry.catalog_uuid = "set-1";
    // The flag tells a stated false from an absent is_template, so it is set even though the value
    // is false.
    entry.has_is_template = true;
    entry.is_template = false;
    entry.disks.push_back(new_disk());
    // A disk that is already there: create is left at its default, which the round trip test
    // checks to be false. It has none of the placement fields of new_disk() and must still load.
    Restore_Disk_Entry existing;
    existing.uuid = "lun-77";
    existing.rdm = true;
    existing.source_disk_name = "[ds 1] vm a/rdm.vmdk";
    // The order counts: the round trip test reads the new disk at index 0 and this one at index 1.
    entry.disks.push_back(existing);
    p.catalogs.push_back(entry);
    return p;
  }
}

TEST(Restore_Servant_Params, a_round_trip_keeps_every_member_and_the_entry_whole)
{
  // The keys are checked by name first. A member that dump() forgot would be absent from both
  // sides of the later comparison of dumps, which would then still hold.
  json_spirit::Object const params = sample_params().dump();
  for (const char *key : {"def_id", "restore_type", "resource_uuid", "pool_uuid", "options", "host_uuid",
                          "client_io_options", "backupd_host", "backupd_port", "backupd_ssl", "access_key", "vm_uuid",
                          "instance_uuid", "vm_moid", "host", "port", "username", "password", "ssl", "catalogs"})
    EXPECT_EQ(params.count(key), 1u) << key;

  Restore_Servant_Params got;
  std::string error;
  ASSERT_TRUE(got.load(json_spirit::Value(params), error)) << error;
  // Comparing dumps covers every dumped member at once. The field checks after it make sure load()
  // filled the typed disk fields and did not merely carry the raw JSON along.
  EXPECT_EQ(got.dump(), params);
  ASSERT_EQ(got.catalogs.size(), 1u);
  // Members the servant does not read travel with the entry.
  EXPECT_EQ(got.catalogs[0].entry.count("target_vm_name"), 1u);
  // A fatal check, because the lines below index both disks.
  ASSERT_EQ(got.catalogs[0].disks.size(), 2u);
  EXPECT_EQ(got.catalogs[0].disks[0].controller_key, 1000);
  EXPECT_EQ(got.catalogs[0].disks[0].disk_size, 4194304u);
  EXPECT_TRUE(got.catalogs[0].disks[1].rdm);
  EXPECT_FALSE(got.catalogs[0].disks[1].create);
}

TEST(Restore_Servant_Params, the_log_form_masks_the_password_and_the_access_key)
{
  std::string const logged = JSON_Dump(sample_params().dump()).str();
  EXPECT_EQ(logged.find("secret-key"), std::string::npos) << logged;
  // The password is searched for with its quotes, so that the two letters inside some longer text
  // do not fail the test.
  EXPECT_EQ(logged.find("\"pw\""), std::string::npos) << logged;
}

TEST(Restore_Servant_Params, optional_members_keep_their_defaults_and_an_empty_pool_is_accepted)
{
  json_spirit::Object params = sample_params().dump();
  // The sample holds 50305 and true for the two backupd members, so the 0 and false expected below
  // can only be the defaults of a fresh object.
  for (const char *key : {"host_uuid", "backupd_port", "backupd_ssl"})
    params.erase(key);
  // Empty is allowed for the pool although the member itself must be present: the cases below
  // refuse a missing pool_uuid, and also the name "..".
  params["pool_uuid"] = "";
  Restore_Servant_Params got;
  std::string error;
  ASSERT_TRUE(got.load(json_spirit::Value(params), error)) << error;
  EXPECT_EQ(got.backupd_port, 0);
  EXPECT_FALSE(got.backupd_ssl);
  EXPECT_TRUE(got.pool_uuid.empty());
}

class Restore_Servant_Params_Refused : public ::testing::TestWithParam<Params_Case>
{
};

TEST_P(Restore_Servant_Params_Refused, with_a_reason_that_never_quotes_a_secret)
{
  // Each case gets a fresh dump, so no change leaks into the next. The sample carries a password
  // and an access key, which gives a careless reason something to quote.
  expect_params_refused<Restore_Servant_Params>(sample_params().dump(), GetParam());
}

// A case gives its name, the member, the JSON text put in its place (null leaves the member out)
// and a part of the expected reason. The text is JSON, so "2" is a number and "\"24\"" a string.
// Catalogue cases replace the whole array, so apart from the tested flaw their entries must hold
// what load() asks for: the provisioning case includes controller_key, or it would be refused for
// that instead. The port case uses 70000, above the 65535 that 16 bits hold. Names become test
// names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
  Cases, Restore_Servant_Params_Refused,
  ::testing::Values(
    Params_Case{"missing_pool_uuid", "pool_uuid", nullptr, "\"pool_uuid\" is missing"},
    Params_Case{"missing_catalogs", "catalogs", nullptr, "\"catalogs\" is missing"},
    Params_Case{"missing_vm_uuid", "vm_uuid", nullptr, "\"vm_uuid\" is missing"},
    Params_Case{"restore_type_backup", "restore_type", "2", "not a VM, disk or rollback restore"},
    Params_Case{"restore_type_text", "restore_type", "\"24\"", "\"restore_type\" holds"},
    Params_Case{"options_as_text", "options", "\"{}\"", "\"options\" holds"},
    Params_Case{"port_beyond_16_bits", "backupd_port", "70000", "backupd_port"},
    Params_Case{"def_id_climbing_out", "def_id", "\"../x\"", "\"def_id\" is not a plain name"},
    Params_Case{"moid_with_slash", "vm_moid", "\"vm-1/../x\"", "\"vm_moid\" is not a plain name"},
    Params_Case{"pool_dot_dot", "pool_uuid", "\"..\"", "\"pool_uuid\" is not a plain name"},
    Params_Case{"catalog_not_object", "catalogs", "[7]", "not an object"},
    Params_Case{"catalog_without_uuid", "catalogs", "[{\"disks\": []}]", "\"catalog_uuid\" is missing"},
    Params_Case{"catalog_without_disks", "catalogs", "[{\"catalog_uuid\": \"s\"}]", "\"disks\" is missing"},
    Params_Case{"template_as_text", "catalogs", "[{\"catalog_uuid\": \"s\", \"is_template\": \"no\", \"disks\": []}]",
                "\"is_template\" holds"},
    Params_Case{"disk_without_rdm", "catalogs",
                "[{\"catalog_uuid\": \"s\", \"disks\": [{\"uuid\": \"u\", \"create\": false, "
                "\"source_disk_name\": \"[d] a.vmdk\"}]}]",
                "\"rdm\" is missing"},
    Params_Case{"new_disk_without_controller", "catalogs",
                "[{\"catalog_uuid\": \"s\", \"disks\": [{\"uuid\": \"u\", \"rdm\": false, \"create\": true, "
                "\"source_disk_name\": \"[d] a.vmdk\", \"disk_name\": \"[d]\", \"datastore_moid\": \"ds\", "
                "\"unit_number\": 0, \"provisioning\": 1, \"retain_uuid\": true}]}]",
                "\"controller_key\" is missing"},
    Params_Case{"new_disk_bad_provisioning", "catalogs",
                "[{\"catalog_uuid\": \"s\", \"disks\": [{\"uuid\": \"u\", \"rdm\": false, \"create\": true, "
                "\"source_disk_name\": \"[d] a.vmdk\", \"disk_name\": \"[d]\", \"datastore_moid\": \"ds\", "
                "\"controller_key\": 1000, \"unit_number\": 0, \"provisioning\": 9, \"retain_uuid\": true}]}]",
                "\"provisioning\" holds 9"},
    Params_Case{"login_port_as_text", "port", "\"443\"", "login"}),
  [](const ::testing::TestParamInfo<Params_Case> &info) { return std::string(info.param.name); });

struct Result_Case
{
  const char *name;
  const char *text;
  // What load() should return for the text.
  bool read;
  // Compared only when load() succeeds; in rows with read false the value is not looked at.
  int task_result;
  // Compared even after a failed load, because alerts read before the failure stay in the result:
  // success_without_storage_size expects its one alert.
  size_t alerts;
};

class Restore_Servant_Result_Judged : public ::testing::TestWithParam<Result_Case>
{
};

TEST_P(Restore_Servant_Result_Judged, as_the_job_reads_it)
{
  Restore_Servant_Result result;
  std::string error;
  bool const read = result.load(json(GetParam().text), error);
  EXPECT_EQ(read, GetParam().read) << error;
  if (read)
    EXPECT_EQ(result.task_result(), GetParam().task_result);
  EXPECT_EQ(result.alerts.size(), GetParam().alerts);
}

// A readable answer gives 0 for success, 1 for failure and 2 for a failure that asks for a retry.
// A failure must say whether to retry, so failure_without_retry is not readable. An alert without
// its code is not kept, hence the count of 0 in the last row.
INSTANTIATE_TEST_SUITE_P(
  Cases, Restore_Servant_Result_Judged,
  ::testing::Values(
    Result_Case{"success", "{\"alerts\": [], \"succeeded\": true, \"retry\": false, \"act_size\": 1, "
                           "\"act_set_size\": 2, \"act_set_storage_size\": 3}", true, 0, 0},
    Result_Case{"failure", "{\"alerts\": [{\"level\": 7, \"code\": 5}], \"succeeded\": false, \"retry\": false}", true,
                1, 1},
    Result_Case{"retry", "{\"alerts\": [], \"succeeded\": false, \"retry\": true}", true, 2, 0},
    Result_Case{"no_alerts", "{\"succeeded\": true, \"retry\": false}", false, 1, 0},
    Result_Case{"failure_without_retry", "{\"alerts\": [], \"succeeded\": false}", false, 1, 0},
    Result_Case{"success_without_storage_size",
                "{\"alerts\": [{\"level\": 3, \"code\": 1, \"params\": []}], \"succeeded\": true, \"act_size\": 1, "
                "\"act_set_size\": 2}",
                false, 1, 1},
    Result_Case{"negative_size", "{\"alerts\": [], \"succeeded\": true, \"act_size\": -1, \"act_set_size\": 2, "
                                 "\"act_set_storage_size\": 3}", false, 1, 0},
    Result_Case{"alert_without_code", "{\"alerts\": [{\"level\": 7}], \"succeeded\": true}", false, 1, 0}),
  [](const ::testing::TestParamInfo<Result_Case> &info) { return std::string(info.param.name); });

TEST(Restore_Servant_Result, a_round_trip_keeps_times_modes_sizes_and_alert_params)
{
  Restore_Servant_Result sent;
  json_spirit::Value params = json("[\"vm a\"]");
  sent.add_alert(7, 24, 0, params);
  // An alert without params must come back with a null value and not an empty array; the last
  // check of this test looks for that.
  sent.add_alert(3, 5, 1, json_spirit::Value());
  sent.succeeded = true;
  sent.start_time = 100;
  sent.end_time = 200;
  sent.transport_modes = "nbd";
  sent.act_size = 8388608;
  sent.act_set_size = 4096;
  sent.act_set_storage_size = 2048;
  Restore_Servant_Result got;
  std::string error;
  ASSERT_TRUE(got.load(json_spirit::Value(sent.dump()), error)) << error;
  // The sender set only the values and none of these flags, so they show that dump() wrote the
  // members and load() found them.
  EXPECT_TRUE(got.has_start_time && got.has_end_time && got.has_transport_modes);
  EXPECT_EQ(got.end_time, 200);
  EXPECT_EQ(got.transport_modes, "nbd");
  EXPECT_EQ(got.act_size, 8388608u);
  EXPECT_EQ(got.act_set_storage_size, 2048u);
  ASSERT_EQ(got.alerts.size(), 2u);
  EXPECT_EQ(got.alerts[0].params, params);
  EXPECT_TRUE(got.alerts[1].params.is_null());
}

// Times and modes are optional even in a readable answer. The flags stay false, so a reader can
// tell an absent time from a time of 0. The text states retry because a failure without it would
// not load.
TEST(Restore_Servant_Result, missing_times_do_not_fail_the_reading)
{
  Restore_Servant_Result got;
  std::string error;
  ASSERT_TRUE(got.load(json("{\"alerts\": [], \"succeeded\": false, \"retry\": false}"), error)) << error;
  EXPECT_FALSE(got.has_start_time);
  EXPECT_FALSE(got.has_end_time);
  EXPECT_FALSE(got.has_transport_modes);
}
