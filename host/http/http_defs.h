#ifndef HOST_HTTP_HTTP_DEFS_H
#define HOST_HTTP_HTTP_DEFS_H

// The host HTTP library's numbering of methods and header names. The numbers
// are stored and passed around by callers, so they never change.

enum HTTP_Method
{
  HTTP_METHOD_UNKNOWN = 0,
  HTTP_METHOD_CONNECT = 1,
  HTTP_METHOD_DELETE = 2,
  HTTP_METHOD_GET = 3,
  HTTP_METHOD_HEAD = 4,
  HTTP_METHOD_MKCOL = 5,
  HTTP_METHOD_MOVE = 6,
  HTTP_METHOD_OPTIONS = 7,
  HTTP_METHOD_PATCH = 8,
  HTTP_METHOD_POST = 9,
  HTTP_METHOD_PUT = 10,
  HTTP_METHOD_TRACE = 11,
  HTTP_METHOD_MAX
};

enum HTTP_Head
{
  HTTP_HEAD_UNKNOWN = 0,
  HTTP_HEAD_ACCEPT = 1,
  HTTP_HEAD_ACCEPT_CHARSET = 2,
  HTTP_HEAD_ACCEPT_ENCODING = 3,
  HTTP_HEAD_ACCEPT_LANGUAGE = 4,
  HTTP_HEAD_ACCEPT_RANGES = 5,
  HTTP_HEAD_AUTHORIZATION = 6,
  HTTP_HEAD_CACHE_CONTROL = 7,
  HTTP_HEAD_CONNECTION = 8,
  HTTP_HEAD_CONTENT_DISPOSITION = 9,
  HTTP_HEAD_CONTENT_ENCODING = 10,
  HTTP_HEAD_CONTENT_LANGUAGE = 11,
  HTTP_HEAD_CONTENT_LENGTH = 12,
  HTTP_HEAD_CONTENT_LOCATION = 13,
  HTTP_HEAD_CONTENT_MD5 = 14,
  HTTP_HEAD_CONTENT_RANGE = 15,
  HTTP_HEAD_CONTENT_TYPE = 16,
  HTTP_HEAD_COOKIE = 17,
  HTTP_HEAD_DATE = 18,
  HTTP_HEAD_ETAG = 19,
  HTTP_HEAD_EXPECT = 20,
  HTTP_HEAD_EXPIRES = 21,
  HTTP_HEAD_FROM = 22,
  HTTP_HEAD_HOST = 23,
  HTTP_HEAD_IF_MATCH = 24,
  HTTP_HEAD_IF_MODIFIED_SINCE = 25,
  HTTP_HEAD_IF_NONE_MATCH = 26,
  HTTP_HEAD_IF_RANGE = 27,
  HTTP_HEAD_IF_UNMODIFIED_SINCE = 28,
  HTTP_HEAD_LAST_MODIFIED = 29,
  HTTP_HEAD_LOCATION = 30,
  HTTP_HEAD_MAX_FORWARDS = 31,
  HTTP_HEAD_PRAGMA = 32,
  HTTP_HEAD_PROXY_AUTHENTICATE = 33,
  HTTP_HEAD_PROXY_AUTHORIZATION = 34,
  HTTP_HEAD_RANGE = 35,
  HTTP_HEAD_REFERER = 36,
  HTTP_HEAD_RETRY_AFTER = 37,
  HTTP_HEAD_SERVER = 38,
  HTTP_HEAD_SET_COOKIE = 39,
  HTTP_HEAD_TE = 40,
  HTTP_HEAD_TRANSFER_ENCODING = 41,
  HTTP_HEAD_UPGRADE = 42,
  HTTP_HEAD_USER_AGENT = 43,
  HTTP_HEAD_VARY = 44,
  HTTP_HEAD_VIA = 45,
  HTTP_HEAD_WARNING = 46,
  HTTP_HEAD_WWW_AUTHENTICATE = 47,
  HTTP_HEAD_X_FORWARDED_FOR = 48,
  HTTP_HEAD_X_ACCESS_KEY = 49,
  HTTP_HEAD_MAX
};

// The method's text ("GET"); "UNKNOWN" for a number outside the table.
const char *http_method_string(int method);
// The method's number for its text (case-sensitive); HTTP_METHOD_UNKNOWN
// when there is none.
int http_method_id(const char *text);

// The header's name ("Content-Type"); with lower_case non-zero the name in
// lower case ("content-type"). Null for a number outside the table.
const char *http_head_string(int head, int lower_case);
// The header's number for its name (compared without regard to case);
// HTTP_HEAD_UNKNOWN when the name is not in the table.
int http_head_id(const char *name);

// True when the header value, a list of tokens separated by ',', holds the
// token (blanks around tokens ignored, compared without regard to case).
bool http_header_value_match(const char *value, const char *token);

// "Not Found" for 404 and so on; "" for a status without a known phrase.
const char *http_status_reason(int status);

#endif
