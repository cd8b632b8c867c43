// The backup options document: what the parser applies and records, the
// servant's reading of the record, range checks and mistyped options.

#include "vmware/job/backup_options.h"
#include "vmware/job/backup_options_parser.h"

#include "support/generated_json.h"
#include "support/log_capture.h"

#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
  // The outcome of one parse. opts is a plain view into the object that options owns, so it stays
  // usable only while some copy of options is held. Both are null when the parser built nothing of
  // the expected type, so a test checks ok or opts before it reads through them.
  struct Parsed
  {
    bool ok = false;
    Job_Options_var options; // keeps the object alive
    VMware_Backup_Options *opts = nullptr;
  };

  // Runs one text through a parser that dies on return. The result outlives it because
  // built_object() hands out a shared_ptr, and that ownership moves into the returned struct.
  Parsed parse_options(const std::string &text)
  {
    Parsed parsed;
    VMware_Backup_Options_Parser parser;
    parsed.ok = parser.parse(text);
    std::shared_ptr<Job_Def_Object> built = parser.built_object();
    parsed.options = std::dynamic_pointer_cast<Job_Options>(built);
    // A dynamic_cast of a null pointer gives null, so a failed cast to Job_Options above needs no
    // check of its own.
    parsed.opts = dynamic_cast<VMware_Backup_Options *>(parsed.options.get());
    return parsed;
  }

  // Reads the JSON literals of the tests. A literal that does not parse fails the test with its
  // text, and anything that is not an object gives an empty one, so get_obj() is not called on a
  // value of another type. EXPECT is used because ASSERT cannot return from a function that gives
  // a value.
  json_spirit::Object object_of(const std::string &text)
  {
    json_spirit::Value value;
    EXPECT_TRUE(json_spirit::read(text, value)) << text;
    return value.type() == json_spirit::obj_type ? value.get_obj() : json_spirit::Object();
  }

  // Turns a record into text for comparison, so that a mismatch prints both records and a number
  // stored as a string or flag shows as a difference.
  std::string text_of(const json_spirit::Object &object)
  {
    std::string text;
    json_spirit::write(json_spirit::Value(object), text);
    return text;
  }
}

// Later tests lean on these values: an option that is not given, or not read by the servant, must
// still hold the default found here.
TEST(Backup_Options, a_new_object_holds_the_defaults)
{
  VMware_Backup_Options opts;
  EXPECT_EQ(opts.channels_, 1);
  EXPECT_EQ(opts.parallel_vms_per_host_, 5);
  EXPECT_EQ(opts.parallel_disks_per_vm_, 1);
  EXPECT_EQ(opts.shutdown_timeout_, 1);
  // 1048576 is 1 MiB, which is also the least the job itself works with when a document asks for a
  // smaller buffer.
  EXPECT_EQ(opts.read_buffer_size_, 1048576u);
  EXPECT_EQ(opts.sectors_per_chunk_, 128u);
  EXPECT_TRUE(opts.enable_cbt_);
  EXPECT_TRUE(opts.allocated_blocks_);
  EXPECT_FALSE(opts.reset_cbt_);
  EXPECT_FALSE(opts.restart_vm_);
  // Zero means that neither rdm_disk nor independent_disk was asked for.
  EXPECT_EQ(opts.disk_type_, 0u);
  EXPECT_TRUE(opts.json_obj_.empty());
}

