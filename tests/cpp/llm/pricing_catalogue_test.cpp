#include "llm/pricing/catalogue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "llm/pricing/registry.h"
#include "support/mock_http.h"
#include "support/run_task.h"

using namespace travik::llm::pricing;
using travik::llm::TravikError;
using travik::testing::MockHttp;
using travik::testing::run;
using travik::testing::ScopedEnv;

TEST(PricingCatalogue, ReadsTheCatalogueForms) {
  auto file = travik::json::from_json_text<PricingFile>(
      R"({"models": {"a": [1, 2, null, 0.5], "a": {"input_per_million": 3, "output_per_million": 4}}, "x": 1})");
  ASSERT_TRUE(file) << file.error().display();
  ASSERT_EQ(file->models.size(), 1u);  // a repeated key counts once, the last value wins
  EXPECT_EQ(file->models.at("a").input_per_million, 3.0);

  auto array_form = travik::json::from_json_text<PricingFile>(R"([{"m": [1, 2, null, null]}])");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->models.at("m").output_per_million, 2.0);

  const std::pair<const char*, const char*> failures[] = {
      {R"({"models": {"m": [1, 2, null]}})",
       "invalid length 3, expected struct PricingEntry with 4 elements at line 1 column 29"},
      {R"([])", "invalid length 0, expected struct PricingFile with 1 element at line 1 column 2"},
      {R"({"models": {"m": {"input_per_million": "1", "output_per_million": 2}}})",
       "invalid type: string \"1\", expected f64 at line 1 column 42"},
      {R"("models")", "invalid type: string \"models\", expected struct PricingFile at line 1 column 8"},
  };
  for (const auto& [text, message] : failures) {
    auto result = travik::json::from_json_text<PricingFile>(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().display(), message) << text;
  }
}

TEST(PricingCatalogue, PercentEncodesOneSegment) {
  EXPECT_EQ(percent_encode_path_segment("gpt-4o"), "gpt-4o");
  EXPECT_EQ(percent_encode_path_segment("a/b?c=d#e f"), "a%2Fb%3Fc%3Dd%23e%20f");
  EXPECT_EQ(percent_encode_path_segment("..%"), "..%25");
  EXPECT_EQ(percent_encode_path_segment(".."), "%2E%2E");
  EXPECT_EQ(percent_encode_path_segment("."), "%2E");
  EXPECT_EQ(percent_encode_path_segment("é"), "%C3%A9");
}

TEST(PricingCatalogue, ErrorTextsShowNoKeyFromTheUrl) {
  travik::testing::MockHttp server;
  server.add_route({{"path", "/p.json"}, {"status", 500}, {"body", "oops"}});
  server.add_route({{"path", "/m/one"}, {"status", 503}, {"body", "oops"}});
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string url;
    std::string error;  // empty: a transport failure, checked for the canary only
  };
  const std::string prefix = "completion error: invalid response: pricing fetch from ";
  const std::vector<Case> cases = {
      {"http://user:CANARY@" + host + "/p.json", prefix + "http://" + host + "/p.json returned HTTP 500"},
      {"http://" + host + "/p.json?api_key=CANARY",
       prefix + "http://" + host + "/p.json?api_key=[REDACTED] returned HTTP 500"},
      {"http://user:CANARY@127.0.0.1:1/p.json?api_key=CANARY", ""},
  };
  for (const auto& c : cases) {
    auto refreshed = run(refresh_default_with_url(c.url));
    ASSERT_FALSE(refreshed.has_value()) << c.url;
    const std::string shown = refreshed.error().display();
    EXPECT_EQ(shown.find("CANARY"), std::string::npos) << shown;
    if (c.error.empty()) EXPECT_TRUE(shown.starts_with("request failed: ")) << shown;
    else EXPECT_EQ(shown, c.error);
  }

  auto one = run(fetch_one_default_with_url_base("http://user:CANARY@" + host + "/m/", "one"));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().display(), prefix + "http://" + host + "/m/one returned HTTP 503");
}

