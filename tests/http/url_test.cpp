/*
 * Pins down the URL helpers through tables of inputs and expected results, down to the exact error
 * texts. Parsing and the two request checks come first, then redaction and origins, then the tests
 * for local addresses, equal origins and service IDs. The tests share no state, so each can run
 * alone or in any order.
 */
#include "sidecar/http/url.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace sidecar {
namespace {

TEST(UrlTest, ParseURLSplitsAndNamesTheFault) {
  struct Case {
    std::string_view raw;
    std::string_view scheme, host, path;  // when it parses
    std::string_view err;                 // when it does not
  };
  // The first row shows what is normalised: the scheme becomes lower case and %20 a space, while
  // the host keeps its case and its port. In "a:b/c" the text after the colon is not a path, so
  // path stays empty.
  const Case cases[] = {
      {"HTTP://Example.com:8080/a%20b?q=1#f", "http", "Example.com:8080", "/a b", ""},
      {"mailto:someone", "mailto", "", "", ""},
      {"/relative/path", "", "", "/relative/path", ""},
      {"http://h/%zz", "", "", "", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/\x01", "", "", "", "parse \"http://h/\\x01\": net/url: invalid control character in URL"},
      {"://h/", "", "", "", R"(parse "://h/": missing protocol scheme)"},
      {"a:b/c", "a", "", "", ""},
      {"1a:b/c", "", "", "", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
      {"http://h:8x/", "", "", "", R"(parse "http://h:8x/": invalid port ":8x" after host)"},
      {"http://u s@h/", "", "", "", R"(parse "http://u s@h/": net/url: invalid userinfo)"},
      {"http://h/#%zz", "", "", "", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<ParsedURL> u = ParseURL(c.raw);
    // An empty err marks a row that must parse, so a row expecting a failure needs its full
    // message here.
    if (!c.err.empty()) {
      // ASSERT leaves the whole test on failure, so error() is not read from a result that holds a
      // value; later rows are then skipped.
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().message, c.err);
      continue;
    }
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
  }
}

// Both checks run on each URL, and an empty text means that check must pass. They differ on
// purpose: "%4" fails only the escape check, a raw space only the sendable check, and \x7f fails
// both with different wording.
TEST(UrlTest, RequestChecksKeepTheirCallersTexts) {
  EXPECT_TRUE(CheckURLEscapes("http://h/a%2Fb?x=%41"));
  struct Case {
    std::string_view url;
    std::string_view escapesErr;  // CheckURLEscapes
    std::string_view sendErr;     // CheckSendableURL
  };
  const Case cases[] = {
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")", ""},
      {"http://h/\x7f", "parse \"http://h/\\x7f\": invalid control character in URL",
       "parse \"http://h/\\x7f\": invalid character in URL"},
      {"http://h/a b", "", R"(parse "http://h/a b": invalid character in URL)"},
      {"h/a", "", R"(parse "h/a": missing protocol scheme)"},
      {"ftp://h/a", "", R"(parse "ftp://h/a": unsupported protocol scheme "ftp")"},
      {"https:///a", "", R"(parse "https:///a": missing host)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Status st = CheckURLEscapes(c.url);
    if (c.escapesErr.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.escapesErr);
    }
    const Status sendable = CheckSendableURL(c.url);
    if (c.sendErr.empty()) {
      EXPECT_TRUE(sendable);
    } else {
      ASSERT_FALSE(sendable);
      EXPECT_EQ(sendable.error().message, c.sendErr);
    }
  }
}

// An "@" in the query must not be taken for the end of user info. Redaction hides the password but
// keeps the user name, and OriginOf lowers the case of scheme and host where SchemeOf leaves it
// alone.
TEST(UrlTest, RedactionAndOriginLookOnlyAtTheAuthority) {
  EXPECT_EQ(RedactedURL("http://user:secret@h:1/p?q=a:b@c"), "http://user:***@h:1/p?q=a:b@c");
  EXPECT_EQ(RedactedURL("http://h/p?user=a:b@c"), "http://h/p?user=a:b@c");
  EXPECT_EQ(OriginOf("HTTPS://Host:443/Path"), "https://host:443");
  EXPECT_EQ(SchemeOf("Http://h"), "Http");
  EXPECT_EQ(SchemeOf("no-scheme"), "");
}

TEST(UrlTest, AddressesOfThisMachineOrItsNetworkAreToldFromTheInternet) {
  struct Case {
    const char* literal;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"100.64.0.1", true},
      {"0.0.0.0", true},
      {"::1", true},
      {"[::1]", true},
      {"::", true},
      {"fd00::1", true},
      {"fe80::1", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:10.0.0.1]", true},
      {"172.32.0.1", false},
      {"100.128.0.1", false},
      {"8.8.8.8", false},
      {"2001:db8::1", false},
      {"::ffff:8.8.8.8", false},
      {"localhost", false},
      {"", false},
      {"1.2.3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    EXPECT_EQ(IsLocalAddress(c.literal), c.local);
  }
  // Host names count here, whatever their case, with a trailing dot or as a subdomain of
  // localhost.
  for (const char* url : {"http://localhost:8080/a", "https://LOCALHOST./a", "http://api.localhost/a",
                          "http://127.0.0.1/", "http://[::1]:9/a", "http://user@10.0.0.1/a"})
    EXPECT_TRUE(NamesLocalHost(url)) << url;
  for (const char* url : {"https://cdn.example.com/a.png", "https://localhost.example.com/a", "https://8.8.8.8/a"})
    EXPECT_FALSE(NamesLocalHost(url)) << url;
}

TEST(UrlTest, OriginsAndServiceIDs) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } origins[] = {
      {"https://api.example.com/v1/x", "https://API.example.com:443/other?q", true},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b", true},
      {"https://api.example.com/v1", "http://api.example.com/v1", false},
      {"https://api.example.com/v1", "https://api.example.com:8443/v1", false},
      {"https://api.example.com/v1", "https://evil.example/v1", false},
      {"http://127.0.0.1:8080/a", "http://localhost:8080/a", false},
      {"not a url", "not a url", false},
  };
  // A missing port equals the scheme's default, so https with and without :443 match. Names are
  // not resolved, and text that is no URL does not even match itself.
  for (const auto& c : origins) EXPECT_EQ(SameOrigin(c.a, c.b), c.same) << c.a << " / " << c.b;
  for (const char* id : {"p-1", "abc_DEF_123", "t"}) EXPECT_TRUE(IsSafeServiceID(id)) << id;
  // The last entry has only allowed characters and fails on length alone.
  for (const std::string& id :
       std::vector<std::string>{"", "../x", "a/b", "a?b", "a%2Fb", "a b", "a.b", std::string(129, 'a')})
    EXPECT_FALSE(IsSafeServiceID(id)) << id;
}

}  // namespace
}  // namespace sidecar