// The numbers and flags whose defaults are checked above all get a different value here, so an
// option the parser skipped cannot pass by chance. The last two keys, "unknown" and "other",
// belong to no option and must leave no trace in the record.
TEST(Backup_Options, every_recognised_option_is_applied_and_recorded_in_its_json_type)
{
  Parsed p = parse_options(R"({
    "vddk": "6.7", "transport_mode": "hotadd:nbd", "nbd_compression": "zlib", "compression": "zstd",
    "snapshot": "quiesce", "channels": 4, "parallel_vms_per_host": 2, "parallel_disks_per_vm": 3,
    "transport_log_level": 2, "nfc_log_level": 1, "read_buffer_size": 4194304, "compression_level": 5,
    "storage_reserved_percent": 10, "storage_reserved_bytes": 10737418240, "sectors_per_chunk": 256,
    "shutdown_timeout": 7, "allocated_blocks": false, "enable_cbt": false, "reset_cbt": true,
    "restart_vm": true, "rdm_disk": true, "independent_disk": true, "exclusion": ["tmp-*", "*-test"],
    "unknown": "dropped", "other": 12})");
  ASSERT_TRUE(p.ok);
  ASSERT_NE(p.opts, nullptr);
  VMware_Backup_Options &o = *p.opts;
  EXPECT_EQ(o.vddk_, "6.7");
  EXPECT_EQ(o.transport_mode_, "hotadd:nbd");
  EXPECT_EQ(o.nbd_compression_, "zlib");
  // The compression name becomes an enum value inside the I/O options, while the NBD compression
  // above stays text.
  EXPECT_EQ(o.io_options_.compression_method, COMPR_ZSTD);
  EXPECT_EQ(o.io_options_.compression_level, 5);
  EXPECT_EQ(o.snapshot_, "quiesce");
  EXPECT_EQ(o.channels_, 4);
  EXPECT_EQ(o.parallel_vms_per_host_, 2);
  EXPECT_EQ(o.parallel_disks_per_vm_, 3);
  EXPECT_EQ(o.transport_log_level_, 2);
  EXPECT_EQ(o.nfc_log_level_, 1);
  EXPECT_EQ(o.read_buffer_size_, 4194304u);
  EXPECT_EQ(o.storage_reserved_percent_, 10u);
  // 10 GiB needs more than 32 bits: cut to 32 bits, 10737418240 would become 2147483648.
  EXPECT_EQ(o.storage_reserved_bytes_, 10737418240LL);
  EXPECT_EQ(o.sectors_per_chunk_, 256u);
  EXPECT_EQ(o.shutdown_timeout_, 7);
  EXPECT_FALSE(o.allocated_blocks_);
  EXPECT_FALSE(o.enable_cbt_);
  EXPECT_TRUE(o.reset_cbt_);
  EXPECT_TRUE(o.restart_vm_);
  // The two disk flags share one field. rdm_disk alone gives 1, as the load test below shows, and
  // with independent_disk the field holds 3.
  EXPECT_EQ(o.disk_type_, 3u);
  EXPECT_EQ(o.exclude_, (std::vector<std::string>{"tmp-*", "*-test"}));

  // The same document without its two unrecognised keys. Values given as false are recorded too
  // for allocated_blocks and enable_cbt.
  json_spirit::Object const expected = object_of(R"({
    "vddk": "6.7", "transport_mode": "hotadd:nbd", "nbd_compression": "zlib", "compression": "zstd",
    "snapshot": "quiesce", "channels": 4, "parallel_vms_per_host": 2, "parallel_disks_per_vm": 3,
    "transport_log_level": 2, "nfc_log_level": 1, "read_buffer_size": 4194304, "compression_level": 5,
    "storage_reserved_percent": 10, "storage_reserved_bytes": 10737418240, "sectors_per_chunk": 256,
    "shutdown_timeout": 7, "allocated_blocks": false, "enable_cbt": false, "reset_cbt": true,
    "restart_vm": true, "rdm_disk": true, "independent_disk": true, "exclusion": ["tmp-*", "*-test"]})");
  EXPECT_EQ(text_of((o.json_obj_)), text_of((expected)));
  // The object's own JSON output is read back and must equal the record, so nothing is lost or
  // added when the options are written out.
  EXPECT_EQ(object_of(generated(o)), o.json_obj_);
}

// One document and the record it must leave. The name becomes part of the test's name, so it must
// be unique in the suite and hold only letters, digits and underscores.
struct Recording_Case
{
  const char *name;
  const char *document;
  const char *recorded; // json_obj_ after the parse
};

class Backup_Options_Recording : public ::testing::TestWithParam<Recording_Case>
{
};

