/*
 * Splits absolute URI text into its parts and builds the text back from them. The parser works
 * from left to right on a local object: scheme, authority (userinfo, host, port), then the tail
 * with path, query and fragment. Helpers in the unnamed namespace judge the scheme, a bracketed
 * IPv6 address and the port, and the caller's object is assigned only once everything has passed.
 * Writing the text reverses the split, with brackets put back and a default port left out.
 * Percent-encoding happens only in the separate helper for a single path segment.
 */
#include "http/uri.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>

std::string uri_path_segment(const std::string &text)
{
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text)
  {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
    {
      // '/' is 0x2F, so it becomes "%2F": 2 from the high four bits, 15 from the low four. The
      // loop takes unsigned bytes so that 0xC3 gives indexes 12 and 3; a negative char would index
      // before the table.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Port 0 stands for the scheme's default, and stays 0 when the scheme is unknown. The path goes
// through its setter to gain a leading '/'.
URI::URI(const std::string &scheme, const std::string &host, uint16_t port,
         const std::string &path, const std::string &query)
  : scheme_(scheme), host_(host), port_(port != 0 ? port : default_port(scheme)), query_(query)
{
  this->path(path);
}

void URI::path(const std::string &value)
{
  // An empty path stays empty here; str() writes "/" for it.
  path_ = value;
  if (!path_.empty() && path_[0] != '/')
    path_.insert(path_.begin(), '/');
}

bool URI::ssl() const
{
  return scheme_ == "https" || scheme_ == "wss" || scheme_ == "dedups";
}

uint16_t URI::default_port(const std::string &scheme)
{
  // The comparison is case-sensitive. The parser lower-cases the scheme first, but the scheme
  // setter does not.
  if (scheme == "http" || scheme == "ws" || scheme == "dedup")
    return 80;
  if (scheme == "https" || scheme == "wss" || scheme == "dedups")
    return 443;
  return 0;
}

std::string URI::str() const
{
  std::string text = scheme_ + "://";
  if (!userinfo_.empty())
    text += userinfo_ + "@";
  // A colon marks an IPv6 host, which is stored without brackets. Without them "::1" with port
  // 8080 would read "::1:8080", and the port could not be told from the address.
  if (host_.find(':') != std::string::npos)
    text += "[" + host_ + "]";
  else
    text += host_;
  if (port_ != 0 && port_ != default_port(scheme_))
    text += ":" + std::to_string(port_);
  text += path_.empty() ? "/" : path_;
  if (!query_.empty())
    text += "?" + query_;
  if (!fragment_.empty())
    text += "#" + fragment_;
  return text;
}

namespace
{
bool valid_scheme(const std::string &scheme)
{
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0])))
    return false;
  for (char c : scheme)
  {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

// What may stand between brackets: an IPv6 address, optionally with a zone
// ("%25" or '%' and a zone name). Anything else, "[" or a name among them,
// would give a host whose own text form no parser takes back.
bool valid_ipv6_literal(const std::string &text)
{
  // For "fe80::1%25eth0" the address is "fe80::1" and the zone "25eth0", cut to "eth0" below.
  // Without a '%' substr takes the whole text.
  size_t const percent = text.find('%');
  std::string const address = text.substr(0, percent);
  unsigned char bytes[16];
  if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), bytes) != 1)
    return false;
  if (percent == std::string::npos)
    return true;
  std::string zone = text.substr(percent + 1);
  if (zone.compare(0, 2, "25") == 0)
    zone.erase(0, 2);
  if (zone.empty())
    return false;
  for (char c : zone)
  {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' && c != '~')
      return false;
  }
  return true;
}

// A decimal port from 1 to 65535, nothing else.
bool parse_port(const std::string &text, uint16_t &port)
{
  // At most five digits means a value of at most 99999, so the sum cannot overflow before the
  // range check. Leading zeros pass: "00080" is 80.
  if (text.empty() || text.size() > 5)
    return false;
  unsigned long value = 0;
  for (char c : text)
  {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value == 0 || value > 65535)
    return false;
  port = static_cast<uint16_t>(value);
  return true;
}
}

bool URI_Parser::parse(const char *text, URI &uri)
{
  if (text == nullptr)
    return false;
  std::string const all(text);
  for (char c : all)
  {
    // Without the cast, bytes above 0x7F would be negative where char is signed and would be
    // refused as blanks.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      return false;
  }
  size_t const scheme_end = all.find("://");
  if (scheme_end == std::string::npos)
    return false;
  URI parsed;
  std::string scheme = all.substr(0, scheme_end);
  for (char &c : scheme)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!valid_scheme(scheme))
    return false;
  parsed.scheme(scheme);

  size_t const authority_begin = scheme_end + 3;
  // Ending the authority here keeps an '@' or ':' in the path or query from being read as userinfo
  // or port.
  size_t authority_end = all.find_first_of("/?#", authority_begin);
  if (authority_end == std::string::npos)
    authority_end = all.size();
  std::string authority = all.substr(authority_begin, authority_end - authority_begin);
  // The last '@' separates, so "a@b@host" gives userinfo "a@b" and host "host".
  size_t const at = authority.rfind('@');
  if (at != std::string::npos)
  {
    parsed.userinfo(authority.substr(0, at));
    authority.erase(0, at + 1);
  }
  std::string host;
  std::string port_text;
  bool has_port = false;
  if (!authority.empty() && authority[0] == '[')
  {
    size_t const close = authority.find(']');
    if (close == std::string::npos)
      return false;
    host = authority.substr(1, close - 1);
    if (!valid_ipv6_literal(host))
      return false;
    std::string const rest = authority.substr(close + 1);
    if (!rest.empty())
    {
      if (rest[0] != ':')
        return false;
      has_port = true;
      port_text = rest.substr(1);
    }
  }
  else
  {
    // An IPv6 address without brackets fails: "fe80::1" splits into host "fe80" and port text
    // ":1", which parse_port refuses.
    size_t const colon = authority.find(':');
    host = authority.substr(0, colon);
    // Brackets belong around an IPv6 address only.
    if (host.find_first_of("[]") != std::string::npos)
      return false;
    if (colon != std::string::npos)
    {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
  }
  if (host.empty())
    return false;
  parsed.host(host);
  uint16_t port = URI::default_port(scheme);
  // has_port tells "host:", refused for its empty port, from "host", which takes the default.
  if (has_port && !parse_port(port_text, port))
    return false;
  parsed.port(port);

  std::string rest = all.substr(authority_end);
  // The fragment is cut off before the query is looked for, since a '?' after '#' belongs to the
  // fragment: "/a#b?c" has fragment "b?c" and no query.
  size_t const hash = rest.find('#');
  if (hash != std::string::npos)
  {
    parsed.fragment(rest.substr(hash + 1));
    rest.erase(hash);
  }
  size_t const question = rest.find('?');
  if (question != std::string::npos)
  {
    parsed.query(rest.substr(question + 1));
    rest.erase(question);
  }
  parsed.path(rest.empty() ? std::string("/") : rest);
  uri = parsed;
  return true;
}
