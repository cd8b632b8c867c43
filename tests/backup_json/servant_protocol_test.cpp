// The "vmware.backup" params and result, and the catalogue record they
// carry: round trips, strict required members, lenient optional members,
// ids that would name paths.

#include "vmware/job/backup_servant_params.h"
#include "vmware/job/backup_servant_result.h"
#include "vmware/servant/vm_catalog_record.h"

#include "support/json_text.h"
#include "support/refused_params.h"

#include "job/job_def_subtype.h"
#include "json_spirit/json_dump.h"
#include "json_spirit/json_spirit_writer.h"
#include "runtime/minor_resource_id.h"
#include "runtime/uuid_string.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
  // A full set of params that load() accepts. The tests change one thing in it at a time, so a
  // refusal can be traced to that change. The set's uuid is new on each call, so two samples are
  // not equal.
  Backup_Servant_Params sample_params()
  {
    Backup_Servant_Params p;
    p.target_uri = "http://127.0.0.1:50306/pools/p1";
    p.def_id = "6f1c1f04-9d55-4b0c-8d0a-5b0d2f0a0001";
    p.job_act_id = "act-7";
    p.resource_uuid = "2c1d0a9e-0000-4000-8000-000000000001";
    // Must be a subtype that stands for a backup: load() refuses 24, for example.
    p.backup_type = 2;
    p.pool_id = "p1";
    p.options = json("{\"transport_mode\": \"nbd\"}").get_obj();
    p.host_uuid = "host-9";
    p.client_io_options = json("{\"socket_timeout_seconds\": 60}").get_obj();
    p.backupd_host = "127.0.0.1";
    // The same number as the default that the test of optional members expects.
    p.backupd_port = 50305;
    p.backupd_ssl = true;
    // The masking test searches the whole log text for this value, so no other member may contain
    // it.
    p.access_key = "secret-key";
    p.vm_uuid = "4216aaaa-0000-4000-8000-000000000001";
    p.instance_uuid = "5016bbbb-0000-4000-8000-000000000001";
    p.vm_moid = "vm-41";
    p.backup_set_uuid = uuid_string();
    p.login = VMware_Login("vc.example", 443, "administrator", "pw", true, 6);
    // Tells a list that was given from one that was left out. Without "disks" in the params,
    // load() leaves this false.
    p.has_disks = true;
    p.disks = json("[{\"uuid\": \"6000C29a\", \"prdm\": false}]").get_array();
    return p;
  }

  // A full backup's record with its chain started. The uuid is set before start_chain(), since the
  // first record of a chain is its own parent.
  VM_Catalog_Record sample_record()
  {
    VM_Catalog_Record record;
    record.uuid = uuid_string();
    record.backup_type = job_def_subtype_to_string(JOB_DEFINITION_SUBTYPE_FULL);
    record.start_time = 1700000000;
    VM_Info info;
    info.host_name = "esx-1";
    info.host_moid = "host-21";
    info.host_uuid = "h-uuid";
    info.vm_name = "web";
    info.memory_size = 2048;
    info.cpu_num = 2;
    info.cpu_cores_per_socket = 1;
    // This state is what makes the record's is_template true.
    info.power_state = VM_STATE_TEMPLATE;
    record.set_vm_info(info);
    // Both keys must be non-empty or the call returns false. EXPECT is used because the helper
    // returns a value.
    EXPECT_TRUE(record.start_chain("res-1", "inst-1"));
    return record;
  }
}