TEST_P(Backup_Options_Recording, records_only_what_was_given)
{
  Parsed p = parse_options(GetParam().document);
  ASSERT_TRUE(p.ok);
  // The expected literal goes through the same reader and writer as the record, so its spacing
  // does not matter.
  EXPECT_EQ(text_of((p.opts->json_obj_)),
            text_of((object_of(GetParam().recorded))));
}

INSTANTIATE_TEST_SUITE_P(
  Cases, Backup_Options_Recording,
  ::testing::Values(
    Recording_Case{"empty_vddk_records_nothing", R"({"vddk": ""})", "{}"},
    Recording_Case{"rdm_disk_false_records_nothing", R"({"rdm_disk": false, "independent_disk": false})", "{}"},
    Recording_Case{"small_read_buffer_is_recorded_as_given", R"({"read_buffer_size": 4096})",
                   R"({"read_buffer_size": 4096})"},
    Recording_Case{"nested_exclusion_is_ignored", R"({"filters": {"exclusion": ["a*"]}})", "{}"},
    Recording_Case{"unknown_keys_are_neither_applied_nor_recorded", R"({"speed": 3, "mode": "x", "on": true})",
                   "{}"},
    Recording_Case{"a_known_key_inside_an_array_element_is_not_that_option",
                   R"({"list": [{"x": 1}], "channels": 2})", R"({"channels": 2})"},
    Recording_Case{"empty_exclusion_is_recorded_empty", R"({"exclusion": []})", R"({"exclusion": []})"},
    // A later empty value, at any depth, undoes what an earlier one recorded.
    Recording_Case{"a_later_nested_empty_text_forgets_the_earlier_one",
                   R"({"transport_mode": "hotadd", "vddk": "7.0", "more": {"transport_mode": ""}, "x": [{"vddk": ""}]})",
                   "{}"}),
  [](const ::testing::TestParamInfo<Recording_Case> &info) { return std::string(info.param.name); });

// What the job decides by (the HotAdd disk-cleaner registration, the VDDK
// release, the snapshot kind) is what its servants read back from "options".
TEST(Backup_Options, the_job_and_its_servants_hold_the_same_text_options)
{
  // The first two documents set a mode and then empty it deeper down, in an object and in an array
  // element. The record then has no such key, so the servant stays at its default and the job's
  // field must have gone back to that as well. The third goes the other way, from empty to a
  // nested value, and the last does the same check on two other text options.
  const char *const documents[] = {
    R"({"transport_mode": "hotadd", "nested": {"transport_mode": ""}})",
    R"({"transport_mode": "hotadd", "list": [{"transport_mode": ""}]})",
    R"({"transport_mode": "", "x": {"transport_mode": "hotadd:nbd"}})",
    R"({"snapshot": "quiesce", "nbd_compression": "zlib", "a": [{"snapshot": "", "nbd_compression": ""}]})",
  };
  for (const char *document : documents)
  {
    // The checks below are shared by every document of the loop, so the trace tells which one
    // failed.
    SCOPED_TRACE(document);
    Parsed p = parse_options(document);
    ASSERT_TRUE(p.ok);
    // A new servant object for each document: a key missing from the record would otherwise leave
    // the value of the document before.
    VMware_Backup_Options servant;
    servant.load(p.opts->json_obj_);
    EXPECT_EQ(p.opts->transport_mode_, servant.transport_mode_);
    EXPECT_EQ(p.opts->nbd_compression_, servant.nbd_compression_);
    EXPECT_EQ(p.opts->snapshot_, servant.snapshot_);
  }
}

// The two sides differ here by rule. For 4096 the job's field stays at 1048576, but the record
// keeps 4096 as given, and load() applies no such floor, so the servant reads with 4096.
TEST(Backup_Options, a_small_read_buffer_keeps_the_job_floor_but_reaches_the_servant)
{
  Parsed p = parse_options(R"({"read_buffer_size": 4096})");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.opts->read_buffer_size_, 1048576u);
  VMware_Backup_Options servant;
  servant.load(p.opts->json_obj_);
  EXPECT_EQ(servant.read_buffer_size_, 4096u);
}