TEST(PricingCatalogue, RefusesNegativeAndNonFinitePrices) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    PricingEntry entry;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {{0.0, 0.0, std::nullopt, std::nullopt}, nullptr},
      {{-0.0, 1e300, 0.04, 0.5}, nullptr},
      {{-1.0, 2.0, std::nullopt, std::nullopt}, "pricing for m has input_per_million -1"},
      {{1.0, kNan, std::nullopt, std::nullopt}, "pricing for m has output_per_million nan"},
      {{kInf, 2.0, std::nullopt, std::nullopt}, "pricing for m has input_per_million inf"},
      {{1.0, -kInf, std::nullopt, std::nullopt}, "pricing for m has output_per_million -inf"},
      {{1.0, 2.0, -0.25, std::nullopt}, "pricing for m has per_image -0.25"},
      {{1.0, 2.0, std::nullopt, kNan}, "pricing for m has per_second nan"},
      {{1.0, 2.0, 0.5, -kInf}, "pricing for m has per_second -inf"},
      {{-1.0, -2.0, std::nullopt, std::nullopt}, "pricing for m has input_per_million -1"},  // the first one
  };
  for (const auto& c : cases) {
    auto pricing = checked_pricing("m", c.entry);
    std::string shown = c.refusal ? c.refusal : "accepted";
    if (!c.refusal) {
      ASSERT_TRUE(pricing) << shown << ": " << pricing.error().display();
      EXPECT_EQ(*pricing, c.entry.to_pricing());
      continue;
    }
    ASSERT_FALSE(pricing) << shown;
    EXPECT_EQ(pricing.error().kind(), TravikError::Kind::Completion) << shown;
    EXPECT_EQ(pricing.error().display(), fmt::format("completion error: invalid response: {}; a price must be finite "
                                                     "and not negative",
                                                     c.refusal));
  }
}

class PricingFetchTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.clear_proxies(); }
  ScopedEnv env_;
};

TEST_F(PricingFetchTest, RefusedPricesRegisterNothing) {
  MockHttp server;
  server.add_route(
      {{"path", "/negative.json"},
       {"body", R"({"models": {"caps-fine-model": [1, 2, null, null], "caps-bad-model": [1, -2, null, null]}})"}});
  server.add_route(
      {{"path", "/overflow.json"}, {"body", R"({"models": {"caps-huge-model": [1e400, 2, null, null]}})"}});
  server.add_route({{"path", "/one/caps-negative-one"},
                    {"body", R"({"input_per_million": 1, "output_per_million": 2, "per_image": -3})"}});

  auto negative = run(refresh_default_with_url(server.url("/negative.json")));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().display(),
            "completion error: invalid response: pricing for caps-bad-model has output_per_million -2; a price must be "
            "finite and not negative");
  EXPECT_FALSE(lookup_pricing("caps-fine-model"));

  // A number too large for a double is already refused by the reader.
  auto overflow = run(refresh_default_with_url(server.url("/overflow.json")));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().display(), "serialization error: number out of range at line 1 column 37");
  EXPECT_FALSE(lookup_pricing("caps-huge-model"));

  auto one = run(fetch_one_default_with_url_base(server.url("/one/"), "caps-negative-one"));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().display(),
            "completion error: invalid response: pricing for caps-negative-one has per_image -3; a price must be "
            "finite and not negative");
  EXPECT_FALSE(lookup_pricing("caps-negative-one"));
}

TEST_F(PricingFetchTest, CatalogueBodyIsCappedAt64MiB) {
  // Announced lengths with a short body: the cap refuses before reading, a length within it is read (and
  // found short here).
  MockHttp server;
  server.add_route({{"path", "/over.json"}, {"content_length", kMaxPricingBodyBytes + 1}, {"body", "{}"}});
  server.add_route({{"path", "/at-cap.json"}, {"content_length", kMaxPricingBodyBytes}, {"body", "{}"}});
  server.add_route({{"path", "/one/over"}, {"content_length", kMaxPricingBodyBytes + 1}, {"body", "{}"}});

  const std::string kRefusal = "request failed: response body exceeds the limit of 67108864 bytes";
  auto over = run(refresh_default_with_url(server.url("/over.json")));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), TravikError::Kind::Request);
  EXPECT_EQ(over.error().display(), kRefusal);

  auto one = run(fetch_one_default_with_url_base(server.url("/one/"), "over"));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().display(), kRefusal);

  auto at_cap = run(refresh_default_with_url(server.url("/at-cap.json")));
  ASSERT_FALSE(at_cap);
  EXPECT_NE(at_cap.error().display(), kRefusal);
}
