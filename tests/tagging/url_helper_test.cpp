// The request builders and answer readers of both tagging path forms.

#include "vmware/common/automation_url_helper.h"

#include "support/json_text.h"
#include "support/log_capture.h"

#include "json_spirit/json_spirit_reader.h"

#include <gtest/gtest.h>

namespace
{
// Flattens the parsed tags to their ids, so one comparison checks both the content and the order
// of a whole list.
std::vector<std::string> ids_of(const std::vector<Tag> &tags)
{
  std::vector<std::string> ids;
  for (const Tag &tag : tags)
    ids.push_back(tag.id);
  return ids;
}
}

// The two forms differ in the path prefix and in how an id is attached: v1 writes it after "id:",
// v2 makes it a plain path segment. Escaping covers the characters that would end a segment or
// start a query or fragment, so "/" becomes %2F, "?" %3F, "=" %3D and "#" %23, while ":" and "."
// stay readable.
TEST(Url_Helper, PathTablesOfBothForms)
{
  V1_URL_Helper v1;
  V2_URL_Helper v2;
  // The fixed paths are C strings, so they need the STREQ form; EXPECT_EQ would compare the
  // pointers.
  EXPECT_STREQ("/rest/com/vmware/cis/session", v1.url(URL_Helper::URL_SESSION));
  EXPECT_STREQ("/api/session", v2.url(URL_Helper::URL_SESSION));
  EXPECT_EQ("/rest/com/vmware/cis/tagging/category/id:urn:vmomi:Cat:1:GLOBAL",
            v1.url_with_id(URL_Helper::URL_CATEGORY, "urn:vmomi:Cat:1:GLOBAL"));
  EXPECT_EQ("/api/cis/tagging/tag/urn:vmomi:Tag:2:GLOBAL",
            v2.url_with_id(URL_Helper::URL_TAG, "urn:vmomi:Tag:2:GLOBAL"));
  // An id cannot reach another path or add a query.
  EXPECT_EQ("/api/cis/tagging/tag/..%2F..%2Fsession%3Fx%3D1%23",
            v2.url_with_id(URL_Helper::URL_TAG, "../../session?x=1#"));
}

// A v2 answer is the bare JSON string, while a v1 answer wraps it in an object under "value".
// Either helper given the other's shape returns an empty string and logs an error, so callers have
// to treat "" as a failed login.
TEST(Url_Helper, SessionIdOfEachForm)
{
  Log_Capture log;
  V1_URL_Helper v1;
  V2_URL_Helper v2;
  EXPECT_EQ("abc", v2.parse_session_id(json("\"abc\"")));
  EXPECT_EQ("abc", v1.parse_session_id(json("{\"value\": \"abc\"}")));
  EXPECT_FALSE(log.contains("Failed to get session id"));

  EXPECT_EQ("", v2.parse_session_id(json("{\"value\": \"abc\"}")));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get session id from JSON {\"value\":\"abc\"}.")) << log.dump();
  log.clear();
  EXPECT_EQ("", v1.parse_session_id(json("\"abc\"")));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get session id from JSON \"abc\".")) << log.dump();
  log.clear();
  // Here the message quotes 5 and not the whole object: v1 unwraps "value" first and then finds
  // that it is no string. When the key itself cannot be found, as in the check before, the answer
  // is quoted as it came.
  EXPECT_EQ("", v1.parse_session_id(json("{\"value\": 5}")));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get session id from JSON 5.")) << log.dump();
}

// Asking for the tags of a category puts the id in different places: v1 carries it in the path and
// sends an empty object, v2 keeps the path plain and sends the id in the body.
TEST(Url_Helper, ListTagRequestOfEachForm)
{
  V1_URL_Helper v1;
  V2_URL_Helper v2;
  std::string path, query;
  json_spirit::Value body;
  ASSERT_TRUE(v1.build_list_tag_req("urn:c:1", path, query, body));
  EXPECT_EQ("/rest/com/vmware/cis/tagging/tag/id:urn:c:1", path);
  EXPECT_EQ("~action=list-tags-for-category", query);
  EXPECT_EQ(json("{}"), body);

  // Query builders append to their argument, so the v1 result has to go before the v2 builder
  // runs. The body is passed on uncleared and must still end up with exactly the one v2 key.
  path.clear();
  query.clear();
  ASSERT_TRUE(v2.build_list_tag_req("urn:c:1", path, query, body));
  EXPECT_EQ("/api/cis/tagging/tag", path);
  EXPECT_EQ("action=list-tags-for-category", query);
  EXPECT_EQ(json("{\"category_id\": \"urn:c:1\"}"), body);

  Log_Capture log;
  // An empty id is refused with false and an emergency log entry instead of producing a request
  // that names nothing.
  EXPECT_FALSE(v2.build_list_tag_req("", path, query, body));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "category_id is empty")) << log.dump();
  EXPECT_FALSE(v1.build_list_association_req("", path, query));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "tag_id is empty")) << log.dump();
}

