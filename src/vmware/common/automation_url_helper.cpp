/*
 * Builds the paths, queries and bodies of the tagging requests and turns the JSON answers into
 * Category, Tag and Tag_Association records. The shared logic sits in V2_URL_Helper, which reaches
 * the differences between the two forms through the path table and the virtual append_action() and
 * answer_body(). Each parser first asks answer_body() for the part to read, so the rest of it
 * works on the same shape in both forms. V1_URL_Helper replaces those hooks and the request for a
 * category's tags. The helpers keep no state between calls apart from the table pointer, and
 * parsers report bad JSON by a log line and a false or empty result.
 */
#include "vmware/common/automation_url_helper.h"

#include "json_spirit/extract.h"
#include "json_spirit/filter.h"
#include "json_spirit/json_dump.h"
#include "zolm/check_macros.h"
#include "zolm/http_helpers.h"
#include "zolm/http_query_string_builder.h"

#include <ace/Log_Msg.h>

#include <exception>
#include <iterator>

// The order must follow the enum in URL_Helper, as entries are found by index alone; a missing
// entry would compile and leave a null pointer at the end. Entries ending in "id:" are prefixes to
// which the id is appended directly. Entries 4 and 5 are equal here because this form puts a
// category id, like a tag id, in the path.
const char *const V1_URLS[URL_Helper::URL_COUNT] = {
  "/rest/com/vmware/cis/session",
  "/rest/com/vmware/cis/tagging/category",
  "/rest/com/vmware/cis/tagging/category/id:",
  "/rest/com/vmware/cis/tagging/tag",
  "/rest/com/vmware/cis/tagging/tag/id:",
  "/rest/com/vmware/cis/tagging/tag/id:",
  "/rest/com/vmware/cis/tagging/tag-association",
  "/rest/com/vmware/cis/tagging/tag-association/id:",
};

// Entry 4 has no trailing slash, unlike entry 5, because the category id goes in the body in this
// form. It equals entry 3, and the HTTP method and action tell the two requests apart.
const char *const V2_URLS[URL_Helper::URL_COUNT] = {
  "/api/session",
  "/api/cis/tagging/category",
  "/api/cis/tagging/category/",
  "/api/cis/tagging/tag",
  "/api/cis/tagging/tag",
  "/api/cis/tagging/tag/",
  "/api/cis/tagging/tag-association",
  "/api/cis/tagging/tag-association/",
};

namespace
{
typedef HTTP_Query_String_Builder_T<std::back_insert_iterator<std::string>> Query_Builder;

const char *const ACTION_LIST_TAGS_FOR_CATEGORY = "list-tags-for-category";
const char *const ACTION_LIST_ATTACHED_OBJECTS = "list-attached-objects";
const char *const ACTION_LIST_ATTACHED_OBJECTS_ON_TAGS = "list-attached-objects-on-tags";
const char *const ACTION_LIST_ATTACHED_TAGS = "list-attached-tags";
const char *const ACTION_ATTACH_MULTIPLE_TAGS = "attach-multiple-tags-to-object";

// Ids end up as path segments: vCenter's own ("urn:vmomi:...:GLOBAL") pass
// unchanged, while a '/', '?', '#' or blank in an id from elsewhere cannot
// change what is asked for.
const unsigned long ID_ENCODING = HUT_FLAG_SLASH | HUT_FLAG_UPPERCASE | HUT_FLAG_KEEP_COLON;

// The tagging service answers a list with nothing in it as null as often as
// with an empty array.
bool is_null_list(const json_spirit::Value &answer)
{
  return answer.type() == json_spirit::null_type;
}

// Reads an array of id strings into records with only the id set; anything
// else empties the output.
template <typename Record>
bool parse_id_list(const json_spirit::Value &answer, std::vector<Record> &records, const char *what)
{
  // Counts as a successful empty list and leaves records as they were.
  if (is_null_list(answer))
    return true;
  bool ok = answer.type() == json_spirit::array_type;
  if (ok)
  {
    for (const json_spirit::Value &element : answer.get_array())
    {
      if (element.type() != json_spirit::str_type)
      {
        // One element of another type rejects the whole list: for ["a", 5] the record for "a" has
        // already been added and is removed again below.
        ok = false;
        break;
      }
      Record record;
      record.id = element.get_str();
      records.push_back(record);
    }
  }
  if (!ok)
  {
    // Drops everything in the vector, including what the caller had in it, so that a partly read
    // list is not taken for a complete one.
    records.clear();
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get %C list from JSON %C.\n"), what,
               JSON_Dump(answer, false).c_str()));
  }
  return ok;
}