// Compares the dumped forms before and after, which covers the members without an operator of
// their own. The list of keys comes first because a member that dump() forgot would be missing
// from both sides and go unnoticed.
TEST(Servant_Params, a_round_trip_keeps_every_member)
{
  Backup_Servant_Params const sent = sample_params();
  json_spirit::Object const params = sent.dump();
  // The login has no object of its own here: its host, port, username, password and ssl stand
  // beside the other members.
  for (const char *key : {"target_uri", "def_id", "job_act_id", "resource_uuid", "backup_type", "pool_id", "options",
                          "host_uuid", "client_io_options", "backupd_host", "backupd_port", "backupd_ssl",
                          "access_key", "vm_uuid", "instance_uuid", "vm_moid", "backup_set_uuid", "host", "port",
                          "username", "password", "ssl", "disks"})
    EXPECT_EQ(params.count(key), 1u) << key;

  Backup_Servant_Params got;
  std::string error;
  ASSERT_TRUE(got.load(json_spirit::Value(params), error)) << error;
  EXPECT_EQ(got.dump(), params);
}

// The same object is written in two ways. JSON_Dump, for logs, hides the two values, while the
// plain writer must keep them, since the peer needs them to connect.
TEST(Servant_Params, the_log_form_masks_the_password_and_the_access_key_but_the_peer_gets_them)
{
  json_spirit::Object const params = sample_params().dump();
  std::string const logged = JSON_Dump(params).str();
  EXPECT_EQ(logged.find("secret-key"), std::string::npos) << logged;
  // The quotes around the short password limit the search to the whole value, so the same two
  // letters inside another word do not count.
  EXPECT_EQ(logged.find("\"pw\""), std::string::npos) << logged;
  std::string sent;
  ASSERT_TRUE(json_spirit::write(json_spirit::Value(params), sent));
  EXPECT_NE(sent.find("secret-key"), std::string::npos);
  EXPECT_NE(sent.find("\"pw\""), std::string::npos);
}

// The sample has SSL on, disks present and a host uuid set, so false and empty below can only come
// from the defaults. The port's default equals the sample's value.
TEST(Servant_Params, optional_members_keep_their_defaults)
{
  json_spirit::Object params = sample_params().dump();
  for (const char *key : {"host_uuid", "backupd_port", "backupd_ssl", "vm_uuid", "disks"})
    params.erase(key);
  Backup_Servant_Params got;
  std::string error;
  ASSERT_TRUE(got.load(json_spirit::Value(params), error)) << error;
  EXPECT_EQ(got.backupd_port, 50305);
  EXPECT_FALSE(got.backupd_ssl);
  EXPECT_FALSE(got.has_disks);
  EXPECT_TRUE(got.host_uuid.empty());
}

// Each case names a member, the JSON text put in its place or null to leave it out, and a part of
// the expected reason.
class Servant_Params_Refused : public ::testing::TestWithParam<Params_Case>
{
};

TEST_P(Servant_Params_Refused, with_a_reason_that_never_quotes_a_secret)
{
  expect_params_refused<Backup_Servant_Params>(sample_params().dump(), GetParam());
}

// Ids end up in paths, so those with a slash, a newline, "..", or no text at all are not plain
// names. 70000 is above 65535, the highest port. The disk cases show that a bad element refuses
// the whole params, whether it is no object, lacks its uuid or has a mistyped flag.
INSTANTIATE_TEST_SUITE_P(
  Cases, Servant_Params_Refused,
  ::testing::Values(
    Params_Case{"missing_target_uri", "target_uri", nullptr, "\"target_uri\" is missing"},
    Params_Case{"missing_instance_uuid", "instance_uuid", nullptr, "\"instance_uuid\" is missing"},
    Params_Case{"missing_backup_set_uuid", "backup_set_uuid", nullptr, "\"backup_set_uuid\" is missing"},
    Params_Case{"options_as_text", "options", "\"{}\"", "\"options\" holds"},
    Params_Case{"backup_type_as_text", "backup_type", "\"2\"", "\"backup_type\" holds"},
    Params_Case{"backup_type_not_a_backup", "backup_type", "24", "not a backup subtype"},
    Params_Case{"access_key_as_number", "access_key", "7", "\"access_key\" holds"},
    Params_Case{"port_beyond_16_bits", "backupd_port", "70000", "backupd_port"},
    Params_Case{"ssl_as_text", "backupd_ssl", "\"yes\"", "backupd_ssl"},
    Params_Case{"def_id_climbing_out", "def_id", "\"../../etc\"", "\"def_id\" is not a plain name"},
    Params_Case{"moid_with_slash", "vm_moid", "\"vm-1/../../x\"", "\"vm_moid\" is not a plain name"},
    Params_Case{"instance_uuid_dot_dot", "instance_uuid", "\"..\"", "\"instance_uuid\" is not a plain name"},
    Params_Case{"set_uuid_with_newline", "backup_set_uuid", "\"a\\nb\"", "\"backup_set_uuid\" is not a plain name"},
    Params_Case{"resource_uuid_empty", "resource_uuid", "\"\"", "\"resource_uuid\" is not a plain name"},
    Params_Case{"disk_as_text", "disks", "[\"6000\"]", "not an object"},
    Params_Case{"disk_without_uuid", "disks", "[{\"prdm\": true}]", "\"uuid\" is missing"},
    Params_Case{"disk_prdm_as_text", "disks", "[{\"uuid\": \"u\", \"prdm\": \"no\"}]", "\"prdm\""},
    Params_Case{"login_port_as_text", "port", "\"443\"", "login"}),
  [](const ::testing::TestParamInfo<Params_Case> &info) { return std::string(info.param.name); });

