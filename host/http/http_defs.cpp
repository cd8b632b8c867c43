/*
 * Maps HTTP method and header numbers to their texts and back, finds the phrase for a status, and
 * searches list-valued headers for a token. Number-to-text look-ups index the tables directly,
 * while text-to-number ones scan the same tables from entry 1, so both directions agree. Entry 0
 * stands for unknown and is not matched. The tables are constant, and the functions keep no state
 * between calls.
 */
#include "http/http_defs.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace
{
// The index is the HTTP_Method number, so the order here must follow the enum; a row out of place
// would send the wrong method.
const char *const METHOD_NAMES[HTTP_METHOD_MAX] = {
  "UNKNOWN", "CONNECT", "DELETE", "GET", "HEAD", "MKCOL",
  "MOVE", "OPTIONS", "PATCH", "POST", "PUT", "TRACE",
};

// One header name in both spellings, stored ready-made so that http_head_string can return a
// pointer that stays valid for the whole run.
struct Head_Names
{
  const char *name;
  const char *lower;
};

// Indexed by HTTP_Head: row 12 is Content-Length because HTTP_HEAD_CONTENT_LENGTH is 12. A new
// name needs its row and its number at the same position, or the rows after it shift. Row 0 holds
// nulls, which is why http_head_id starts its scan at 1.
const Head_Names HEAD_NAMES[HTTP_HEAD_MAX] = {
  {nullptr, nullptr},
  {"Accept", "accept"},
  {"Accept-Charset", "accept-charset"},
  {"Accept-Encoding", "accept-encoding"},
  {"Accept-Language", "accept-language"},
  {"Accept-Ranges", "accept-ranges"},
  {"Authorization", "authorization"},
  {"Cache-Control", "cache-control"},
  {"Connection", "connection"},
  {"Content-Disposition", "content-disposition"},
  {"Content-Encoding", "content-encoding"},
  {"Content-Language", "content-language"},
  {"Content-Length", "content-length"},
  {"Content-Location", "content-location"},
  {"Content-MD5", "content-md5"},
  {"Content-Range", "content-range"},
  {"Content-Type", "content-type"},
  {"Cookie", "cookie"},
  {"Date", "date"},
  {"ETag", "etag"},
  {"Expect", "expect"},
  {"Expires", "expires"},
  {"From", "from"},
  {"Host", "host"},
  {"If-Match", "if-match"},
  {"If-Modified-Since", "if-modified-since"},
  {"If-None-Match", "if-none-match"},
  {"If-Range", "if-range"},
  {"If-Unmodified-Since", "if-unmodified-since"},
  {"Last-Modified", "last-modified"},
  {"Location", "location"},
  {"Max-Forwards", "max-forwards"},
  {"Pragma", "pragma"},
  {"Proxy-Authenticate", "proxy-authenticate"},
  {"Proxy-Authorization", "proxy-authorization"},
  {"Range", "range"},
  {"Referer", "referer"},
  {"Retry-After", "retry-after"},
  {"Server", "server"},
  {"Set-Cookie", "set-cookie"},
  {"TE", "te"},
  {"Transfer-Encoding", "transfer-encoding"},
  {"Upgrade", "upgrade"},
  {"User-Agent", "user-agent"},
  {"Vary", "vary"},
  {"Via", "via"},
  {"Warning", "warning"},
  {"WWW-Authenticate", "www-authenticate"},
  {"X-Forwarded-For", "x-forwarded-for"},
  {"X-Access-Key", "x-access-key"},
};

struct Reason
{
  int status;
  const char *text;
};

const Reason REASONS[] = {
  {100, "Continue"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
  {206, "Partial Content"}, {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"},
  {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
  {405, "Method Not Allowed"}, {409, "Conflict"}, {411, "Length Required"},
  {413, "Payload Too Large"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
  {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
};
}

const char *http_method_string(int method)
{
  if (method <= HTTP_METHOD_UNKNOWN || method >= HTTP_METHOD_MAX)
    return METHOD_NAMES[HTTP_METHOD_UNKNOWN];
  return METHOD_NAMES[method];
}

int http_method_id(const char *text)
{
  if (text == nullptr)
    return HTTP_METHOD_UNKNOWN;
  for (int i = HTTP_METHOD_UNKNOWN + 1; i < HTTP_METHOD_MAX; ++i)
  {
    if (std::strcmp(METHOD_NAMES[i], text) == 0)
      return i;
  }
  return HTTP_METHOD_UNKNOWN;
}

const char *http_head_string(int head, int lower_case)
{
  if (head <= HTTP_HEAD_UNKNOWN || head >= HTTP_HEAD_MAX)
    return nullptr;
  return lower_case != 0 ? HEAD_NAMES[head].lower : HEAD_NAMES[head].name;
}

int http_head_id(const char *name)
{
  if (name == nullptr)
    return HTTP_HEAD_UNKNOWN;
  for (int i = HTTP_HEAD_UNKNOWN + 1; i < HTTP_HEAD_MAX; ++i)
  {
    if (strcasecmp(HEAD_NAMES[i].name, name) == 0)
      return i;
  }
  return HTTP_HEAD_UNKNOWN;
}

bool http_header_value_match(const char *value, const char *token)
{
  if (value == nullptr || token == nullptr || *token == '\0')
    return false;
  size_t const token_length = std::strlen(token);
  const char *pos = value;
  // Each round takes one token: skip separators, run to the next comma, trim trailing blanks. For
  // "Keep-Alive, close" the first round yields 10 characters and the second 5, the length of
  // "close".
  while (*pos != '\0')
  {
    while (*pos == ' ' || *pos == '\t' || *pos == ',')
      ++pos;
    const char *begin = pos;
    while (*pos != '\0' && *pos != ',')
      ++pos;
    const char *end = pos;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t'))
      --end;
    // Comparing lengths first keeps "closed" from passing for "close".
    if (static_cast<size_t>(end - begin) == token_length &&
        strncasecmp(begin, token, token_length) == 0)
      return true;
  }
  return false;
}

const char *http_status_reason(int status)
{
  for (const Reason &reason : REASONS)
  {
    if (reason.status == status)
      return reason.text;
  }
  // Empty rather than null, since CGI_Response::start_line reads the first character straight
  // away.
  return "";
}
