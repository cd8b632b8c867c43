#ifndef BACKUP_SERVER_BACKUPD_REPLIES_H
#define BACKUP_SERVER_BACKUPD_REPLIES_H

#include "http_server.h"

#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_value.h"
#include "json_spirit/json_spirit_writer.h"

#include <string>
#include <vector>

// JSON answers of the server's REST paths: a body, or {"error": {"code",
// "message"}} with the HTTP status as code.
namespace backupd_replies
{
  inline void reply(Http_Response &response, int status, const json_spirit::Value &body)
  {
    response.status = status;
    response.content_type = "application/json";
    response.body = json_spirit::write_string(body);
  }

  inline void reply_error(Http_Response &response, int status, const std::string &message)
  {
    json_spirit::Object error;
    error["code"] = json_spirit::Value(status);
    error["message"] = json_spirit::Value(message);
    json_spirit::Object body;
    body["error"] = json_spirit::Value(error);
    reply(response, status, json_spirit::Value(body));
  }

  // {"total": n, "rows": rows}: the form of every listing.
  inline void reply_rows(Http_Response &response, json_spirit::Array rows)
  {
    json_spirit::Object body;
    body["total"] = json_spirit::Value(static_cast<long long>(rows.size()));
    body["rows"] = json_spirit::Value(std::move(rows));
    reply(response, 200, json_spirit::Value(body));
  }

  // The body as an object; false (answered 400) otherwise.
  inline bool read_object_body(const Http_Request &request, Http_Response &response, json_spirit::Object &body)
  {
    json_spirit::Value value;
    std::string error;
    if (!json_spirit::read(request.body, value, error) || value.type() != json_spirit::obj_type)
    {
      reply_error(response, 400, "The body must be a JSON object");
      return false;
    }
    body = value.get_obj();
    return true;
  }

  // Whether path is prefix itself or a path below it.
  inline bool path_within(const std::string &path, const char *prefix)
  {
    std::string::size_type const length = std::char_traits<char>::length(prefix);
    return path.compare(0, length, prefix) == 0 && (path.size() == length || path[length] == '/');
  }

  // The non-empty segments of a path.
  inline std::vector<std::string> path_segments(const std::string &path)
  {
    std::vector<std::string> parts;
    size_t begin = 0;
    while (begin < path.size())
    {
      size_t end = path.find('/', begin);
      if (end == std::string::npos)
        end = path.size();
      if (end > begin)
        parts.push_back(path.substr(begin, end - begin));
      begin = end + 1;
    }
    return parts;
  }
}

#endif