// A full backup begins a chain, so its parent is itself. The minor resource id depends only on the
// two keys given to start_chain(), so it can be computed again here, while the incarnation is new
// for each chain.
TEST(Catalog_Record, a_full_record_starts_its_chain)
{
  VM_Catalog_Record record = sample_record();
  EXPECT_EQ(record.parent_uuid, record.uuid);
  EXPECT_TRUE(is_uuid_string(record.incarnation));
  std::string expected;
  ASSERT_TRUE(compute_minor_resource_id("res-1", "inst-1", expected));
  EXPECT_EQ(record.minor_resource_id, expected);
  EXPECT_TRUE(record.is_template);
  EXPECT_NE(sample_record().incarnation, record.incarnation) << "each chain has its own incarnation";
}

// The next record takes over the incarnation, the minor resource id and the merge id unchanged,
// and only the parent moves on, to the base's own uuid. The base is passed in its dumped form.
TEST(Catalog_Record, an_incremental_continues_its_base_chain)
{
  VM_Catalog_Record base = sample_record();
  base.merge_backup_id = "m-1";
  VM_Catalog_Record next;
  next.uuid = uuid_string();
  next.continue_chain(base.dump());
  EXPECT_EQ(next.incarnation, base.incarnation);
  EXPECT_EQ(next.minor_resource_id, base.minor_resource_id);
  EXPECT_EQ(next.parent_uuid, base.uuid);
  EXPECT_EQ(next.merge_backup_id, "m-1");
}

// An empty key gives no id at all. The pairs "ab", "c" and "a", "bc" both join to "abc", so an id
// made from the bare joined text would be the same for two different machines.
TEST(Catalog_Record, the_minor_resource_id_needs_both_keys)
{
  VM_Catalog_Record record;
  EXPECT_FALSE(record.start_chain("", "inst-1"));
  EXPECT_FALSE(record.start_chain("res-1", ""));
  std::string a, b;
  ASSERT_TRUE(compute_minor_resource_id("ab", "c", a));
  ASSERT_TRUE(compute_minor_resource_id("a", "bc", b));
  EXPECT_NE(a, b);
}

