#include "base/url.h"

#include <optional>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace {

TEST(ParseURL, SplitsIntoItsParts) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
    const char* hostname;
    const char* port;
  };
  const Case cases[] = {
      {"https://erp.example.com/base", "https", "erp.example.com", "/base", "erp.example.com", ""},
      {"HTTPS://ERP.EXAMPLE.COM", "https", "ERP.EXAMPLE.COM", "", "ERP.EXAMPLE.COM", ""},
      {"http://127.0.0.1:9765/api/status?x=1#top", "http", "127.0.0.1:9765", "/api/status", "127.0.0.1", "9765"},
      {"http://[::1]:8080/", "http", "[::1]:8080", "/", "::1", "8080"},
      {"http://[::1]/", "http", "[::1]", "/", "::1", ""},
      {"http://[fe80::1%25eth0]:9/", "http", "[fe80::1%eth0]:9", "/", "fe80::1%eth0", "9"},
      {"http://host:/", "http", "host:", "/", "host", ""},
      {"http://user:p%40ss@proxy.example:3128", "http", "proxy.example:3128", "", "proxy.example", "3128"},
      {"https:", "https", "", "", "", ""},                      // scheme alone: no host
      {"proxy.example:3128", "proxy.example", "", "", "", ""},  // reads as scheme + opaque
      {"/a%20b", "", "", "/a b", "", ""},
      {"//host/x", "", "host", "/x", "host", ""},
      {"", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto u = base::ParseURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
  }
  auto u = base::ParseURL("http://user:p%40ss@proxy.example:3128?#frag%21");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->hasUser && u->hasPassword);
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_TRUE(u->forceQuery);
  EXPECT_EQ(u->fragment, "frag!");
  EXPECT_EQ(base::ParseURL("mailto:a@b")->opaque, "a@b");
}

TEST(ParseURL, RejectsMalformedAddresses) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"http://exa mple.com", R"(parse "http://exa mple.com": invalid character " " in host name)"},
      {"http://host:port", R"(parse "http://host:port": invalid port ":port" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://[::1]x", R"(parse "http://[::1]x": invalid port "x" after host)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"1http://x", R"(parse "1http://x": first path segment in URL cannot contain colon)"},
      {"http://a\nb", "parse \"http://a\\nb\": net/url: invalid control character in URL"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")"},
      {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
      {"http://a b@host/", R"(parse "http://a b@host/": net/url: invalid userinfo)"},
      {"http://x/#%zz", R"(parse "http://x/#%zz": invalid URL escape "%zz")"},
  };
  for (const Case& c : cases) {
    auto u = base::ParseURL(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().Message(), c.want);
  }
}

TEST(ParseHost, TakesOnlyAHostAndItsPort) {
  struct Case {
    const char* in;
    const char* host;  // unescaped, when it parses
    const char* err;   // else the error
  };
  const Case cases[] = {
      {"127.0.0.1:9000", "127.0.0.1:9000", ""},
      {"erp.example.com", "erp.example.com", ""},
      {"[::1]:9000", "[::1]:9000", ""},
      {"[fe80::1%25eth0]:9000", "[fe80::1%eth0]:9000", ""},
      {"caf\xc3\xa9.example:80", "caf\xc3\xa9.example:80", ""},
      {"a b:9000", "", R"(invalid character " " in host name)"},
      {"evil.example/path?:9000", "", R"(invalid character "/" in host name)"},
      {"user@127.0.0.1:9000", "", R"(invalid character "@" in host name)"},
      {"h#x:9000", "", R"(invalid character "#" in host name)"},
      {"host:port", "", R"(invalid port ":port" after host)"},
      {"[::1", "", "missing ']' in host"},
      {"[fe80::1%eth0]:9000", "", R"(invalid URL escape "%et")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto h = base::ParseHost(c.in);
    if (*c.err == '\0') {
      ASSERT_TRUE(h) << h.error().Message();
      EXPECT_EQ(*h, c.host);
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().Message(), c.err);
    }
  }
}

TEST(SplitHostPort, TakesHostColonPortAndNothingElse) {
  struct Case {
    const char* in;
    std::optional<std::pair<std::string_view, std::string_view>> want;
  };
  using HP = std::pair<std::string_view, std::string_view>;
  const Case cases[] = {
      {"localhost:9765", HP{"localhost", "9765"}},
      {"[::1]:9765", HP{"::1", "9765"}},
      {"127.0.0.1:", HP{"127.0.0.1", ""}},
      {":80", HP{"", "80"}},
      {"host:abc", HP{"host", "abc"}},  // the port is not judged here
      {"localhost", std::nullopt},
      {"[::1]", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]x:80", std::nullopt},
      {"a]b:80", std::nullopt},
      {"a[b:80", std::nullopt},
      {"[a]b]:80", std::nullopt},
      {"[::1]:80]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<base::HostPort> got = base::SplitHostPort(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->host, c.want->first);
      EXPECT_EQ(got->port, c.want->second);
    }
  }
}

TEST(PathEscape, EscapesOneSegment) {
  EXPECT_EQ(base::PathEscape("abc-_.~XYZ019"), "abc-_.~XYZ019");
  EXPECT_EQ(base::PathEscape("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(base::PathEscape("$&+:=@"), "$&+:=@");
  EXPECT_EQ(base::PathEscape(";,?#%!*'()"), "%3B%2C%3F%23%25%21%2A%27%28%29");
  EXPECT_EQ(base::PathEscape("caf\xc3\xa9"), "caf%C3%A9");
  EXPECT_EQ(base::PathEscape(""), "");
}

// Two spellings of one server are one origin; a different scheme, host or
// port is another; what is not an http(s) address has none.
TEST(Origin, NamesSchemeHostAndPort) {
  const struct {
    std::string_view url, want;
  } cases[] = {
      {"https://erp.example.com", "https://erp.example.com:443"},
      {"HTTPS://ERP.Example.com:443/a/b?q#f", "https://erp.example.com:443"},
      {"http://erp.example.com/x", "http://erp.example.com:80"},
      {"http://erp.example.com:0080", "http://erp.example.com:80"},
      {"https://user:pw@erp.example.com:8443/", "https://erp.example.com:8443"},
      {"http://[::1]:9/", "http://[::1]:9"},
      {"ftp://erp.example.com", ""},
      {"erp.example.com", ""},
      {"localhost:36523", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Origin(c.url), c.want) << c.url;
}

}  // namespace
