// QtNetwork's answer turned into the sessions' route, and the system resolver
// as it reads this system's settings (here: the environment).

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/scoped_environment.h"
#include "support/case_name.h"
#include "window/system_proxies.h"

namespace morvane {
namespace {

using platform::ProxyChoice;

struct ChoiceCase {
  const char* name;
  QList<QNetworkProxy> answer;
  std::optional<std::string> proxyURL;  // none: direct
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class ProxyChoiceFromAnswer : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ProxyChoiceFromAnswer, TakesTheFirstUsableEntry) {
  const ChoiceCase& c = GetParam();
  const ProxyChoice choice = proxyChoiceFrom(c.answer);
  if (c.proxyURL) {
    EXPECT_EQ(choice.route, ProxyChoice::Route::proxy);
    EXPECT_EQ(choice.proxyURL, *c.proxyURL);
  } else {
    EXPECT_EQ(choice.route, ProxyChoice::Route::direct) << choice.proxyURL;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ProxyChoiceFromAnswer,
    ::testing::Values(
        ChoiceCase{"empty_answer", {}, std::nullopt},
        ChoiceCase{"no_proxy", {QNetworkProxy(QNetworkProxy::NoProxy)}, std::nullopt},
        ChoiceCase{"http_proxy",
                   {QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.example", 3128)},
                   "http://proxy.example:3128"},
        ChoiceCase{"socks5_proxy_resolves_names",
                   {QNetworkProxy(QNetworkProxy::Socks5Proxy, "10.0.0.1", 1080)},
                   "socks5h://10.0.0.1:1080"},
        ChoiceCase{"ipv6_host_in_brackets",
                   {QNetworkProxy(QNetworkProxy::HttpProxy, "::1", 8080)},
                   "http://[::1]:8080"},
        ChoiceCase{"credentials_percent_encoded",
                   {QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.example", 8080, "us er", "p@ss:w/rd")},
                   "http://us%20er:p%40ss%3Aw%2Frd@proxy.example:8080"},
        ChoiceCase{"unusable_entries_skipped",
                   {QNetworkProxy(QNetworkProxy::FtpCachingProxy, "ftp.example", 21),
                    QNetworkProxy(QNetworkProxy::HttpProxy, "", 8080),
                    QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.example", 8080)},
                   "http://proxy.example:8080"},
        ChoiceCase{"direct_listed_first_wins",
                   {QNetworkProxy(QNetworkProxy::NoProxy),
                    QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.example", 8080)},
                   std::nullopt}),
    test_support::CaseName{});

TEST(SystemProxyResolver, ReadsTheEnvironmentOnThisSystem) {
  const test_support::ScopedEnvironment http("http_proxy", "http://proxy.example:3128"),
      https("https_proxy", "http://proxy.example:3128"), noProxy("no_proxy", "updates.internal.example");
  const platform::ProxyResolver resolve = systemProxyResolver();
  ASSERT_TRUE(resolve);
  const ProxyChoice outside = resolve("https://updates.morvane.example/latest-mac.yml");
  EXPECT_EQ(outside.route, ProxyChoice::Route::proxy);
  EXPECT_EQ(outside.proxyURL, "http://proxy.example:3128");
  const ProxyChoice excepted = resolve("https://updates.internal.example/latest-mac.yml");
  EXPECT_EQ(excepted.route, ProxyChoice::Route::direct) << excepted.proxyURL;
}

TEST(SystemProxyResolver, DirectWithoutSettings) {
  const test_support::ScopedEnvironment http("http_proxy", std::nullopt), https("https_proxy", std::nullopt),
      upper("HTTPS_PROXY", std::nullopt), all("all_proxy", std::nullopt);
  EXPECT_EQ(systemProxyResolver()("https://updates.morvane.example/latest-mac.yml").route,
            ProxyChoice::Route::direct);
}

}  // namespace
}  // namespace morvane
