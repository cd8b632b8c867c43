#ifndef VMWARE_COMMON_AUTOMATION_RESTFUL_CLIENT_H
#define VMWARE_COMMON_AUTOMATION_RESTFUL_CLIENT_H

// The client of vCenter's Automation REST API for tags. One client per use,
// on one thread: it opens an API session when built (test connected()),
// renews it once when the server answers 401, and ends it when destroyed.
// The path form ("/rest" or "/api") follows the vCenter version.

#include "vmware/common/automation_url_helper.h"
#include "vmware/common/defs.h"
#include "vmware/common/vm_version.h"
#include "zolm/http_response.h"

#include "http/http_request.h"
#include "http/json_restful_client.h"

#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Automation_RESTful_Client
{
public:
  // vc_version as get_vsphere_version gives it, the build number in its build.
  Automation_RESTful_Client(VMware_Login login_info, VM_Version vc_version);
  ~Automation_RESTful_Client();
  Automation_RESTful_Client(const Automation_RESTful_Client &) = delete;
  Automation_RESTful_Client &operator=(const Automation_RESTful_Client &) = delete;

  bool connected() const { return !session_id_.empty(); }

  // Each appends to its output (callers pass empty vectors). Listings give
  // ids; with_detail reads each element's other fields too (a detail that
  // cannot be read is logged and skipped).
  bool list_category(std::vector<Category> &categories, bool with_detail);
  bool list_tag(const std::string &category_id, std::vector<Tag> &tags, bool with_detail);
  bool list_all_tag(std::vector<Tag> &tags, bool with_detail);
  // The objects one tag is attached to.
  bool list_tag_association(const std::string &tag_id, std::vector<Tag_Association> &associations);
  // The objects of several tags, flattened in answer order (an object carrying
  // two of the tags is listed twice). True for an empty list.
  bool list_tags_association(const std::vector<std::string> &tag_ids,
                             std::vector<Tag_Association> &associations);
  // The tags attached to an object (ids only).
  bool get_tags(const std::string &type, const std::string &moid, std::vector<Tag> &tags);
  // Attaches the tags to an object; true at once for an empty list. False
  // when the server reports that any of them could not be attached.
  bool add_tags(const std::string &type, const std::string &moid,
                const std::vector<std::string> &tag_ids);

private:
  friend class Automation_RESTful_Client_Test_Access;

  bool create_session();
  bool delete_session();
  bool recreate_session();

  bool get(const char *path, json_spirit::Value &answer);
  bool post(const char *path, const json_spirit::Value &body, json_spirit::Value &answer);
  bool post(HTTP_Request &request, const json_spirit::Value &body, json_spirit::Value &answer);
  bool send_request(HTTP_Request &request, const json_spirit::Value *body, json_spirit::Value *answer);
  bool send_request(HTTP_Request &request, json_spirit::Value *answer);
  bool send_request(HTTP_Request &request, HTTP_Response &response, const json_spirit::Value *body,
                    json_spirit::Value *answer, bool auto_retry);
  bool send_request_i(HTTP_Request &request, HTTP_Response &response,
                      const json_spirit::Value *body, json_spirit::Value *answer);
  static std::string base64(const VMware_Login &login_info);

  // Reads each record's details by its id from the table's path (a record
  // whose read fails keeps what it has); what names the kind in the log.
  template <class Record, class Parse>
  void read_details(std::vector<Record> &records, int url_index, const char *what, Parse parse);
  bool post_action(const std::string &path, const std::string &query, const json_spirit::Value &body,
                   json_spirit::Value &answer);
  // Posts body to the association actions with the query build_query makes;
  // a failure is logged as "Failed to <what>, ..." (sent_what once sent).
  bool post_association_action(bool (URL_Helper::*build_query)(std::string &) const, const json_spirit::Value &body,
                               const std::string &what, const std::string &sent_what, json_spirit::Value &answer);

  std::string session_id_;
  VMware_Login login_info_;
  JSON_RESTful_Client client_;
  std::unique_ptr<URL_Helper> url_helper_;
};

#endif
