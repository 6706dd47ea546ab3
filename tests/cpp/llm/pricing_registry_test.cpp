#include "llm/pricing/registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace travik::llm::pricing;

TEST(PricingRegistry, NormalizesModelIds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"openai/GPT-4o-2024-08-06", "gpt-4o"},
      {"anthropic/claude-sonnet-4-5-20250929", "claude-sonnet-4-5"},
      {"meta-llama/Llama-3.3-70B-Instruct-Turbo", "llama-3.3-70b-instruct-turbo"},
      {"mistral-large-v2", "mistral-large"},
      {"anthropic.claude-sonnet-4-5-20250929-v1:0", "anthropic.claude-sonnet-4-5-20250929"},
      {"llama-3.3-70b-versatile", "llama-3.3-70b-versatile"},
      {"model-1234567", "model-1234567"},
      {"claude-opus-4-20250929", "claude-opus-4"},
      {"claude-opus-4-2025-09-29", "claude-opus-4"},
      {"claude-opus-4.20250929", "claude-opus-4.20250929"},
      {"vendor/", ""},
      {"-12345678", ""},
      {"x-v", "x-v"},
      {"x-v1.2:3", "x"},
      {"x-v1b", "x-v1b"},
      {"model-2024-01-01-v2", "model-2024-01-01"},
      {"modèle-ÉTÉ-2024", "modèle-été-2024"},
      {"a-ÉÉÉ-01-01", "a-ééé-01-01"},  // multi-byte characters inside the last 11 bytes
      {"ΟΔΟΣ", "οδος"},                // full mapping: final sigma
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_model_id(input), expected) << input;
}

TEST(PricingRegistry, LooksUpBuiltinsAndRegistrations) {
  auto gpt4o = lookup_pricing("gpt-4o");
  ASSERT_TRUE(gpt4o);
  EXPECT_EQ(*gpt4o, (ModelPricing{2.50, 10.00, {}, {}}));
  EXPECT_EQ(lookup_pricing("OpenAI/GPT-4O-MINI")->input_per_million, 0.15);
  EXPECT_TRUE(lookup_pricing("claude-opus-4-2025-09-29"));
  EXPECT_FALSE(lookup_pricing("claude-opus-4.20250929"));
  EXPECT_FALSE(lookup_pricing("vendor/"));
  EXPECT_EQ(builtin_pricing().size(), 19u);

  register_pricing("My-Model", ModelPricing{1.0, 2.0, 0.04, {}});
  EXPECT_EQ(*lookup_pricing("provider/my-model"), (ModelPricing{1.0, 2.0, 0.04, {}}));
  register_pricing("my-model", ModelPricing{3.0, 4.0, {}, {}});  // replaces wholly
  EXPECT_EQ(*lookup_pricing("MY-MODEL"), (ModelPricing{3.0, 4.0, {}, {}}));
}

TEST(PricingRegistry, CostRules) {
  ModelPricing p{2.0, 8.0, 0.04, 0.5};
  EXPECT_DOUBLE_EQ(completion_cost(p, 1000, 500), 2.0 * 1000 / 1e6 + 8.0 * 500 / 1e6);
  EXPECT_EQ(*image_cost(p, 3), 0.04 * 3.0);
  EXPECT_EQ(*duration_cost(p, 2.5), 1.25);
  EXPECT_FALSE(image_cost(ModelPricing{}, 3));
  EXPECT_FALSE(duration_cost(ModelPricing{}, 1.0));
}

TEST(PricingRegistry, PricingOfListedPrices) {
  struct Case {
    const char* name;
    travik::llm::ListedPrices listed;
    std::optional<ModelPricing> expected;
  };
  const std::vector<Case> cases = {
      {"nothing listed", {}, std::nullopt},
      {"tokens", {1.0, 2.0, {}, {}}, ModelPricing{1.0, 2.0, {}, {}}},
      {"input only", {1.5, {}, {}, {}}, ModelPricing{1.5, 0.0, {}, {}}},
      {"per image only", {{}, {}, 0.04, {}}, ModelPricing{0.0, 0.0, 0.04, {}}},
      {"per second only", {{}, {}, {}, 0.01}, ModelPricing{0.0, 0.0, {}, 0.01}},
      {"zero is a price", {0.0, {}, {}, {}}, ModelPricing{0.0, 0.0, {}, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(pricing_of_listed(c.listed), c.expected) << c.name;
}

TEST(PricingRegistry, ConcurrentLookupsAndRegistrations) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        register_pricing("load/m-" + std::to_string(t) + "-" + std::to_string(i % 50),
                         ModelPricing{1.0 * t, 1.0, {}, {}});
        ASSERT_TRUE(lookup_pricing("gpt-4.1"));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(lookup_pricing("m-7-49")->input_per_million, 7.0);
}
