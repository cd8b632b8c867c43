// The restore options and source documents: what the parser applies and
// records, range checks, mistyped options, the servant's reading, and the
// source kept whole with its id and name.

#include "vmware/job/restore_options.h"
#include "vmware/job/restore_options_parser.h"
#include "vmware/job/restore_source.h"

#include "support/generated_json.h"
#include "support/json_text.h"

#include "json_spirit/json_spirit_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{
  // `opts` points into the object that `built` owns, so it is valid only while a `Parsed` holding
  // that `built` is alive. It is null when no object was built or when the object has another
  // type, so tests assert on `ok` or `opts` before following it.
  struct Parsed
  {
    bool ok = false;
    std::shared_ptr<Job_Def_Object> built; // keeps the object alive
    VMware_Restore_Options *opts = nullptr;
  };

  // The parser is local and is gone on return, so the shared pointer carries the built object out
  // to the caller. The object is fetched even after a failed parse, which leaves `ok` as the only
  // sign of success.
  Parsed parse_options(const std::string &text)
  {
    Parsed parsed;
    VMware_Restore_Options_Parser parser;
    parsed.ok = parser.parse(text);
    parsed.built = parser.built_object();
    parsed.opts = dynamic_cast<VMware_Restore_Options *>(parsed.built.get());
    return parsed;
  }
}

TEST(Restore_Options, a_new_object_holds_the_defaults)
{
  VMware_Restore_Options opts;
  EXPECT_EQ(opts.channels_, 1);
  // Zero stands for "no limit given", not for "no machines": `per_host_limit()` then falls back to
  // the channel count.
  EXPECT_EQ(opts.parallel_vms_per_host_, 0);
  EXPECT_EQ(opts.write_buffer_size_, 1048576u);
  EXPECT_TRUE(opts.retain_vm_version_);
  EXPECT_TRUE(opts.restore_nics_);
  EXPECT_TRUE(opts.reserve_mac_);
  EXPECT_FALSE(opts.start_vm_ || opts.original_restore_ || opts.overwrite_vm_ || opts.retain_uuid_ ||
               opts.retain_instance_uuid_ || opts.restore_cdroms_ || opts.convert_template_ || opts.restore_tags_ ||
               opts.restore_custom_fields_ || opts.restore_dataset_ || opts.use_nfs4_);
  EXPECT_TRUE(opts.duplicate_vm_.empty());
  EXPECT_TRUE(opts.json_obj_.empty());
}

// The flags and the numbers with a tested default get a different value here, so an option the
// parser forgets to apply shows up as a failed check. That is why three flags are set to false
// while the others are set to true.
TEST(Restore_Options, every_option_is_applied_and_recorded)
{
  Parsed const p = parse_options(
    "{\"channels\": 3, \"parallel_vms_per_host\": 2, \"transport_log_level\": 4, \"nfc_log_level\": 1,"
    " \"write_buffer_size\": 4194304, \"vddk\": \"7.0\", \"transport_mode\": \"hotadd:nbd\","
    " \"nbd_compression\": \"zlib\", \"duplicate_vm\": \"timestamp\", \"start_vm\": true,"
    " \"original_restore\": true, \"overwrite_vm\": true, \"retain_uuid\": true, \"retain_instance_uuid\": true,"
    " \"retain_vm_version\": false, \"restore_nics\": false, \"reserve_mac\": false, \"restore_cdroms\": true,"
    " \"convert_template\": true, \"restore_tags\": true, \"restore_dataset\": true, \"use_nfs4\": true,"
    " \"restore_custom_fields\": true}");
  ASSERT_TRUE(p.ok);
  ASSERT_NE(p.opts, nullptr);
  const VMware_Restore_Options &o = *p.opts;
  EXPECT_EQ(o.channels_, 3);
  EXPECT_EQ(o.parallel_vms_per_host_, 2);
  // The limit of 2 wins over the 3 channels, since an explicit per-host value is not replaced by
  // the channel count.
  EXPECT_EQ(o.per_host_limit(), 2);
  EXPECT_EQ(o.transport_log_level_, 4);
  EXPECT_EQ(o.nfc_log_level_, 1);
  EXPECT_EQ(o.write_buffer_size_, 4194304u);
  EXPECT_EQ(o.vddk_, "7.0");
  EXPECT_EQ(o.transport_mode_, "hotadd:nbd");
  EXPECT_EQ(o.nbd_compression_, "zlib");
  EXPECT_EQ(o.duplicate_vm_, "timestamp");
  EXPECT_TRUE(o.start_vm_ && o.original_restore_ && o.overwrite_vm_ && o.retain_uuid_ && o.retain_instance_uuid_ &&
              o.restore_cdroms_ && o.convert_template_ && o.restore_tags_ && o.restore_dataset_ && o.use_nfs4_ &&
              o.restore_custom_fields_);
  EXPECT_FALSE(o.retain_vm_version_ || o.restore_nics_ || o.reserve_mac_);
  // One record for each of the 23 keys in the text above; a key added there must raise this number
  // too.
  EXPECT_EQ(o.json_obj_.size(), 23u);
  // Round trip: the JSON generated from the object, read back, must equal the recorded members.
  EXPECT_EQ(json(generated(o)).get_obj(), o.json_obj_);
}

