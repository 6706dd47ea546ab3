// The URL splitter and the percent-encoding rules that the peer, Valkey, OTLP and provider code share.
#include "net/url/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "net/url/percent.h"
#include "net/url/url_parts.h"

namespace travik::net::url {
namespace {

struct SplitCase {
  std::string_view text;
  std::string_view scheme, authority, path;
  std::optional<std::string_view> query, fragment;
};

TEST(UrlSplit, CutsSchemeAuthorityPathQueryAndFragment) {
  const SplitCase cases[] = {
      {"http://h", "http", "h", "", std::nullopt, std::nullopt},
      {"https://u:p@h:1/a/b?x=1&y#frag", "https", "u:p@h:1", "/a/b", "x=1&y", "frag"},
      {"redis://h?db=2", "redis", "h", "", "db=2", std::nullopt},
      {"x://h#f?not-a-query", "x", "h", "", std::nullopt, "f?not-a-query"},
      {"x://", "x", "", "", std::nullopt, std::nullopt},
      {"://h/p", "", "h", "/p", std::nullopt, std::nullopt},
      {"a:b://h", "a:b", "h", "", std::nullopt, std::nullopt},  // the first "://" ends the scheme
  };
  for (const auto& c : cases) {
    auto parts = split_url(c.text);
    ASSERT_TRUE(parts) << c.text;
    EXPECT_EQ(parts->scheme, c.scheme) << c.text;
    EXPECT_EQ(parts->authority, c.authority) << c.text;
    EXPECT_EQ(parts->path, c.path) << c.text;
    EXPECT_EQ(parts->query, c.query) << c.text;
    EXPECT_EQ(parts->fragment, c.fragment) << c.text;
  }
  EXPECT_FALSE(split_url("localhost:50051"));
  EXPECT_EQ(leading_authority("localhost:50051/x?y"), "localhost:50051");
}

struct AuthorityCase {
  std::string_view text;
  std::optional<std::string_view> user_info;
  std::string_view host;
  std::optional<std::string_view> port;
  bool bad_brackets;
};

TEST(UrlSplit, CutsAnAuthorityAtTheLastAtAndThePortColon) {
  const AuthorityCase cases[] = {
      {"h", std::nullopt, "h", std::nullopt, false},
      {"h:6379", std::nullopt, "h", "6379", false},
      {"h:", std::nullopt, "h", "", false},
      {"a@b@h:1", "a@b", "h", "1", false},
      {"user:pa:ss@h", "user:pa:ss", "h", std::nullopt, false},
      {"a:b:1", std::nullopt, "a:b", "1", false},  // the last ':' is the port's
      {"[::1]", std::nullopt, "[::1]", std::nullopt, false},
      {"[::1]:443", std::nullopt, "[::1]", "443", false},
      {"[::1", std::nullopt, "[::1", std::nullopt, true},
      {"[::1]x:1", std::nullopt, "[::1]", std::nullopt, true},
      {"", std::nullopt, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const AuthorityParts parts = split_authority(c.text);
    EXPECT_EQ(parts.user_info, c.user_info) << c.text;
    EXPECT_EQ(parts.host, c.host) << c.text;
    EXPECT_EQ(parts.port, c.port) << c.text;
    EXPECT_EQ(parts.bad_brackets, c.bad_brackets) << c.text;
  }
  EXPECT_EQ(unbracketed("[::1]"), "::1");
  EXPECT_EQ(unbracketed("h"), "h");
}

TEST(UrlHost, OnlyTextsThatKeepTheUrlsShape) {
  const std::pair<std::string_view, bool> cases[] = {
      {"localhost", true},
      {"gpu-box.lan", true},
      {"my_host", true},
      {"10.0.0.2", true},
      {"[::1]", true},
      {"[fe80::1]", true},
      {"[::ffff:1.2.3.4]", true},
      {"h\xc3\xa9te", true},
      {"", false},
      {"[]", false},
      {"[::1", false},
      {"[::1]:80", false},
      {"[g::1]", false},
      {"a/b", false},
      {"a@b", false},
      {"a:80", false},
      {"a b", false},
      {"a?x", false},
      {"a#x", false},
      {"a%2f", false},
  };
  for (const auto& [text, accepted] : cases) EXPECT_EQ(is_url_host(text), accepted) << text;
}

TEST(Percent, EncodesAllButTheUnreservedBytes) {
  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode("a/b?c#d%e f"), "a%2Fb%3Fc%23d%25e%20f");
  EXPECT_EQ(percent_encode(std::string("\x00\xff", 2)), "%00%FF");
  EXPECT_EQ(percent_encode(".."), "..");
}

struct DecodeCase {
  std::string_view text;
  std::optional<std::string_view> strict;  // absent: refused
  std::string_view lenient;
};

TEST(Percent, DecodesStrictlyOrLeniently) {
  const DecodeCase cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"a%2Fb%2f", "a/b/", "a/b/"},
      {"%41%4a%4A", "AJJ", "AJJ"},
      {"100%", std::nullopt, "100%"},
      {"%4", std::nullopt, "%4"},
      {"%zz%41", std::nullopt, "%zzA"},
      {"%%41", std::nullopt, "%A"},
  };
  for (const auto& c : cases) {
    const auto strict = percent_decode_strict(c.text);
    if (c.strict) {
      EXPECT_EQ(strict, std::optional<std::string>(std::string(*c.strict))) << c.text;
    } else {
      EXPECT_FALSE(strict) << c.text;
    }
    EXPECT_EQ(percent_decode_lenient(c.text), c.lenient) << c.text;
  }
}

}  // namespace
}  // namespace travik::net::url
