#include "llm/pricing/catalogue.h"

#include <gtest/gtest.h>

#include "base/json/record.h"

using namespace travik::llm::pricing;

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
