/*
 * Checks the small HTTP building blocks without a network: response headers and their wire form,
 * the numbered tables of methods and header names, URI parsing, Base64 and the retry backoff
 * range. Most tests walk a local table of inputs and expected results and print the input on
 * failure, so a new case is a new row. The URI tests also require that a refused parse leaves its
 * target as it was and that accepted text survives a round trip through str().
 */
#include "zolm/exponential_backoff_range.h"
#include "zolm/http_response.h"
#include "zolm/uri_util.h"

#include "http/base64.h"
#include "http/http_defs.h"
#include "http/uri.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Http_Response, ConnectionHeaderDecidesKeepAlive)
{
  struct Case
  {
    const char *connection; // null: no header
    bool expected;
  };
  // The value is read as a comma-separated list without regard to case: "close" counts as second
  // token and in capitals, while "closed" merely begins with it. With no header the connection
  // stays open, as HTTP/1.1 has it by default.
  const Case cases[] = {
    {nullptr, true},
    {"Upgrade, close", false},
    {"CLOSE", false},
    {"keep-alive", true},
    {"Upgrade", true},
    {"closed", true},
  };
  for (const Case &c : cases)
  {
    HTTP_Response response;
    response.headers().put(HTTP_HEAD_CONNECTION, c.connection, true);
    EXPECT_EQ(c.expected, response.keep_alive()) << (c.connection ? c.connection : "(none)");
  }
}

TEST(Http_Response, SettersWriteTheFramingHeaders)
{
  HTTP_Response response;
  response.keep_alive(false);
  EXPECT_STREQ("close", response.headers().get(HTTP_HEAD_CONNECTION, true));
  response.keep_alive(true);
  EXPECT_STREQ("Keep-Alive", response.headers().get(HTTP_HEAD_CONNECTION, true));

  // 4294967296 is 2^32, one more than 32 bits can hold; a length cut to 32 bits would come back as
  // 0.
  response.content_length(4294967296ull);
  EXPECT_STREQ("4294967296", response.headers().get(HTTP_HEAD_CONTENT_LENGTH, true));
  EXPECT_EQ(4294967296ull, response.content_length());

  response.content_type("application/json");
  EXPECT_STREQ("application/json", response.content_type());

  response.chunked_transfer_encoding(true);
  EXPECT_TRUE(response.chunked_transfer_encoding());
  // Switching chunked off removes the header altogether, so the lookup below gives null and not
  // some other coding.
  response.chunked_transfer_encoding(false);
  EXPECT_EQ(nullptr, response.headers().get(HTTP_HEAD_TRANSFER_ENCODING, true));
  EXPECT_FALSE(response.chunked_transfer_encoding());
}

TEST(Http_Response, ReadsAbsentOrOddHeadersSafely)
{
  HTTP_Response response;
  // An absent length reads as 0, which a caller cannot tell from an explicit Content-Length of 0;
  // an absent type reads as null.
  EXPECT_EQ(0u, response.content_length());
  EXPECT_EQ(nullptr, response.content_type());
  response.headers().put("transfer-encoding", "Chunked", true);
  EXPECT_FALSE(response.chunked_transfer_encoding()); // exactly "chunked"
}

TEST(Http_Response, HeadIsWrittenAsOnePiece)
{
  HTTP_Response response;
  response.status(404);
  response.content_length(0);
  iovec iov[2];
  // Status line, headers and closing blank line share one buffer. Two slots are offered below, so
  // a result of 1 is not just the limit of the array.
  ASSERT_EQ(1, response.iovec_count());
  ASSERT_EQ(1, response.to_iovec(iov, 2));
  // Built from pointer and length, because an iovec promises no terminator.
  std::string const head(static_cast<const char *>(iov[0].iov_base), iov[0].iov_len);
  EXPECT_EQ("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", head);
}