TEST(Restore_Options, a_small_write_buffer_is_kept_for_the_servant_only_and_unknown_values_are_recorded)
{
  Parsed const p = parse_options("{\"write_buffer_size\": 65536, \"note\": \"x\", \"level\": 5, \"flag\": false,"
                                 " \"duplicate_vm\": \"\", \"nested\": {\"deep\": \"y\"}}");
  ASSERT_TRUE(p.ok);
  // 65536 is accepted but is below the 1048576 default, so the member keeps the default while the
  // record on the next line keeps the requested 65536.
  EXPECT_EQ(p.opts->write_buffer_size_, 1048576u);
  EXPECT_EQ(p.opts->json_obj_.at("write_buffer_size").get_int64(), 65536);
  EXPECT_EQ(p.opts->json_obj_.at("note").get_str(), "x");
  EXPECT_EQ(p.opts->json_obj_.at("level").get_int64(), 5);
  EXPECT_FALSE(p.opts->json_obj_.at("flag").get_bool());
  // A scalar inside a nested object is recorded flat under its own key, without the name "nested".
  EXPECT_EQ(p.opts->json_obj_.at("deep").get_str(), "y");
  // An empty string counts as not given: it leaves no record, unlike the unknown keys above.
  EXPECT_EQ(p.opts->json_obj_.count("duplicate_vm"), 0u);
  EXPECT_TRUE(p.opts->duplicate_vm_.empty());
}

TEST(Restore_Options, without_a_per_host_limit_the_run_takes_its_channels)
{
  Parsed const p = parse_options("{\"channels\": 4}");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.opts->parallel_vms_per_host_, 0);
  EXPECT_EQ(p.opts->per_host_limit(), 4);
}

class Restore_Options_Refused : public ::testing::TestWithParam<const char *>
{
};

TEST_P(Restore_Options_Refused, stops_the_parse)
{
  EXPECT_FALSE(parse_options(GetParam()).ok) << GetParam();
}

// The cases cover values out of range, wrong types and broken text. 2147483648 is one more than a
// signed 32-bit integer holds, and the twenty nines exceed 64 bits. A per-host limit of 0 is
// refused when written out, although it is the default when left out. The last case lacks its
// closing brace.
INSTANTIATE_TEST_SUITE_P(
  Cases, Restore_Options_Refused,
  ::testing::Values("{\"channels\": 0}", "{\"channels\": -2}", "{\"channels\": 2147483648}",
                    "{\"parallel_vms_per_host\": 0}", "{\"transport_log_level\": -1}", "{\"write_buffer_size\": 100}",
                    "{\"write_buffer_size\": 99999999999999999999}", "{\"channels\": 1.5}", "{\"channels\": \"2\"}",
                    "{\"start_vm\": \"yes\"}", "{\"start_vm\": 1}", "{\"duplicate_vm\": true}",
                    "{\"transport_mode\": 3}", "{\"channels\": true}", "{\"channels\": 2"));