// One disk in three partitions and one configuration file make four pieces. Each partition has its
// own path, but all three carry the same description of the whole disk.
TEST(Catalog_Record, disk_parts_become_pieces_with_one_disk_form_and_sizes_add_up)
{
  VM_Disk_Info disk;
  disk.disk_key = 2000;
  disk.disk_uuid = "6000C29a";
  disk.disk_size = 8 << 20;
  disk.disk_set_size = 3 << 20;
  disk.disk_storage_size = 2 << 20;
  // Partitions 0, 1 and 2 get the sizes 100, 101 and 102, which do not add up to the disk's size,
  // so a total built from them would be seen.
  for (unsigned i = 0; i < 3; ++i)
    disk.partitions.push_back(VM_Disk_Info::Partition{i, 100u + i, "pool/res/inst2000_" + std::to_string(i)});

  VM_Catalog_Record record = sample_record();
  record.add_disk_pieces({disk}, false);
  record.add_config_file_piece(1, "[ds1] web/web.nvram", "nvram", 8684, "pool/res/web.nvram", 300, false);
  json_spirit::Object const dumped = record.dump();
  const json_spirit::Array &pieces = dumped.at("pieces").get_array();
  ASSERT_EQ(pieces.size(), 4u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(pieces[i].get_obj().at("extended_attrs"), json_spirit::Value(disk.dump()));
  EXPECT_EQ(pieces[1].get_obj().at("path").get_str(), "pool/res/inst2000_1");
  EXPECT_EQ(pieces[3].get_obj().at("extended_attrs").get_obj().at("type").get_str(), "nvram");
  // The disk counts once, not once per partition: 8388608 + 8684 = 8397292.
  EXPECT_EQ(dumped.at("act_size").get_int64(), (8 << 20) + 8684);
  // The file adds its full 8684 bytes to the set size as well: 3145728 + 8684 = 3154412.
  EXPECT_EQ(dumped.at("act_set_size").get_int64(), (3 << 20) + 8684);
  // Only this total uses the file's stored size, 300 bytes: 2097152 + 300 = 2097452.
  EXPECT_EQ(dumped.at("act_set_storage_size").get_int64(), (2 << 20) + 300);
  // Tags are written even when there are none, as an empty array, unlike the lists below.
  EXPECT_EQ(dumped.at("tags"), json_spirit::Value(json_spirit::Array()));
  EXPECT_EQ(dumped.count("controllers"), 0u) << "lists that were not read are left out";
}

// The last argument of both calls marks a merge. Paths are then cut to what follows the last
// slash, "fs/merge/2000" to "2000", and the storage total is left alone: adding the 1000 and 40
// bytes would turn 777 into 1817.
TEST(Catalog_Record, a_merge_record_names_pieces_by_file_name_and_sums_no_storage)
{
  VM_Disk_Info disk;
  disk.disk_size = 4096;
  disk.disk_storage_size = 1000;
  disk.partitions.push_back(VM_Disk_Info::Partition{0, 10, "fs/merge/2000"});
  VM_Catalog_Record record = sample_record();
  record.act_set_storage_size = 777; // the filesystem snapshot's size
  record.add_disk_pieces({disk}, true);
  record.add_config_file_piece(1, "[ds1] web/web.vmx", "config", 50, "fs/merge/web.vmx", 40, true);
  EXPECT_EQ(record.pieces[0].path, "2000");
  EXPECT_EQ(record.pieces[1].path, "web.vmx");
  EXPECT_EQ(record.act_set_storage_size, 777);
}

// What dump() writes, load() must accept, and a second dump must be equal.
TEST(Catalog_Record, the_job_reads_back_what_the_servant_wrote)
{
  VM_Catalog_Record record = sample_record();
  // The flag separates a list that was read and found empty, written as an empty array, from one
  // that was not read, which is left out.
  record.has_cd_roms = true; // a machine without drives: an empty list
  json_spirit::Object const dumped = record.dump();
  EXPECT_EQ(dumped.at("cd_roms"), json_spirit::Value(json_spirit::Array()));
  VM_Catalog_Record read;
  std::string error;
  ASSERT_TRUE(read.load(dumped, error)) << error;
  EXPECT_EQ(read.dump(), dumped);
}

// One change to a valid record. key is also the word that the error must contain when the change
// is refused.
struct Record_Case
{
  const char *name;
  const char *key;
  const char *value; // null removes the member
  bool accepted;
};

class Catalog_Record_Strict : public ::testing::TestWithParam<Record_Case>
{
};

// Starts from a record that loads and changes a single member, so the result depends on that
// member alone.
TEST_P(Catalog_Record_Strict, requires_members_of_their_type)
{
  json_spirit::Object dumped = sample_record().dump();
  if (GetParam().value == nullptr)
    dumped.erase(GetParam().key);
  else
    dumped[GetParam().key] = json(GetParam().value);
  VM_Catalog_Record read;
  std::string error;
  EXPECT_EQ(read.load(dumped, error), GetParam().accepted) << error;
  // For a fault inside a piece the error must still name "pieces", the member that holds it.
  if (!GetParam().accepted)
    EXPECT_NE(error.find(GetParam().key), std::string::npos) << error;
}

// Leaving a list out and giving it a wrong type are different things: a record without "tags"
// loads, one with an object there does not. A piece needs a path and a size that is not negative,
// but may come without attributes.
INSTANTIATE_TEST_SUITE_P(
  Cases, Catalog_Record_Strict,
  ::testing::Values(Record_Case{"without_controllers", "controllers", nullptr, true},
                    Record_Case{"without_tags", "tags", nullptr, true},
                    Record_Case{"without_custom_fields", "custom_fields", nullptr, true},
                    Record_Case{"without_merge_backup_id", "merge_backup_id", nullptr, false},
                    Record_Case{"without_pieces", "pieces", nullptr, false},
                    Record_Case{"start_time_as_text", "start_time", "\"1\"", false},
                    Record_Case{"negative_memory", "memory_size", "-1", false},
                    Record_Case{"template_as_number", "is_template", "1", false},
                    Record_Case{"tags_as_object", "tags", "{}", false},
                    Record_Case{"piece_without_path", "pieces", "[{\"size\": 1}]", false},
                    Record_Case{"piece_with_negative_size", "pieces", "[{\"path\": \"p\", \"size\": -1}]", false},
                    Record_Case{"piece_without_attrs", "pieces", "[{\"path\": \"p\", \"size\": 1}]", true}),
  [](const ::testing::TestParamInfo<Record_Case> &info) { return std::string(info.param.name); });

// A result that succeeded must bring a catalogue record, and load() reads that record along with
// the alerts. The has_ flags tell that the optional history members were present and of the right
// type.
TEST(Servant_Result, a_success_carries_its_record_and_gives_task_result_0)
{
  Backup_Servant_Result sent;
  sent.add_alert(5, 5, 0, json("[\"web\"]"));
  sent.succeeded = true;
  sent.start_time = 10;
  sent.end_time = 20;
  sent.transport_modes = "nbd";
  sent.catalog = sample_record();
  Backup_Servant_Result got;
  std::string error;
  ASSERT_TRUE(got.load(json_spirit::Value(sent.dump()), error)) << error;
  EXPECT_EQ(got.task_result(), 0);
  ASSERT_EQ(got.alerts.size(), 1u);
  EXPECT_EQ(got.alerts[0].code, 5u);
  // The params keep their JSON form through the round trip and are not turned into text.
  EXPECT_EQ(got.alerts[0].params, json("[\"web\"]"));
  EXPECT_EQ(got.catalog.uuid, sent.catalog.uuid);
  EXPECT_TRUE(got.has_start_time && got.has_end_time && got.has_transport_modes);
  EXPECT_EQ(got.transport_modes, "nbd");
}

// What a result text must give. task_result counts only when read is true.
struct Result_Case
{
  const char *name;
  const char *result;
  bool read;       // load succeeds
  int task_result; // when read
  size_t alerts;   // alerts kept, also when not read
};

class Servant_Result_Read : public ::testing::TestWithParam<Result_Case>
{
};

// An unreadable result must explain itself in error. The number of alerts is checked in both
// cases, because alerts read before the fault are kept.
TEST_P(Servant_Result_Read, gives_the_task_result_or_a_reading_error)
{
  Backup_Servant_Result got;
  std::string error;
  EXPECT_EQ(got.load(json(GetParam().result), error), GetParam().read) << error;
  if (GetParam().read)
    EXPECT_EQ(got.task_result(), GetParam().task_result);
  else
    EXPECT_FALSE(error.empty());
  EXPECT_EQ(got.alerts.size(), GetParam().alerts);
}

// A failure gives 2 when it may be retried and 1 when not, so "retry" is required as soon as
// "succeeded" is false. In the case with two alerts the first is complete and the second has text
// as its level: load() fails, but one alert remains. Mistyped start_time and transport_modes do no
// harm, as those members are optional.
INSTANTIATE_TEST_SUITE_P(
  Cases, Servant_Result_Read,
  ::testing::Values(
    Result_Case{"failed_with_retry", R"({"alerts": [], "succeeded": false, "retry": true})", true, 2, 0},
    Result_Case{"failed_without_retry", R"({"alerts": [], "succeeded": false, "retry": false})", true, 1, 0},
    Result_Case{"failed_retry_missing", R"({"alerts": [], "succeeded": false})", false, 0, 0},
    Result_Case{"alerts_missing", R"({"succeeded": false, "retry": true})", false, 0, 0},
    Result_Case{"succeeded_without_catalog", R"({"alerts": [], "succeeded": true})", false, 0, 0},
    Result_Case{"succeeded_as_text", R"({"alerts": [], "succeeded": "true"})", false, 0, 0},
    Result_Case{"alert_without_code", R"({"alerts": [{"level": 5}], "succeeded": false, "retry": true})", false, 0,
                0},
    Result_Case{"second_alert_bad_keeps_first",
                R"({"alerts": [{"level": 5, "code": 5}, {"level": "x", "code": 1}], "succeeded": false, "retry": true})",
                false, 0, 1},
    Result_Case{"alert_as_text", R"({"alerts": ["oops"], "succeeded": false, "retry": true})", false, 0, 0},
    Result_Case{"empty_params_and_no_flag",
                R"({"alerts": [{"level": 7, "code": 22, "params": []}], "succeeded": false, "retry": false})", true,
                1, 1},
    Result_Case{"mistyped_history_members_are_skipped",
                R"({"alerts": [], "succeeded": false, "retry": true, "start_time": "x", "transport_modes": 3})", true,
                2, 0},
    Result_Case{"not_an_object", R"([])", false, 0, 0}),
  [](const ::testing::TestParamInfo<Result_Case> &info) { return std::string(info.param.name); });

// An empty params array is stored as null, so a reader has one form to test for when an alert has
// no params. A missing flag reads as 0.
TEST(Servant_Result, an_alert_with_empty_params_has_null_params_and_flag_0)
{
  Backup_Servant_Result got;
  std::string error;
  ASSERT_TRUE(got.load(json(R"({"alerts": [{"level": 7, "code": 22, "params": []}], "succeeded": false,
                                "retry": false})"),
                       error));
  ASSERT_EQ(got.alerts.size(), 1u);
  EXPECT_TRUE(got.alerts[0].params.is_null());
  EXPECT_EQ(got.alerts[0].flag, 0u);
}

// The second argument asks for capitals, and a number that is no known subtype gives "unknown"
// instead of failing.
TEST(Job_Subtype, names_are_stable_texts)
{
  EXPECT_EQ(job_def_subtype_to_string(JOB_DEFINITION_SUBTYPE_FULL), "full");
  EXPECT_EQ(job_def_subtype_to_string(JOB_DEFINITION_SUBTYPE_INCREMENTAL), "incremental");
  EXPECT_EQ(job_def_subtype_to_string(JOB_DEFINITION_SUBTYPE_CUMULATIVE), "cumulative");
  EXPECT_EQ(job_def_subtype_to_string(JOB_DEFINITION_SUBTYPE_MERGE), "merge");
  EXPECT_EQ(job_def_subtype_to_string(JOB_DEFINITION_SUBTYPE_MERGE, true), "MERGE");
  EXPECT_EQ(job_def_subtype_to_string(99), "unknown");
}
