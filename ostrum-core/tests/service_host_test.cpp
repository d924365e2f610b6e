#include "ostrum/service_host.hpp"

#include <gtest/gtest.h>

namespace ostrum {
namespace {

TEST(ServiceDomain, TheRegistrableDomainsAndTheirHosts) {
  struct Case {
    std::string_view host;
    bool expected;
  };
  const Case cases[] = {
      {"ostrum.com", true},
      {".ostrum.com", true},
      {"..WWW.Ostrum.COM", true},
      {"login.veltro.com.cn", true},
      {"veltro.com", true},
      {"ostrum.com.cn", true},
      {"notostrum.com", false},  // ends with the text but not at a label boundary
      {"xveltro.com.cn", false},
      {"ostrum.com.evil.org", false},
      {"ostrum.co", false},
      {"com.cn", false},
      {"", false},
      {"...", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_service_domain(c.host), c.expected) << "host: '" << c.host << "'";
  }
}

TEST(CanonicalWebHost, Table) {
  struct Case {
    std::string_view domain;
    std::optional<ServiceHost> expected;
  };
  const Case cases[] = {
      {"ostrum.com", ServiceHost::global},
      {".ostrum.com", ServiceHost::global},  // cookie-style domain
      {"..www.ostrum.com", ServiceHost::global},
      {"WWW.OSTRUM.COM", ServiceHost::global},
      {"ostrum.com.cn", ServiceHost::china},
      {"WWW.OSTRUM.COM.CN", ServiceHost::china},
      {"www.ostrum.com.", std::nullopt},  // a trailing dot is not removed
      {"app.ostrum.com", std::nullopt},
      {"login.ostrum.com.cn", std::nullopt},
      {"www.www.ostrum.com", std::nullopt},
      {"veltro.com", std::nullopt},
      {"www.veltro.com.cn", std::nullopt},
      {"xostrum.com", std::nullopt},
      {"", std::nullopt},
      {"..", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_web_host(c.domain), c.expected) << "domain: '" << c.domain << "'";
  }
  EXPECT_EQ(host_name(ServiceHost::global), "www.ostrum.com");
  EXPECT_EQ(host_name(ServiceHost::china), "www.ostrum.com.cn");
}

TEST(WithHost, ReplacesOnlyTheHost) {
  auto url = shell::Url::parse("https://www.ostrum.com/tessera?x=1#top");
  ASSERT_TRUE(url);
  auto moved = with_host(*url, "www.ostrum.com.cn");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->str(), "https://www.ostrum.com.cn/tessera?x=1#top");

  EXPECT_FALSE(with_host(*url, "bad host"));
  // about:blank parses, but it has no host that could be replaced.
  auto no_host = shell::Url::parse("about:blank");
  ASSERT_TRUE(no_host);
  EXPECT_FALSE(with_host(*no_host, "www.ostrum.com"));
}

TEST(AppUrlStateTest, MovesBetweenHosts) {
  AppUrlState state(*shell::Url::parse("https://www.ostrum.com/tessera"));
  // A move to the host already in use returns false, so true means that the URL changed.
  EXPECT_FALSE(state.move_to_host("www.ostrum.com"));
  EXPECT_TRUE(state.move_to_host("www.ostrum.com.cn"));
  EXPECT_EQ(state.get().str(), "https://www.ostrum.com.cn/tessera");
  EXPECT_FALSE(state.move_to_host("not a host"));
  EXPECT_EQ(state.get().str(), "https://www.ostrum.com.cn/tessera");
}

}  // namespace
}  // namespace ostrum