TEST(Restore_Options, the_servant_reads_its_subset_and_refuses_mistyped_members)
{
  VMware_Restore_Options opts;
  opts.load(json("{\"write_buffer_size\": 65536, \"transport_mode\": \"nbd\", \"start_vm\": true,"
                 " \"convert_template\": true, \"restore_tags\": true, \"restore_dataset\": true,"
                 " \"restore_custom_fields\": true, \"channels\": 9}").get_obj());
  // Unlike the parser, `load()` applies the small buffer size itself.
  EXPECT_EQ(opts.write_buffer_size_, 65536u);
  EXPECT_EQ(opts.transport_mode_, "nbd");
  EXPECT_TRUE(opts.start_vm_ && opts.convert_template_ && opts.restore_tags_ && opts.restore_dataset_ &&
              opts.restore_custom_fields_);
  // The 9 in the input is ignored because `channels` is outside the subset that `load()` reads.
  EXPECT_EQ(opts.channels_, 1);
  for (const char *bad : {"{\"start_vm\": 1}", "{\"write_buffer_size\": \"1\"}", "{\"write_buffer_size\": 0}",
                          "{\"transport_mode\": false}"})
  {
    // A fresh object for each case keeps members set by one failed load from affecting the next.
    // The zero buffer size has the right type, so it shows that the value is checked as well.
    VMware_Restore_Options other;
    EXPECT_THROW(other.load(json(bad).get_obj()), std::exception) << bad;
  }
}

TEST(Restore_Source, keeps_the_whole_document_and_takes_only_the_outer_id_and_name)
{
  Job_Source_Parser<VMware_Restore_Source> parser;
  std::string const text =
    "{\"id\": \"res-1\", \"name\": \"vm a\", \"pool_uuid\": \"p1\", \"entries\": [{\"id\": \"inner\","
    " \"catalog_uuid\": \"set-1\", \"disks\": [{\"uuid\": \"u\", \"rdm\": false}]}]}";
  ASSERT_TRUE(parser.parse(text));
  Job_Source_Parser<VMware_Restore_Source>::pointer source = parser.result();
  ASSERT_NE(source.get(), nullptr);
  // The entry's "inner" id comes later in the text, so a parser that took ids at any depth would
  // end with that one.
  EXPECT_EQ(source->id(), "res-1");
  EXPECT_EQ(source->name(), "vm a");
  EXPECT_EQ(*source->value(), json(text));
  EXPECT_EQ(json(generated(*source)), json(text));

  Job_Source_Parser<VMware_Restore_Source> numeric;
  // A numeric id does not stop the parse; it is just not taken as the id, which stays empty.
  ASSERT_TRUE(numeric.parse("{\"id\": 7, \"entries\": []}"));
  EXPECT_TRUE(numeric.result()->id().empty());
}

TEST(Restore_Parser_Creators, factories_store_their_destroyers_and_make_independent_parsers)
{
  // Starts as null so that the check below proves the factory filled the slot.
  ACE_Service_Object_Exterminator gobble = nullptr;
  VMware_Restore_Options_Parser_Creator *options = _make_VMware_Restore_Options_Parser_Creator(&gobble);
  ASSERT_NE(options, nullptr);
  ASSERT_NE(gobble, nullptr);
  YAJL_Handler *a = options->create();
  YAJL_Handler *b = options->create();
  EXPECT_NE(a, b);
  // Parsers go back to their creator before the creator itself is destroyed, because `destroy()`
  // is called on it.
  options->destroy(a);
  options->destroy(b);
  gobble(options);
  // The destroyer must accept null and do nothing harmful.
  gobble(nullptr);

  ACE_Service_Object_Exterminator gobble_source = nullptr;
  VMware_Restore_Source_Parser_Creator *source = _make_VMware_Restore_Source_Parser_Creator(&gobble_source);
  ASSERT_NE(source, nullptr);
  VMware_Restore_Source_Parser_Creator *unslotted = _make_VMware_Restore_Source_Parser_Creator(nullptr);
  EXPECT_NE(unslotted, nullptr) << "a null slot still gives the object";
  // With a null slot the factory hands back no destroyer, so the one stored by the first call is
  // used for this second object of the same type.
  gobble_source(unslotted);
  YAJL_Handler *parser = source->create();
  ASSERT_NE(parser, nullptr);
  EXPECT_TRUE(parser->parse("{\"entries\": []}"));
  source->destroy(parser);
  gobble_source(source);
}