TEST(Url_Helper, ActionQueriesAppendToWhatIsThere)
{
  V1_URL_Helper v1;
  V2_URL_Helper v2;
  // Each row pairs a helper with a pointer to a base class member, so the same builder can be run
  // on both forms and only the "~" before "action" should differ.
  struct Case
  {
    URL_Helper *helper;
    bool (URL_Helper::*build)(std::string &) const;
    const char *expected;
  };
  const Case cases[] = {
    {&v1, &URL_Helper::build_list_tags_association_query, "x=1&~action=list-attached-objects-on-tags"},
    {&v2, &URL_Helper::build_list_tags_association_query, "x=1&action=list-attached-objects-on-tags"},
    {&v1, &URL_Helper::build_get_tags_query, "x=1&~action=list-attached-tags"},
    {&v2, &URL_Helper::build_get_tags_query, "x=1&action=list-attached-tags"},
    {&v1, &URL_Helper::build_add_tags_query, "x=1&~action=attach-multiple-tags-to-object"},
    {&v2, &URL_Helper::build_add_tags_query, "x=1&action=attach-multiple-tags-to-object"},
  };
  for (const Case &c : cases)
  {
    // A query that already has content gets "&" before the new part: "x=1" becomes
    // "x=1&action=...". The empty query used after the loop gets no leading "&".
    std::string query = "x=1";
    EXPECT_TRUE((c.helper->*c.build)(query));
    EXPECT_EQ(c.expected, query);
  }
  std::string path, query;
  ASSERT_TRUE(v1.build_list_association_req("urn:t:1", path, query));
  EXPECT_EQ("/rest/com/vmware/cis/tagging/tag-association/id:urn:t:1", path);
  EXPECT_EQ("~action=list-attached-objects", query);
}

TEST(Url_Helper, IdListsAreArraysOfStrings)
{
  Log_Capture log;
  V1_URL_Helper v1;
  V2_URL_Helper v2;
  // One tag is in the vector beforehand to show that parsing appends: after "a" and "b" arrive the
  // ids are before, a, b.
  std::vector<Tag> tags(1);
  tags[0].id = "before";
  ASSERT_TRUE(v2.parse_tag_list(json("[\"a\", \"b\"]"), tags));
  EXPECT_EQ((std::vector<std::string>{"before", "a", "b"}), ids_of(tags));
  // The list answer holds ids only, so the other fields stay empty until the details of the tag
  // are read.
  EXPECT_EQ("", tags[1].name);

  // A number among the ids empties the whole output.
  EXPECT_FALSE(v2.parse_tag_list(json("[\"c\", 7]"), tags));
  // Not only "c" but also the three tags from before the call are gone. A caller that collects
  // several answers in one vector loses all of them on a malformed one.
  EXPECT_TRUE(tags.empty());
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get tag list from JSON [\"c\",7].")) << log.dump();

  std::vector<Category> categories;
  EXPECT_FALSE(v2.parse_category_list(json("{}"), categories));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get category list from JSON {}.")) << log.dump();

  ASSERT_TRUE(v1.parse_category_list(json("{\"value\": [\"x\"]}"), categories));
  ASSERT_EQ(1u, categories.size());
  EXPECT_EQ("x", categories[0].id);
  ASSERT_TRUE(v1.parse_tag_list(json("{\"value\": []}"), tags));
  EXPECT_TRUE(tags.empty());

  // The "/rest" form without "value": false, and the output is kept.
  log.clear();
  // With the wrapper key missing the list itself is never reached, so the earlier "x" survives.
  // This differs from a bad element inside the list, which clears the output.
  EXPECT_FALSE(v1.parse_category_list(json("{\"values\": [\"y\"]}"), categories));
  EXPECT_EQ(1u, categories.size());
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get category list from JSON {\"values\":[\"y\"]}.")) << log.dump();
}

// The tagging service sends an empty list as null as well as []: both are
// nothing, in either form, never a failure.
TEST(Url_Helper, NullListsAreEmpty)
{
  Log_Capture log;
  V1_URL_Helper v1;
  V2_URL_Helper v2;
  struct Case
  {
    const URL_Helper &helper;
    const char *answer;
  };
  // Both spellings of nothing are tried in the shape each helper expects: bare for v2, under
  // "value" for v1.
  for (const Case &c : {Case{v2, "null"}, Case{v2, "[]"}, Case{v1, "{\"value\": null}"}, Case{v1, "{\"value\": []}"}})
  {
    SCOPED_TRACE(c.answer);
    std::vector<Category> categories;
    std::vector<Tag> tags;
    std::vector<Tag_Association> objects;
    EXPECT_TRUE(c.helper.parse_category_list(json(c.answer), categories));
    EXPECT_TRUE(c.helper.parse_tag_list(json(c.answer), tags));
    EXPECT_TRUE(c.helper.parse_tag_association(json(c.answer), objects));
    // The same vector serves both association parsers, since neither may add anything for these
    // answers.
    EXPECT_TRUE(c.helper.parse_tags_association(json(c.answer), objects));
    EXPECT_TRUE(categories.empty());
    EXPECT_TRUE(tags.empty());
    EXPECT_TRUE(objects.empty());
  }
  EXPECT_FALSE(log.contains(LM_ERROR, "Failed")) << log.dump();
}