TEST(Http_Defs, NamesAndNumbersOfMethodsAndHeaders)
{
  // These numbers are indexes into the tables behind the functions; inserting an entry in the
  // middle would shift them and fail here.
  EXPECT_STREQ("GET", http_method_string(3));
  EXPECT_STREQ("POST", http_method_string(9));
  EXPECT_STREQ("DELETE", http_method_string(2));
  EXPECT_STREQ("PUT", http_method_string(10));
  EXPECT_STREQ("UNKNOWN", http_method_string(99));
  // The second argument chooses the spelling: 0 gives the usual capitals, 1 the lower-case form
  // seen with "transfer-encoding".
  EXPECT_STREQ("Authorization", http_head_string(6, 0));
  EXPECT_STREQ("Connection", http_head_string(8, 0));
  EXPECT_STREQ("Content-Length", http_head_string(12, 0));
  EXPECT_STREQ("Content-Type", http_head_string(16, 0));
  EXPECT_STREQ("transfer-encoding", http_head_string(41, 1));
  EXPECT_STREQ("X-Access-Key", http_head_string(HTTP_HEAD_X_ACCESS_KEY, 0));
  EXPECT_EQ(49, HTTP_HEAD_X_ACCESS_KEY);
  // A header number outside the table gives null, unlike an unknown method, which gives the text
  // "UNKNOWN". Callers must check before printing.
  EXPECT_EQ(nullptr, http_head_string(0, 0));
  EXPECT_EQ(nullptr, http_head_string(500, 0));
  EXPECT_EQ(HTTP_HEAD_CONTENT_TYPE, http_head_id("content-TYPE"));
}

TEST(Http_Defs, HeaderValueMatchesWholeTokens)
{
  EXPECT_TRUE(http_header_value_match("Upgrade, close", "close"));
  // Blanks around a token are ignored, so " gzip ,chunked" holds the token "chunked".
  EXPECT_TRUE(http_header_value_match(" gzip ,chunked", "chunked"));
  EXPECT_FALSE(http_header_value_match("closed", "close"));
  // A null list and an empty token both count as no match.
  EXPECT_FALSE(http_header_value_match(nullptr, "close"));
  EXPECT_FALSE(http_header_value_match("close", ""));
}

TEST(Uri_Util, DedupSchemesAreLowerCaseOnly)
{
  struct Case
  {
    const char *text;
    bool dedup;
  };
  // The WebSocket schemes count as dedup too. The last row has the word in the host, where it must
  // not matter.
  const Case cases[] = {
    {"dedup://store:4000/pool", true}, {"dedups://store/pool", true}, {"ws://h/p", true},
    {"wss://h/p", true},               {"https://h/p", false},       {"http://dedup/x", false},
  };
  for (const Case &c : cases)
  {
    URI uri;
    ASSERT_TRUE(URI_Parser::parse(c.text, uri)) << c.text;
    EXPECT_EQ(c.dedup, is_dedup_uri(uri)) << c.text;
  }
  // A scheme written in capitals is not one of them.
  URI upper("DEDUP", "x", 80, "/");
  // The constructor is used here in place of the parser, so the capitals reach the check
  // unchanged.
  EXPECT_FALSE(is_dedup_uri(upper));
}

TEST(Uri_Parser, SplitsUrisAndRefusesBadPorts)
{
  URI uri;
  ASSERT_TRUE(URI_Parser::parse("https://user@[fe80::1]:8443/a/b?x=1#f", uri));
  EXPECT_EQ("https", uri.scheme());
  EXPECT_EQ("user", uri.userinfo());
  // The host is kept without its brackets; str() below has to put them back, or the port could not
  // be told from the address.
  EXPECT_EQ("fe80::1", uri.host());
  EXPECT_EQ(8443, uri.port());
  EXPECT_EQ("/a/b", uri.path());
  EXPECT_EQ("x=1", uri.query());
  EXPECT_EQ("f", uri.fragment());
  EXPECT_TRUE(uri.ssl());
  EXPECT_EQ("https://user@[fe80::1]:8443/a/b?x=1#f", uri.str());

  ASSERT_TRUE(URI_Parser::parse("http://host", uri));
  // Without a port the scheme supplies it, 80 for http, and a missing path becomes "/".
  EXPECT_EQ(80, uri.port());
  EXPECT_EQ("/", uri.path());

  // Ports must be plain decimal from 1 to 65535: 65536 is one too many, and the twenty-digit
  // number overflows even 64 bits. The other rows lack a scheme or a host, leave a bracket open,
  // or hold a space or line break.
  const char *const refused[] = {
    "https://host:65536/", "https://host:0/", "https://host:-1/", "https://host:80x/",
    "https://host:99999999999999999999/", "host/path", "://host/", "https://:443/",
    "https://[::1/", "https://host/a b", "https://host/\r\n",
  };
  for (const char *text : refused)
  {
    // Filled beforehand so that a parse which fails halfway and still writes to its target is
    // noticed.
    URI kept("http", "kept", 1, "/");
    EXPECT_FALSE(URI_Parser::parse(text, kept)) << text;
    EXPECT_EQ("kept", kept.host()) << text;
  }
  // The highest port allowed, next to the refused 65536.
  ASSERT_TRUE(URI_Parser::parse("https://host:65535/", uri));
  EXPECT_EQ(65535, uri.port());
}