void read_association(const json_spirit::Object &obj, std::vector<Tag_Association> &associations)
{
  Tag_Association association;
  // Throws when a member cannot be extracted, which the calling parsers catch. The record is
  // appended afterwards, so an incomplete one is not stored.
  json_spirit::extract_or_throw(obj)("id", association.id)("type", association.type);
  associations.push_back(association);
}
}

// Only the id is encoded; the table's prefix is copied as it stands. Id "urn:vmomi:x:GLOBAL" with
// URL_TAG gives "/api/cis/tagging/tag/urn:vmomi:x:GLOBAL" in the "/api" form.
std::string URL_Helper::url_with_id(int index, const std::string &id) const
{
  std::string path = urls_[index];
  http_encode_string_i(id.c_str(), ID_ENCODING, std::back_inserter(path));
  return path;
}

// ---- the "/api" form

V2_URL_Helper::V2_URL_Helper() : URL_Helper(V2_URLS) {}

void V2_URL_Helper::append_action(std::string &query, const char *action) const
{
  // The second argument tells the builder whether query already holds something, since the pair is
  // added to the end of the existing text.
  Query_Builder(std::back_inserter(query), !query.empty())("action", action, true, true, nullptr);
}

const json_spirit::Value *V2_URL_Helper::answer_body(const json_spirit::Value &answer, const char *) const
{
  // Not null in this form; the null checks in the parsers are there for the "/rest" override.
  return &answer;
}

std::string V2_URL_Helper::parse_session_id(const json_spirit::Value &answer) const
{
  const json_spirit::Value *body = answer_body(answer, "session id");
  if (body == nullptr)
    return std::string();
  // The empty string returned here makes create_session() fail, so a number or an object is not
  // mistaken for an id.
  if (body->type() != json_spirit::str_type)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get session id from JSON %C.\n"),
               JSON_Dump(*body, false).c_str()));
    return std::string();
  }
  return body->get_str();
}

bool V2_URL_Helper::parse_category_list(const json_spirit::Value &answer,
                                        std::vector<Category> &categories) const
{
  const json_spirit::Value *body = answer_body(answer, "category list");
  // A null body has already been logged by answer_body(), so it just ends the evaluation.
  return body != nullptr && parse_id_list(*body, categories, "category");
}

bool V2_URL_Helper::parse_category_info(const json_spirit::Value &answer, Category &category) const
{
  const json_spirit::Value *body = answer_body(answer, "category info");
  if (body == nullptr)
    return false;
  try
  {
    // get_obj() throws if the value is no object, so it belongs inside the try along with the
    // extraction; both failures end in the same log line.
    const json_spirit::Object &obj = body->get_obj();
    json_spirit::extract_or_throw(obj)("cardinality", category.cardinality)(
        "description", category.description)("name", category.name)("id", category.id);
    return true;
  }
  catch (const std::exception &)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get category info from JSON %C.\n"),
               JSON_Dump(*body, false).c_str()));
    return false;
  }
}

bool V2_URL_Helper::build_list_tag_req(const std::string &category_id, std::string &path,
                                       std::string &query, json_spirit::Value &body) const
{
  ZOLM_RETURN_VAL_IF_EMPTY(category_id, false);
  // The plain table path is used without an id; the category is named by {"category_id": ...} in
  // the body.
  path = urls_[URL_CATEGORY_TAGS];
  append_action(query, ACTION_LIST_TAGS_FOR_CATEGORY);
  json_spirit::Object obj;
  obj["category_id"] = category_id;
  body = obj;
  return true;
}

bool V2_URL_Helper::parse_tag_list(const json_spirit::Value &answer, std::vector<Tag> &tags) const
{
  const json_spirit::Value *body = answer_body(answer, "tag list");
  return body != nullptr && parse_id_list(*body, tags, "tag");
}

bool V2_URL_Helper::parse_tag_info(const json_spirit::Value &answer, Tag &tag)
{
  const json_spirit::Value *body = answer_body(answer, "tag info");
  if (body == nullptr)
    return false;
  try
  {
    const json_spirit::Object &obj = body->get_obj();
    json_spirit::extract_or_throw(obj)("category_id", tag.category_id)(
        "description", tag.description)("id", tag.id)("name", tag.name);
    return true;
  }
  catch (const std::exception &)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get tag info from JSON %C.\n"),
               JSON_Dump(*body, false).c_str()));
    return false;
  }
}