// Parsing details assigns fields one after another and stops at the first key that is missing or
// has the wrong type. A false return can therefore leave the output partly overwritten, and
// callers should not use it. Extra keys such as "used_by" do no harm.
TEST(Url_Helper, DetailsNeedEveryKey)
{
  Log_Capture log;
  V1_URL_Helper v1;
  V2_URL_Helper v2;
  Category category;
  ASSERT_TRUE(v2.parse_category_info(
      json("{\"id\":\"c\",\"name\":\"n\",\"description\":\"d\",\"cardinality\":\"SINGLE\",\"used_by\":[]}"), category));
  EXPECT_EQ("c", category.id);
  EXPECT_EQ("n", category.name);
  EXPECT_EQ("d", category.description);
  EXPECT_EQ("SINGLE", category.cardinality);

  Tag tag;
  tag.name = "old name";
  EXPECT_FALSE(v1.parse_tag_info(json("{\"value\": {\"category_id\":\"c\",\"id\":\"t\",\"name\":\"n\"}}"), tag));
  // The answer lacks "description". The category id had been stored before that was noticed, so it
  // is already the new one.
  EXPECT_EQ("c", tag.category_id);
  EXPECT_EQ("old name", tag.name); // read after the missing key: left alone
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get tag info from JSON")) << log.dump();

  log.clear();
  EXPECT_FALSE(v2.parse_category_info(json("[1]"), category));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get category info from JSON [1].")) << log.dump();
  // A description that is a number counts as a failure just like an absent one; it is not
  // converted to text.
  EXPECT_FALSE(v2.parse_tag_info(
      json("{\"category_id\":\"c\",\"description\":5,\"id\":\"t\",\"name\":\"n\"}"), tag));
}

// Object lists are stricter than the flattened form tested below: an element that is no object, or
// one without "type", fails the call. Unlike the id lists, a failure does not clear what was
// already appended.
TEST(Url_Helper, ObjectsOfOneTag)
{
  Log_Capture log;
  V2_URL_Helper v2;
  std::vector<Tag_Association> objects;
  ASSERT_TRUE(v2.parse_tag_association(
      json("[{\"id\":\"vm-1\",\"type\":\"VirtualMachine\"},{\"id\":\"host-2\",\"type\":\"HostSystem\"}]"), objects));
  ASSERT_EQ(2u, objects.size());
  EXPECT_EQ("host-2", objects[1].id);
  EXPECT_EQ("HostSystem", objects[1].type);

  objects.clear();
  EXPECT_FALSE(v2.parse_tag_association(json("[{\"id\":\"vm-1\",\"type\":\"VirtualMachine\"}, \"vm-2\"]"), objects));
  EXPECT_EQ(1u, objects.size()); // appended before the fault: kept
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get tag associations info from JSON")) << log.dump();
  EXPECT_FALSE(v2.parse_tag_association(json("[{\"id\":\"vm-3\"}]"), objects));
}

// Answers for several tags lose the link between tag and object: the objects of all entries land
// in one vector, in answer order. Pieces of the wrong kind are passed over without an error: the
// number 3, the entry without "object_ids", the bare string and the "object_ids" that is no array.
TEST(Url_Helper, ObjectsOfSeveralTagsAreFlattened)
{
  Log_Capture log;
  V1_URL_Helper v1;
  std::vector<Tag_Association> objects;
  ASSERT_TRUE(v1.parse_tags_association(json(R"({"value": [
      {"tag_id": "t1", "object_ids": [{"id": "vm-1", "type": "VirtualMachine"}, 3,
                                      {"id": "vm-2", "type": "VirtualMachine"}]},
      {"tag_id": "t2"},
      "skipped",
      {"tag_id": "t3", "object_ids": "not an array"},
      {"tag_id": "t4", "object_ids": [{"id": "vm-1", "type": "VirtualMachine"}]}]})"),
                                        objects));
  // Two objects come from t1 and one from t4. The second "vm-1" stays, because duplicates are not
  // merged.
  ASSERT_EQ(3u, objects.size());
  EXPECT_EQ("vm-1", objects[0].id);
  EXPECT_EQ("vm-2", objects[1].id);
  EXPECT_EQ("vm-1", objects[2].id);
  EXPECT_FALSE(log.contains(LM_ERROR, "Failed"));

  // Leniency ends inside an object: once an element of "object_ids" is an object, a missing "type"
  // fails the whole call.
  EXPECT_FALSE(v1.parse_tags_association(json(R"({"value": [{"object_ids": [{"id": "vm-9"}]}]})"), objects));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to get tags associations info from JSON")) << log.dump();
  EXPECT_FALSE(v1.parse_tags_association(json("[]"), objects));
}