// One document that must be refused, and the words that tell why.
struct Refused_Case
{
  const char *name;
  const char *document;
  const char *reason; // part of the logged line
};

class Backup_Options_Refused : public ::testing::TestWithParam<Refused_Case>
{
};

// The capture is set up before the parse, so the error logged during it can be found. Both the
// general message and the reason for this case must appear, so a document refused for some other
// cause does not pass.
TEST_P(Backup_Options_Refused, stops_the_parse_with_a_clear_error)
{
  Log_Capture log;
  Parsed p = parse_options(GetParam().document);
  EXPECT_FALSE(p.ok);
  EXPECT_TRUE(log.contains(LM_ERROR, "Invalid VMware backup options")) << log.dump();
  EXPECT_TRUE(log.contains(GetParam().reason)) << log.dump();
}

// The large numbers guard against narrowing before the range check. 4294967297 cut to 32 bits
// would be 1, a valid channel count, and 4294967296 would be 0. 99999999999999999999 does not fit
// even 64 unsigned bits, so it is refused as not whole, like 2.5. The cases at the end hold a
// value of the wrong JSON type: no text is converted to a number or flag, not even "4" or "false".
INSTANTIATE_TEST_SUITE_P(
  Cases, Backup_Options_Refused,
  ::testing::Values(
    Refused_Case{"zero_channels", R"({"channels": 0})", "\"channels\" holds 0, outside 1 to 2147483647"},
    Refused_Case{"negative_channels", R"({"channels": -3})", "\"channels\" holds -3"},
    Refused_Case{"channels_beyond_int", R"({"channels": 4294967297})", "\"channels\" holds 4294967297"},
    Refused_Case{"zero_parallel_vms_per_host", R"({"parallel_vms_per_host": 0})", "parallel_vms_per_host"},
    Refused_Case{"zero_parallel_disks", R"({"parallel_disks_per_vm": 0})", "parallel_disks_per_vm"},
    Refused_Case{"zero_sectors_per_chunk", R"({"sectors_per_chunk": 0})", "sectors_per_chunk"},
    Refused_Case{"sectors_per_chunk_beyond_32_bits", R"({"sectors_per_chunk": 4294967296})", "sectors_per_chunk"},
    Refused_Case{"zero_read_buffer", R"({"read_buffer_size": 0})", "read_buffer_size"},
    Refused_Case{"percent_above_100", R"({"storage_reserved_percent": 101})", "storage_reserved_percent"},
    Refused_Case{"negative_reserved_bytes", R"({"storage_reserved_bytes": -1})", "storage_reserved_bytes"},
    Refused_Case{"negative_shutdown_timeout", R"({"shutdown_timeout": -1})", "shutdown_timeout"},
    Refused_Case{"fraction", R"({"channels": 2.5})", "not a whole number"},
    Refused_Case{"beyond_64_bits", R"({"storage_reserved_bytes": 99999999999999999999})", "not a whole number"},
    Refused_Case{"number_as_text", R"({"channels": "4"})", "\"channels\" holds a string"},
    Refused_Case{"flag_as_text", R"({"enable_cbt": "false"})", "\"enable_cbt\" holds a string"},
    Refused_Case{"text_as_number", R"({"transport_mode": 1})", "\"transport_mode\" holds a number"},
    Refused_Case{"number_as_flag", R"({"channels": true})", "\"channels\" holds a boolean"}),
  [](const ::testing::TestParamInfo<Refused_Case> &info) { return std::string(info.param.name); });

