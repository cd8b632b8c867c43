/*
 * Turns a JSON value into an HTTP request body and the answer body back into a JSON value. The
 * verb methods set the method on the request and go through the virtual send(), which calls
 * exchange() and then judges the status and the answer text. exchange() merges the stored headers
 * into a copy of the request and hands the session a source and a sink that work on strings in
 * memory. A session must be bound with reset() before the first request.
 */
#include "http/json_restful_client.h"

#include "http/http_defs.h"

#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_writer.h"

#include <ace/Log_Msg.h>

#include <strings.h>

#include <algorithm>
#include <cstring>

const size_t JSON_RESTful_Client::MAX_ANSWER_SIZE = 64 * 1024 * 1024;

namespace
{
// Holds a reference, so the text must outlive the source and stay unchanged during the transfer.
class String_Source : public HTTP_Body_Source
{
public:
  String_Source(const std::string &text, bool streamed) : text_(text), streamed_(streamed) {}
  int64_t size() const override { return streamed_ ? -1 : static_cast<int64_t>(text_.size()); }
  ssize_t read(char *buffer, size_t length) override
  {
    // A 10-byte text read 4 bytes at a time gives 4, 4, 2 and then 0, which marks the end.
    size_t const n = std::min(length, text_.size() - offset_);
    std::memcpy(buffer, text_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }
  bool rewind() override
  {
    offset_ = 0;
    return true;
  }

private:
  const std::string &text_;
  bool streamed_;
  size_t offset_ = 0;
};

class String_Sink : public HTTP_Body_Sink
{
public:
  explicit String_Sink(std::string &text) : text_(text) {}
  bool write(const char *data, size_t length, const CGI_Response &) override
  {
    // Checked before appending, so the text never grows past the limit: with 67,108,860 bytes
    // held, a chunk of 4 is taken and one of 5 fails the request.
    if (text_.size() + length > JSON_RESTful_Client::MAX_ANSWER_SIZE)
      return false;
    text_.append(data, length);
    return true;
  }

private:
  std::string &text_;
};
}

JSON_RESTful_Client::JSON_RESTful_Client(bool logging_error) : logging_error_(logging_error) {}

JSON_RESTful_Client::~JSON_RESTful_Client() = default;

void JSON_RESTful_Client::reset(const HTTP_Session_var &session)
{
  session_ = session;
}

void JSON_RESTful_Client::set_header(int head, const char *value)
{
  set_header(http_head_string(head, 0), value);
}

void JSON_RESTful_Client::set_header(const char *name, const char *value)
{
  if (name == nullptr || *name == '\0')
    return;
  // Names match without regard to case, so a field is held once; a new value keeps the spelling
  // and position of the first.
  auto it = std::find_if(headers_.begin(), headers_.end(), [name](const auto &field) {
    return strcasecmp(field.first.c_str(), name) == 0;
  });
  if (value == nullptr)
  {
    if (it != headers_.end())
      headers_.erase(it);
    return;
  }
  if (it != headers_.end())
    it->second = value;
  else
    headers_.emplace_back(name, value);
}

bool JSON_RESTful_Client::get(HTTP_Request &request, CGI_Response &response,
                              json_spirit::Value *answer)
{
  request.method(HTTP_METHOD_GET);
  return send(request, nullptr, response, answer);
}

bool JSON_RESTful_Client::post(HTTP_Request &request, const json_spirit::Value *body,
                               CGI_Response &response, json_spirit::Value *answer)
{
  request.method(HTTP_METHOD_POST);
  return send(request, body, response, answer);
}

bool JSON_RESTful_Client::put(HTTP_Request &request, const json_spirit::Value *body,
                              CGI_Response &response, json_spirit::Value *answer)
{
  request.method(HTTP_METHOD_PUT);
  return send(request, body, response, answer);
}

bool JSON_RESTful_Client::patch(HTTP_Request &request, const json_spirit::Value *body,
                                CGI_Response &response, json_spirit::Value *answer)
{
  request.method(HTTP_METHOD_PATCH);
  return send(request, body, response, answer);
}

bool JSON_RESTful_Client::del(HTTP_Request &request, CGI_Response &response,
                              json_spirit::Value *answer)
{
  request.method(HTTP_METHOD_DELETE);
  return send(request, nullptr, response, answer);
}

bool JSON_RESTful_Client::exchange(HTTP_Request &request, const json_spirit::Value *body,
                                   CGI_Response &response, std::string &answer_text)
{
  // The client's headers go on a copy: the caller's request stays as built,
  // so it can be sent again after the client's headers changed (a renewed
  // session).
  HTTP_Request sent(request);
  // A stored header goes in only where the request has no such field; the defaults below come last
  // and yield to both.
  for (const auto &field : headers_)
  {
    if (sent.headers().get(field.first.c_str()) == nullptr)
      sent.headers().put(field.first.c_str(), field.second.c_str(), true);
  }
  if (sent.headers().get(HTTP_HEAD_ACCEPT, true) == nullptr)
    sent.headers().put(HTTP_HEAD_ACCEPT, "application/json", true);
  if (body != nullptr && sent.headers().get(HTTP_HEAD_CONTENT_TYPE, true) == nullptr)
    sent.headers().put(HTTP_HEAD_CONTENT_TYPE, "application/json", true);

  String_Sink sink(answer_text);
  body_unwritable_ = false;
  if (body == nullptr)
    return session_->perform(sent, nullptr, response, &sink);
  std::string text;
  // The body is written out in full even when it is streamed, so one without a JSON form fails
  // before the session is used.
  if (!json_spirit::write(*body, text))
  {
    body_unwritable_ = true;
    if (logging_error_)
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write the JSON body of %C %C\n"),
                 http_method_string(request.method()), request.path().c_str()));
    return false;
  }
  String_Source source(text, streaming_);
  return session_->perform(sent, &source, response, &sink);
}

