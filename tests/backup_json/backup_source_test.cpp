// The backup source document: top-level properties, entries with their
// disks, and malformed sources.

#include "vmware/job/backup_source.h"
#include "vmware/job/backup_source_parser.h"

#include "support/json_text.h"
#include "support/log_capture.h"

#include "json_spirit/json_spirit_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
  // The outcome of one parse. source is null when the parser built no backup source, so tests
  // assert ok before they read it.
  struct Parsed
  {
    bool ok = false;
    std::shared_ptr<VMware_Backup_Source> source;
  };

  // The parser is local to this call. Only the shared_ptr keeps the source alive afterwards.
  Parsed parse_source(const std::string &text)
  {
    Parsed parsed;
    VMware_Backup_Source_Parser parser;
    parsed.ok = parser.parse(text);
    parsed.source = std::dynamic_pointer_cast<VMware_Backup_Source>(parser.built_object());
    return parsed;
  }

  // Takes any JSON value, not just an object, so a source's record and an expected literal can be
  // compared and printed alike.
  std::string text_of(const json_spirit::Value &value)
  {
    std::string text;
    json_spirit::write(value, text);
    return text;
  }
}

// Entries and disks keep only some of their members. The "size" and "on" of the first entry and
// the "size" of the first disk are in the input but not in the expected text, while the disk's
// "prdm" flag stays. The second disk has no "prdm", and none is added for it.
TEST(Backup_Source, keeps_properties_entries_and_disks)
{
  Parsed p = parse_source(R"({"id": "res-1", "name": "Gold VMs", "pool_uuid": "p",
    "entries": [
      {"type": "VirtualMachine", "moid": "vm-1", "name": "web", "uuid": "u-1", "size": 10, "on": true,
       "disks": [{"uuid": "d-1", "prdm": true, "size": 3}, {"uuid": "d-2"}]},
      {"type": "Folder", "moid": "group-v3", "name": "prod"}]})");
  ASSERT_TRUE(p.ok);
  ASSERT_TRUE(p.source);
  EXPECT_EQ(p.source->id(), "res-1");
  EXPECT_EQ(p.source->name(), "Gold VMs");
  EXPECT_EQ(text_of(p.source->json_obj),
            text_of(json(R"({"id": "res-1", "name": "Gold VMs", "pool_uuid": "p",
    "entries": [
      {"type": "VirtualMachine", "moid": "vm-1", "name": "web", "uuid": "u-1",
       "disks": [{"uuid": "d-1", "prdm": true}, {"uuid": "d-2"}]},
      {"type": "Folder", "moid": "group-v3", "name": "prod"}]})")));
}

// The record gets an empty "entries" array even though the document has none, so a reader of
// json_obj can use the member without testing for it.
TEST(Backup_Source, a_source_without_entries_gives_an_empty_list)
{
  Parsed p = parse_source(R"({"id": "res-1"})");
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(p.source->entries().empty());
  EXPECT_EQ(p.source->json_obj.at("entries").type(), json_spirit::array_type);
}

// The inner "id" comes after the outer one, so a parser that matched keys at any depth would end
// with "other". The strings of the nested list must not surface as a top-level "list" either.
TEST(Backup_Source, nested_strings_never_replace_the_outer_id)
{
  Parsed p = parse_source(R"({"id": "res-1", "extra": {"id": "other", "list": ["x"]}, "entries": []})");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.source->id(), "res-1");
  EXPECT_EQ(p.source->json_obj.at("id").get_str(), "res-1");
  EXPECT_EQ(p.source->json_obj.count("list"), 0u);
}

// The element looks just like a valid entry. What makes it an entry is the name of the array
// around it, so under "others" it is skipped and the parse still succeeds.
TEST(Backup_Source, only_the_entries_array_holds_entries)
{
  Parsed p = parse_source(R"({"id": "r", "others": [{"type": "VirtualMachine", "uuid": "u"}]})");
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(p.source->entries().empty());
}

// One document of the wrong shape. The name ends up in the test's name.
struct Malformed_Case
{
  const char *name;
  const char *document;
};

class Backup_Source_Malformed : public ::testing::TestWithParam<Malformed_Case>
{
};

// Checks for the general error line only, so these cases do not pin the wording of the reason.
TEST_P(Backup_Source_Malformed, is_refused_with_a_clear_error)
{
  Log_Capture log;
  Parsed p = parse_source(GetParam().document);
  EXPECT_FALSE(p.ok);
  EXPECT_TRUE(log.contains(LM_ERROR, "Invalid VMware backup source")) << log.dump();
}

// The same two rules are tried at both levels: "entries" and "disks" must be arrays, and each of
// their elements must be an object. A null counts as a wrong type in either place, which differs
// from leaving "entries" out, as that is accepted.
INSTANTIATE_TEST_SUITE_P(
  Cases, Backup_Source_Malformed,
  ::testing::Values(Malformed_Case{"entry_as_text", R"({"entries": ["vm-1"]})"},
                    Malformed_Case{"entry_as_number", R"({"entries": [1]})"},
                    Malformed_Case{"entry_as_array", R"({"entries": [["vm-1"]]})"},
                    Malformed_Case{"disk_as_text", R"({"entries": [{"uuid": "u", "disks": ["d"]}]})"},
                    Malformed_Case{"disk_as_null", R"({"entries": [{"uuid": "u", "disks": [null]}]})"},
                    Malformed_Case{"entries_as_object", R"({"entries": {"type": "VirtualMachine"}})"},
                    Malformed_Case{"entries_as_text", R"({"entries": "vm-1"})"},
                    Malformed_Case{"entries_as_null", R"({"entries": null})"},
                    Malformed_Case{"disks_as_object", R"({"entries": [{"uuid": "u", "disks": {"uuid": "d"}}]})"},
                    Malformed_Case{"disks_as_flag", R"({"entries": [{"uuid": "u", "disks": true}]})"}),
  [](const ::testing::TestParamInfo<Malformed_Case> &info) { return std::string(info.param.name); });

// Covers a source filled by hand, not by the parser, where json_obj may hold anything.
TEST(Backup_Source, add_entry_and_entries_make_arrays_of_other_members)
{
  VMware_Backup_Source source;
  // With text in place of the array, entries() gives an empty list, and add_entry() then puts an
  // array there with the new entry as its first element, so the size is 1.
  source.json_obj["entries"] = "not an array";
  EXPECT_TRUE(source.entries().empty());
  source.add_entry("entries", json_spirit::Object{{"type", "Tag"}});
  ASSERT_EQ(source.entries().size(), 1u);
  source.add_property("name", "n");
  EXPECT_EQ(source.name(), "n");
}

// A parser goes back to the creator that made it, and the creator goes last, through the function
// the factory stored.
TEST(Backup_Source_Creator, the_factory_makes_parsers_and_its_destroyer_ignores_null)
{
  ACE_Service_Object_Exterminator gobbler = nullptr;
  VMware_Backup_Source_Parser_Creator *creator = _make_VMware_Backup_Source_Parser_Creator(&gobbler);
  ASSERT_NE(creator, nullptr);
  ASSERT_NE(gobbler, nullptr);
  YAJL_Handler *parser = creator->create();
  ASSERT_NE(parser, nullptr);
  EXPECT_TRUE(parser->parse(std::string(R"({"id": "r", "entries": []})")));
  // Shares ownership of the result before the parser is destroyed on the next line, so the id can
  // still be read after that.
  auto source = std::dynamic_pointer_cast<VMware_Backup_Source>(parser->built_object());
  creator->destroy(parser);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->id(), "r");
  gobbler(nullptr);
  gobbler(creator);
}