// Serves both forms without an override: url_with_id() reads the form's own table and
// append_action() is virtual, so the id prefix and the action key both come out right.
bool V2_URL_Helper::build_list_association_req(const std::string &tag_id, std::string &path,
                                               std::string &query) const
{
  ZOLM_RETURN_VAL_IF_EMPTY(tag_id, false);
  path = url_with_id(URL_TAG_OBJECTS, tag_id);
  append_action(query, ACTION_LIST_ATTACHED_OBJECTS);
  return true;
}

bool V2_URL_Helper::parse_tag_association(const json_spirit::Value &answer,
                                          std::vector<Tag_Association> &associations) const
{
  const json_spirit::Value *body = answer_body(answer, "tag associations info");
  if (body == nullptr)
    return false;
  if (is_null_list(*body))
    return true;
  try
  {
    // Appends as it goes. If a later element is malformed the result is false, but the
    // associations read before it stay in the vector, unlike in parse_id_list().
    for (const json_spirit::Value &element : body->get_array())
      read_association(element.get_obj(), associations);
    return true;
  }
  catch (const std::exception &)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get tag associations info from JSON %C.\n"),
               JSON_Dump(*body, false).c_str()));
    return false;
  }
}

bool V2_URL_Helper::build_list_tags_association_query(std::string &query) const
{
  append_action(query, ACTION_LIST_ATTACHED_OBJECTS_ON_TAGS);
  return true;
}

// Flattens a two-level answer: an array with one object per tag, each holding an "object_ids"
// array. If two tags both list "vm-42", two equal records result, and neither says which tag it
// came from.
bool V2_URL_Helper::parse_tags_association(const json_spirit::Value &answer,
                                           std::vector<Tag_Association> &associations) const
{
  using json_spirit::get_obj;
  const json_spirit::Value *body = answer_body(answer, "tags associations info");
  if (body == nullptr)
    return false;
  if (is_null_list(*body))
    return true;
  try
  {
    for (const json_spirit::Object &tag : body->get_array() | get_obj)
    {
      const json_spirit::Array *objects = json_spirit::object_get_array(tag, "object_ids");
      // A tag without an "object_ids" array is passed over and does not fail the whole answer.
      if (objects == nullptr)
        continue;
      for (const json_spirit::Object &object : *objects | get_obj)
        read_association(object, associations);
    }
    return true;
  }
  catch (const std::exception &)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get tags associations info from JSON %C.\n"),
               JSON_Dump(*body, false).c_str()));
    return false;
  }
}

bool V2_URL_Helper::build_get_tags_query(std::string &query) const
{
  append_action(query, ACTION_LIST_ATTACHED_TAGS);
  return true;
}

bool V2_URL_Helper::build_add_tags_query(std::string &query) const
{
  append_action(query, ACTION_ATTACH_MULTIPLE_TAGS);
  return true;
}

// ---- the "/rest" form

V1_URL_Helper::V1_URL_Helper() : V2_URL_Helper(V1_URLS) {}

const json_spirit::Value *V1_URL_Helper::get_value(const json_spirit::Value &value)
{
  // Tested first because get_obj() throws on other types, and add_tags() calls this outside a try
  // block.
  if (value.type() != json_spirit::obj_type)
    return nullptr;
  return json_spirit::object_get_value(value.get_obj(), "value");
}

void V1_URL_Helper::append_action(std::string &query, const char *action) const
{
  Query_Builder(std::back_inserter(query), !query.empty())("~action", action, true, true, nullptr);
}

const json_spirit::Value *V1_URL_Helper::answer_body(const json_spirit::Value &answer, const char *what) const
{
  // A missing "value" is an error, but {"value": null} is not: it yields a pointer to a null
  // Value, which the list parsers accept as an empty list.
  const json_spirit::Value *value = get_value(answer);
  if (value == nullptr)
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get %C from JSON %C.\n"), what, JSON_Dump(answer, false).c_str()));
  return value;
}

// Here the category id goes in the path, giving "/rest/com/vmware/cis/tagging/tag/id:" plus the
// encoded id, where the base version puts it in the body.
bool V1_URL_Helper::build_list_tag_req(const std::string &category_id, std::string &path,
                                       std::string &query, json_spirit::Value &body) const
{
  ZOLM_RETURN_VAL_IF_EMPTY(category_id, false);
  path = url_with_id(URL_CATEGORY_TAGS, category_id);
  append_action(query, ACTION_LIST_TAGS_FOR_CATEGORY);
  // Nothing is left to say in the body, so it is an empty object, {}, and also replaces whatever
  // the caller's value held.
  body = json_spirit::Object();
  return true;
}