bool JSON_RESTful_Client::send(HTTP_Request &request, const json_spirit::Value *body,
                               CGI_Response &response, json_spirit::Value *answer)
{
  const char *const method = http_method_string(request.method());
  if (!session_)
  {
    if (logging_error_)
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to send %C %C: no HTTP session\n"), method,
                 request.path().c_str()));
    return false;
  }
  // Collected even when the caller wants no answer, so the size limit applies then too.
  std::string answer_text;
  if (!exchange(request, body, response, answer_text))
  {
    if (logging_error_)
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to send %C %C to %C: %C\n"), method,
                 request.path().c_str(), session_->base_url().c_str(),
                 session_->last_error().c_str()));
    return false;
  }
  bool ok = response.successful();
  // An empty body leaves *answer as the caller passed it, and the status alone decides the result.
  if (answer != nullptr && !answer_text.empty())
  {
    json_spirit::Value parsed;
    std::string error;
    // Parsed into a separate value, so a failed read leaves nothing half-read in *answer. With a
    // successful status that failure turns the result false; with an error status the result is
    // false already, and up to the first 4096 bytes of the text are stored as a string.
    if (json_spirit::read(answer_text, parsed, error))
    {
      *answer = std::move(parsed);
    }
    else if (ok)
    {
      if (logging_error_)
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read the JSON answer of %C %C: %C\n"), method,
                   request.path().c_str(), error.c_str()));
      ok = false;
    }
    else
    {
      // Not JSON (an error page): the caller still gets to log it.
      *answer = json_spirit::Value(answer_text.substr(0, 4096));
    }
  }
  // Tests the status, not ok: an unreadable answer to a successful request has been dealt with
  // above.
  if (!response.successful() && logging_error_)
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to %C %C: HTTP status %d\n"), method,
               request.path().c_str(), response.status()));
  return ok;
}
