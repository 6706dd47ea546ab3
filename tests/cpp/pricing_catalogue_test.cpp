#include "llm/pricing/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/record.h"
#include "support/mock_http.h"
#include "support/run_task.h"

using namespace travik::llm::pricing;
using travik::testing::run;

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
      {"http://" + host + "/p.json?api_key=CANARY", prefix + "http://" + host + "/p.json returned HTTP 500"},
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