// Here load() gets a record directly, without the parser, as a servant does. It reads a subset of
// the options and throws on a bad member, where the parser logs an error and returns false.
TEST(Backup_Options, load_reads_the_servant_options_and_refuses_mistyped_or_out_of_range_members)
{
  VMware_Backup_Options opts;
  opts.load(object_of(R"({"read_buffer_size": 65536, "allocated_blocks": false, "transport_mode": "nbd",
    "nbd_compression": "zlib", "snapshot": "s", "enable_cbt": false, "reset_cbt": true, "restart_vm": true,
    "parallel_disks_per_vm": 4, "storage_reserved_bytes": 100, "storage_reserved_percent": 5,
    "sectors_per_chunk": 64, "shutdown_timeout": 3, "rdm_disk": true, "channels": 9})"));
  // 65536 lies under the parser's 1 MiB floor and is still taken as it stands.
  EXPECT_EQ(opts.read_buffer_size_, 65536u);
  EXPECT_FALSE(opts.allocated_blocks_);
  EXPECT_EQ(opts.transport_mode_, "nbd");
  EXPECT_EQ(opts.parallel_disks_per_vm_, 4);
  EXPECT_EQ(opts.storage_reserved_bytes_, 100);
  EXPECT_EQ(opts.storage_reserved_percent_, 5u);
  EXPECT_EQ(opts.sectors_per_chunk_, 64u);
  EXPECT_EQ(opts.shutdown_timeout_, 3);
  EXPECT_EQ(opts.disk_type_, 1u);
  EXPECT_EQ(opts.channels_, 1) << "the servant does not read the job's channels";

  // Two members of the wrong type, then three out of range: zero disks at a time, 4294967296,
  // which is one more than 32 unsigned bits hold, and 18446744073709551615, the largest unsigned
  // 64-bit number.
  for (const char *bad : {R"({"parallel_disks_per_vm": "4"})", R"({"enable_cbt": 1})",
                          R"({"parallel_disks_per_vm": 0})", R"({"sectors_per_chunk": 4294967296})",
                          R"({"read_buffer_size": 18446744073709551615})"})
  {
    // The object is made inside the loop, so whatever a load() that throws has already set cannot
    // reach the next case.
    VMware_Backup_Options o;
    EXPECT_ANY_THROW(o.load(object_of(bad))) << bad;
  }
}

// Walks the life of the creator in the order its users must keep: make it, init it, create
// parsers, give each parser back to it, and destroy the creator last through the function the
// factory handed out.
TEST(Backup_Options_Creator, the_factory_makes_a_creator_whose_parsers_are_independent)
{
  // The factory fills this in with the function that destroys the creator, the usual contract of
  // an ACE service factory.
  ACE_Service_Object_Exterminator gobbler = nullptr;
  VMware_Backup_Options_Parser_Creator *creator = _make_VMware_Backup_Options_Parser_Creator(&gobbler);
  ASSERT_NE(creator, nullptr);
  ASSERT_NE(gobbler, nullptr);
  EXPECT_EQ(creator->init(0, nullptr), 0);
  YAJL_Handler *first = creator->create();
  YAJL_Handler *second = creator->create();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Both parsers are alive and both have parsed before either result is read. If they shared a
  // result, the 5 of the second would overwrite the 3 of the first.
  EXPECT_TRUE(first->parse(std::string(R"({"channels": 3})")));
  EXPECT_TRUE(second->parse(std::string(R"({"channels": 5})")));
  // The shared pointers are taken before the parsers are destroyed below, which keeps the results
  // alive for the checks.
  auto a = std::dynamic_pointer_cast<VMware_Backup_Options>(first->built_object());
  auto b = std::dynamic_pointer_cast<VMware_Backup_Options>(second->built_object());
  creator->destroy(first);
  creator->destroy(second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->channels_, 3) << "the result outlives its parser";
  EXPECT_EQ(b->channels_, 5);
  // After this call creator dangles and must not be used. A null pointer is accepted and does
  // nothing harmful.
  gobbler(creator);
  gobbler(nullptr);

  // A caller may pass no place for the destroying function. The creator is still made, and here it
  // is freed with a plain delete.
  VMware_Backup_Options_Parser_Creator *without_slot = _make_VMware_Backup_Options_Parser_Creator(nullptr);
  ASSERT_NE(without_slot, nullptr);
  delete without_slot;
}
