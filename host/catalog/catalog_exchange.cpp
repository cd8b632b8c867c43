/*
 * Sends one HTTP request and repeats it with growing pauses while the failure looks temporary and
 * the time budget allows. Each try builds a new request and response; status, attempts and error
 * stay behind for the caller to read. run does not reset attempts, so a caller that judges by it
 * needs a new object for each request.
 */
#include "catalog/catalog_exchange.h"

#include "http/cgi_response.h"
#include "http/http_request.h"

#include "json_spirit/json_spirit_writer.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace
{
  const int MAX_WAIT_SECONDS = 10;

  bool worth_another_try(int status)
  {
    // Status 0 means that no answer came; a 4xx is final and ends the loop at once.
    return status == 0 || status >= 500;
  }

  // The server's {"error": {"message"}}, or the answer as text.
  std::string answer_error(int status, const json_spirit::Value &answer)
  {
    std::string text = "HTTP " + std::to_string(status);
    if (answer.type() == json_spirit::obj_type)
    {
      const json_spirit::Object *error = json_spirit::object_get_object(answer.get_obj(), "error");
      const std::string *message = error != nullptr ? json_spirit::object_get_str(*error, "message") : nullptr;
      if (message != nullptr)
        return text + ": " + *message;
    }
    if (answer.type() == json_spirit::str_type)
      return text + ": " + answer.get_str();
    return text;
  }
}

bool Catalog_Exchange::run(JSON_RESTful_Client &client, int method, const std::string &path,
                           const json_spirit::Value *body, json_spirit::Value *answer, int max_seconds_retry)
{
  auto const start = std::chrono::steady_clock::now();
  size_t const mark = path.find('?');
  for (int wait = 1;; wait = std::min(wait * 2, MAX_WAIT_SECONDS))
  {
    HTTP_Request request(method, path.substr(0, mark).c_str());
    if (mark != std::string::npos)
      request.query_string() = path.substr(mark + 1);
    CGI_Response response;
    json_spirit::Value reply;
    ++attempts;
    bool const ok = client.send(request, body, response, &reply);
    status = response.status();
    if (ok)
    {
      if (answer != nullptr)
        *answer = reply;
      error.clear();
      return true;
    }
    error = status != 0 ? answer_error(status, reply)
                        : "no answer from the backup server" +
                              (client.session() ? ": " + client.session()->last_error() : std::string());
    auto const spent = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // The coming wait is charged to the budget before it is slept. With max_seconds_retry 5 and
    // tries that fail at once, the waits are 1 and 2; after 3 seconds the next wait of 4 would
    // make 7, so the third failure is final.
    if (!worth_another_try(status) || max_seconds_retry <= 0 || spent.count() + wait > max_seconds_retry)
      return false;
    std::this_thread::sleep_for(std::chrono::seconds(wait));
  }
}