TEST(Uri_Parser, OnlyAnIpv6AddressStandsBetweenBrackets)
{
  struct Case
  {
    const char *text;
    // A zone follows the address as "%25" and a non-empty name, and the host keeps it in that
    // escaped form. An IPv4 address or a name in brackets is refused, as is a bracket inside an
    // unbracketed host.
    const char *host;  // null: refused
  } const cases[] = {
    {"http://[::1]:8080/", "::1"},
    {"http://[fe80::1%25eth0]/", "fe80::1%25eth0"},
    {"http://[::ffff:10.0.0.1]/", "::ffff:10.0.0.1"},
    {"http://[[]/", nullptr},
    {"http://[[]]/", nullptr},
    {"http://[]/", nullptr},
    {"http://[1.2.3.4]/", nullptr},
    {"http://[host]/", nullptr},
    {"http://[g::1]/", nullptr},
    {"http://[::1%]/", nullptr},
    {"http://[::1%25]/", nullptr},
    {"http://[::1%25a/b]/", nullptr},
    {"http://a[b/", nullptr},
    {"http://a]b:80/", nullptr},
    {"http://]/", nullptr},
  };
  for (const Case &c : cases)
  {
    URI uri("http", "kept", 1, "/");
    bool const parsed = URI_Parser::parse(c.text, uri);
    EXPECT_EQ(c.host != nullptr, parsed) << c.text;
    if (!parsed)
    {
      EXPECT_EQ("kept", uri.host()) << c.text;
      continue;
    }
    EXPECT_EQ(c.host, uri.host()) << c.text;
    // Whatever is taken comes back from its own text form.
    URI again;
    ASSERT_TRUE(URI_Parser::parse(uri.str(), again)) << uri.str();
    EXPECT_EQ(uri.host(), again.host()) << uri.str();
  }
}

TEST(Base64, EncodesAsRfc4648)
{
  struct Case
  {
    const char *bytes;
    const char *standard;
    const char *url_safe;
  };
  // Three bytes become four characters; "f" leaves one byte over and gives two characters and
  // "==". In the last row the bits of fb ff split into 62, 63 and 60, which are "+/8", or "-_8" in
  // the URL-safe form, which also drops the padding.
  const Case cases[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"user:pass", "dXNlcjpwYXNz", "dXNlcjpwYXNz"},
    {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const Case &c : cases)
  {
    // Built from a C string, so a row cannot contain a zero byte.
    std::string const bytes(c.bytes);
    EXPECT_EQ(c.standard, Base64_Encoder(bytes.data(), bytes.size(), false).str());
    EXPECT_EQ(c.url_safe, Base64_Encoder(bytes.data(), bytes.size(), true).str());
    Base64_Decoder decoded(c.standard, std::string(c.standard).size());
    EXPECT_TRUE(decoded.ok());
    EXPECT_EQ(bytes, decoded.str());
  }
  // The length is right, but "*" belongs to neither alphabet.
  EXPECT_FALSE(Base64_Decoder("a*b=", 4).ok());
}

TEST(Exponential_Backoff, RangeYieldsOneWaitPerRetry)
{
  std::vector<uint32_t> waits;
  // The arguments are first wait, number of waits and upper limit: doubling from 1 gives 1, 2, 4,
  // 8, and the fifth would be 16 but is held at 8.
  for (uint32_t wait : exponential_backoff(1, 5, 8, false))
    waits.push_back(wait);
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 4, 8, 8}), waits);

  size_t count = 0;
  // With the last argument true the exact waits are not fixed, so only the bounds 1 to 30 and the
  // count of four are checked.
  for (uint32_t wait : exponential_backoff(2, 4, 30, true))
  {
    EXPECT_GE(wait, 1u);
    EXPECT_LE(wait, 30u);
    ++count;
  }
  EXPECT_EQ(4u, count);
  // No retries means an empty range, so a loop over it runs zero times.
  EXPECT_TRUE(exponential_backoff(1, 0, 8, false).empty());
}
