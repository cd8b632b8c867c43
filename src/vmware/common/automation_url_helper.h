#ifndef VMWARE_COMMON_AUTOMATION_URL_HELPER_H
#define VMWARE_COMMON_AUTOMATION_URL_HELPER_H

// The two path forms of the vSphere Automation tagging API: "/rest" (vCenter
// before 7.0 U2: answers wrapped in {"value": ...}, ids as "id:<id>", the
// action key "~action") and "/api" (plain answers, ids as path segments, the
// action key "action"). Each builds the requests and reads the answers that
// differ between the forms.

#include "vmware/common/defs.h"

#include "json_spirit/json_spirit_value.h"

#include <string>
#include <vector>

class URL_Helper
{
public:
  // Indexes of the path table.
  enum
  {
    URL_SESSION = 0,       // POST create, DELETE remove
    URL_CATEGORY_LIST = 1, // GET
    URL_CATEGORY = 2,      // GET, the category id appended
    URL_TAG_LIST = 3,      // GET
    URL_CATEGORY_TAGS = 4, // POST list-tags-for-category
    URL_TAG = 5,           // GET, the tag id appended
    URL_ASSOCIATION = 6,   // POST association actions
    URL_TAG_OBJECTS = 7,   // POST list-attached-objects, the tag id appended
    URL_COUNT = 8
  };

  explicit URL_Helper(const char *const *urls) : urls_(urls) {}
  virtual ~URL_Helper() {}

  const char *url(int index) const { return urls_[index]; }
  // The path of one object: the table's path and the id as one path segment
  // (every byte that could end the segment or start a query encoded).
  std::string url_with_id(int index, const std::string &id) const;

  // The session id of a session-creation answer; "" (after a log line) when
  // the answer holds none.
  virtual std::string parse_session_id(const json_spirit::Value &answer) const = 0;
  virtual bool parse_category_list(const json_spirit::Value &answer,
                                   std::vector<Category> &categories) const = 0;
  virtual bool parse_category_info(const json_spirit::Value &answer, Category &category) const = 0;
  // Path, query (appended to) and body of the request for a category's tags.
  virtual bool build_list_tag_req(const std::string &category_id, std::string &path,
                                  std::string &query, json_spirit::Value &body) const = 0;
  virtual bool parse_tag_list(const json_spirit::Value &answer, std::vector<Tag> &tags) const = 0;
  virtual bool parse_tag_info(const json_spirit::Value &answer, Tag &tag) = 0;
  // Path and query (appended to) of the request for one tag's objects.
  virtual bool build_list_association_req(const std::string &tag_id, std::string &path,
                                          std::string &query) const = 0;
  virtual bool parse_tag_association(const json_spirit::Value &answer,
                                     std::vector<Tag_Association> &associations) const = 0;
  // The queries of the association actions, appended to query.
  virtual bool build_list_tags_association_query(std::string &query) const = 0;
  virtual bool parse_tags_association(const json_spirit::Value &answer,
                                      std::vector<Tag_Association> &associations) const = 0;
  virtual bool build_get_tags_query(std::string &query) const = 0;
  virtual bool build_add_tags_query(std::string &query) const = 0;

protected:
  const char *const *urls_;
};

// The "/api" form.
class V2_URL_Helper : public URL_Helper
{
public:
  V2_URL_Helper();

  std::string parse_session_id(const json_spirit::Value &answer) const override;
  bool parse_category_list(const json_spirit::Value &answer,
                           std::vector<Category> &categories) const override;
  bool parse_category_info(const json_spirit::Value &answer, Category &category) const override;
  bool build_list_tag_req(const std::string &category_id, std::string &path, std::string &query,
                          json_spirit::Value &body) const override;
  bool parse_tag_list(const json_spirit::Value &answer, std::vector<Tag> &tags) const override;
  bool parse_tag_info(const json_spirit::Value &answer, Tag &tag) override;
  bool build_list_association_req(const std::string &tag_id, std::string &path,
                                  std::string &query) const override;
  bool parse_tag_association(const json_spirit::Value &answer,
                             std::vector<Tag_Association> &associations) const override;
  bool build_list_tags_association_query(std::string &query) const override;
  bool parse_tags_association(const json_spirit::Value &answer,
                              std::vector<Tag_Association> &associations) const override;
  bool build_get_tags_query(std::string &query) const override;
  bool build_add_tags_query(std::string &query) const override;

protected:
  explicit V2_URL_Helper(const char *const *urls) : URL_Helper(urls) {}
  // Appends the action pair, under this form's action key.
  virtual void append_action(std::string &query, const char *action) const;
  // What the parsers read of an answer: the answer itself in this form;
  // null, after a log line naming what was asked for, when there is none.
  virtual const json_spirit::Value *answer_body(const json_spirit::Value &answer, const char *what) const;
};

// The "/rest" form: its answers wrap what the "/api" form answers in
// "value", and a category's tags are asked for under the category's path.
class V1_URL_Helper : public V2_URL_Helper
{
public:
  V1_URL_Helper();

  // The member "value" of an object answer; null for anything else.
  static const json_spirit::Value *get_value(const json_spirit::Value &value);

  bool build_list_tag_req(const std::string &category_id, std::string &path, std::string &query,
                          json_spirit::Value &body) const override;

protected:
  void append_action(std::string &query, const char *action) const override;
  const json_spirit::Value *answer_body(const json_spirit::Value &answer, const char *what) const override;
};

extern const char *const V1_URLS[URL_Helper::URL_COUNT];
extern const char *const V2_URLS[URL_Helper::URL_COUNT];

#endif
