#include "config/config.h"

#include <gtest/gtest.h>

namespace {

TEST(Config, DefaultsAreTheDocumentedOnes) {
  config::Config c = config::Default();
  EXPECT_EQ(c.Server.BaseURL, "");
  EXPECT_EQ(c.Server.Proxy, "");
  EXPECT_EQ(c.Tally.Host, "127.0.0.1");
  EXPECT_EQ(c.Tally.Port, 9000);
  EXPECT_EQ(c.Tally.Encoding, "utf16le");
  EXPECT_EQ(c.Tally.TimeoutMS, 180000);
  EXPECT_EQ(c.UI.Port, 9765);
  EXPECT_EQ(c.TallyAddress(), "127.0.0.1:9000");
  c.Tally.Host = "::1";
  EXPECT_EQ(c.TallyAddress(), "[::1]:9000");
}

TEST(Config, NormalizeRepairsInsteadOfFailing) {
  config::Config c;
  c.Server.BaseURL = " \t https://erp.example.com/tenant/// \n";
  c.Server.ClientID = "  agent-7 ";
  c.Server.ClientSecretSealed = "  plain: keep me  ";
  c.Server.Proxy = " SyStEm ";
  c.Tally.Host = "";
  c.Tally.Port = -5;
  c.Tally.Encoding = "UTF8";
  c.Tally.TimeoutMS = 0;
  c.Tally.Company =
      "\xc2\xa0"
      "Acme Ltd ";  // no-break space is white space too
  c.UI.Port = 0;
  c.Normalize();
  EXPECT_EQ(c.Server.BaseURL, "https://erp.example.com/tenant");
  EXPECT_EQ(c.Server.ClientID, "agent-7");
  EXPECT_EQ(c.Server.ClientSecretSealed, "  plain: keep me  ");
  EXPECT_EQ(c.Server.Proxy, "");
  EXPECT_EQ(c.Tally.Host, "127.0.0.1");
  EXPECT_EQ(c.Tally.Port, 9000);
  EXPECT_EQ(c.Tally.Encoding, "utf16le");
  EXPECT_EQ(c.Tally.TimeoutMS, 180000);
  EXPECT_EQ(c.Tally.Company, "Acme Ltd");
  EXPECT_EQ(c.UI.Port, 9765);

  config::Config d;
  d.Server.Proxy = "NONE";
  d.Tally.Host = "  ";
  d.Tally.Port = 70000;
  d.Tally.Encoding = "utf8";
  d.Normalize();
  EXPECT_EQ(d.Server.Proxy, "NONE");
  EXPECT_EQ(d.Tally.Host, "  ");
  EXPECT_EQ(d.Tally.Port, 70000);
  EXPECT_EQ(d.Tally.Encoding, "utf8");
  for (const char* other : {"utf-8", "UTF-8", "utf16", ""}) {
    config::Config e;
    e.Tally.Encoding = other;
    e.Normalize();
    EXPECT_EQ(e.Tally.Encoding, "utf16le") << other;
  }
}

// The address ends in neither white space nor "/", however the two are
// mixed at its end, so normalising twice gives what normalising once gave.
TEST(Config, NormalizeStripsBlanksAndSlashesMixedAtTheEnd) {
  for (const char* text : {" http://a// /", "http://a/ \t/ \n", "http://a \xe2\x80\x83/", " / "}) {
    config::Config c;
    c.Server.BaseURL = text;
    c.Normalize();
    const std::string once = c.Server.BaseURL;
    EXPECT_TRUE(once == "http://a" || once.empty()) << text << " -> " << once;
    c.Normalize();
    EXPECT_EQ(c.Server.BaseURL, once) << text;
  }
}

TEST(Config, ValidateListsEveryProblemInOrder) {
  struct Case {
    const char* baseURL;
    const char* clientID;
    const char* secret;
    const char* proxy;
    const char* want;  // "" for valid
  };
  const char* kProxyMsg = R"(proxy must be "system", "none" or a full http(s):// URL)";
  const Case cases[] = {
      {"", "", "", "", "Quillmere server URL is not set; client id is not set; client secret is not set"},
      {"", "id", "s", "", "Quillmere server URL is not set"},
      {"https://erp.example.com", "id", "s", "", ""},
      {"HTTPS://ERP.EXAMPLE.COM", "id", "s", "", ""},
      {"http://erp.example.com:8080/base", "id", "s", "", ""},
      {"ftp://erp.example.com", "id", "s", "", "Quillmere server URL must be a full http(s):// URL"},
      {"https://", "id", "s", "", "Quillmere server URL must be a full http(s):// URL"},
      {"erp.example.com", "id", "s", "", "Quillmere server URL must be a full http(s):// URL"},
      {"https://exa mple.com", "id", "s", "", "Quillmere server URL must be a full http(s):// URL"},
      {"https://erp.example.com", "id", "s", "NONE", ""},
      {"https://erp.example.com", "id", "s", "http://proxy.local:3128", ""},
      {"https://erp.example.com", "id", "s", "proxy.local:3128", kProxyMsg},
      {"https://erp.example.com", "id", "s", "socks5://proxy.local:1080", kProxyMsg},
      {"ftp://x", "", "s", "proxy:1",
       "Quillmere server URL must be a full http(s):// URL; client id is not set; "
       "proxy must be \"system\", \"none\" or a full http(s):// URL"},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.Server.BaseURL = c.baseURL;
    cfg.Server.ClientID = c.clientID;
    cfg.Server.ClientSecretSealed = c.secret;
    cfg.Server.Proxy = c.proxy;
    cfg.Normalize();
    config::Config before = cfg;
    base::Error err = cfg.Validate();
    EXPECT_EQ(err.Message(), c.want) << c.baseURL << " / " << c.proxy;
    EXPECT_EQ(base::json::Encode(cfg), base::json::Encode(before)) << "Validate changed the record";
  }
}

}  // namespace

namespace {

TEST(ProxyPassword, IsMaskedForShowingAndKeptWhenSentBackMasked) {
  const std::string dots = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
  struct Case {
    std::string stored, shown;
  };
  const Case cases[] = {
      {"http://ops:pw@proxy:3128", "http://ops:" + dots + "@proxy:3128"},
      {"https://ops:p:w@proxy/x?y@z", "https://ops:" + dots + "@proxy/x?y@z"},
      {"http://ops@proxy:3128", "http://ops@proxy:3128"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"system", "system"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(config::MaskProxy(c.stored), c.shown);
    EXPECT_EQ(config::KeepProxyPassword(c.shown, c.stored), c.stored);
  }
  EXPECT_EQ(config::KeepProxyPassword("http://ops:new@proxy:3128", "http://ops:pw@proxy:3128"),
            "http://ops:new@proxy:3128");
  // The password belongs to the proxy it was entered for: kept for another
  // host, port, scheme or user, it would go there.
  for (const std::string& elsewhere : {"http://ops:" + dots + "@other:3128", "http://ops:" + dots + "@proxy:8080",
                                       "https://ops:" + dots + "@proxy:3128", "http://root:" + dots + "@proxy:3128"}) {
    SCOPED_TRACE(elsewhere);
    base::Result<std::string> kept = config::KeepProxyPassword(elsewhere, "http://ops:pw@proxy:3128");
    ASSERT_FALSE(kept);
    EXPECT_EQ(config::FieldOf(kept.error()), "proxy");
    EXPECT_EQ(kept.error().Message().find("pw"), std::string::npos);
  }
}

}  // namespace
