#ifndef HOST_HTTP_URI_H
#define HOST_HTTP_URI_H

#include <cstdint>
#include <string>

// An absolute URI split into its parts. The parts are kept as they appear in
// the text (percent-encoding untouched); an IPv6 host is kept without its
// brackets.
class URI
{
public:
  URI() = default;
  URI(const std::string &scheme, const std::string &host, uint16_t port,
      const std::string &path, const std::string &query = std::string());

  const std::string &scheme() const { return scheme_; }
  const std::string &userinfo() const { return userinfo_; }
  const std::string &host() const { return host_; }
  // The explicit port, or the scheme's default (80, 443) when none was given.
  uint16_t port() const { return port_; }
  const std::string &path() const { return path_; }
  const std::string &query() const { return query_; }
  const std::string &fragment() const { return fragment_; }
  // TLS schemes: https, wss, dedups.
  bool ssl() const;

  void scheme(const std::string &value) { scheme_ = value; }
  void userinfo(const std::string &value) { userinfo_ = value; }
  void host(const std::string &value) { host_ = value; }
  void port(uint16_t value) { port_ = value; }
  // A path without its leading '/' gets one.
  void path(const std::string &value);
  void query(const std::string &value) { query_ = value; }
  void fragment(const std::string &value) { fragment_ = value; }

  // The text: scheme://[userinfo@]host[:port]/path[?query][#fragment], the
  // port left out when it is the scheme's default.
  std::string str() const;

  // The scheme's default port; 0 for an unknown scheme.
  static uint16_t default_port(const std::string &scheme);

private:
  std::string scheme_;
  std::string userinfo_;
  std::string host_;
  uint16_t port_ = 0;
  std::string path_;
  std::string query_;
  std::string fragment_;
};

// A path segment with everything but unreserved characters percent-encoded,
// so that a name cannot change which resource a request reaches.
std::string uri_path_segment(const std::string &text);

class URI_Parser
{
public:
  // Splits "scheme://[userinfo@]host[:port][/path][?query][#fragment]". False
  // (uri unchanged) for text that is not of that form: no scheme, no host, a
  // port that is not a number from 1 to 65535, an unclosed IPv6 bracket,
  // brackets around anything but an IPv6 address (with an optional zone) or
  // a bracket in a host without them, or a control character or blank
  // anywhere.
  static bool parse(const char *text, URI &uri);
  static bool parse(const std::string &text, URI &uri) { return parse(text.c_str(), uri); }
};

#endif
