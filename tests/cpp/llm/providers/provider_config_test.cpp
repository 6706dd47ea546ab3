// API-key resolution, the OpenAI-compatible configuration and its auth headers, and the presets that fill it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "llm/providers/common/api_key.h"
#include "llm/providers/openai_compat/openai_compat_config.h"
#include "llm/providers/openai_compat/presets.h"

using travik::llm::TravikError;
using travik::net::http::HeaderPairs;
using travik::net::http::HttpMethod;
using travik::net::http::HttpRequest;
using namespace travik::llm::providers;

namespace {

// Sets (or unsets, for nullopt) one environment variable for the life of the object.
class ScopedVariable {
 public:
  // The old value is copied before set() runs, because the pointer from getenv may stop being
  // valid once the variable changes. A variable that did not exist leaves saved_ empty.
  ScopedVariable(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    set(value);
  }
  // Restores the earlier state exactly: a variable that was absent is unset again, not left as an
  // empty string. The environment belongs to the whole process, so a leftover value would reach
  // later tests.
  ~ScopedVariable() { set(saved_); }
  // A copy would restore the variable a second time, possibly after someone else had set it.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    // The last argument, 1, lets setenv replace an existing value. An empty string is still set as
    // a value, which the cases below treat as different input from an unset variable.
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> saved_;
};

// The expected error when the provider has a known variable but no usable key. Several tests below
// share it, so a change of wording is made in one place.
std::string missing_key_text(std::string_view provider, std::string_view variable) {
  return "authentication failed: no API key for " + std::string(provider) + ": set the " + std::string(variable) +
         " environment variable or pass api_key in options";
}

// The expected error for a provider name that has no known variable. It can only advise passing
// the key in the options.
std::string no_variable_text(std::string_view provider) {
  return "authentication failed: no API key for " + std::string(provider) +
         ": pass api_key in options (no known environment variable for this provider)";
}

// Compares field by field, so that a failure shows which value differs. A field added to
// OpenAiCompatConfig needs a line here, or the preset tests will not notice it.
void expect_config(const OpenAiCompatConfig& actual, const OpenAiCompatConfig& expected) {
  EXPECT_EQ(actual.provider_name, expected.provider_name);
  EXPECT_EQ(actual.base_url, expected.base_url);
  EXPECT_EQ(actual.api_key, expected.api_key);
  EXPECT_EQ(actual.default_model, expected.default_model);
  EXPECT_EQ(actual.auth_method, expected.auth_method);
  EXPECT_EQ(actual.extra_headers, expected.extra_headers);
  EXPECT_EQ(actual.query_params, expected.query_params);
  EXPECT_EQ(actual.supports_model_listing, expected.supports_model_listing);
}

// Builds the expected preset result. auth_method, extra_headers and query_params keep their
// defaults, so comparing with it also checks that a preset leaves them alone: bearer auth, no
// extra headers, no query parameters.
OpenAiCompatConfig bearer(std::string name, std::string base_url, std::string key, std::string model, bool listing) {
  OpenAiCompatConfig config;
  config.provider_name = std::move(name);
  config.base_url = std::move(base_url);
  config.api_key = std::move(key);
  config.default_model = std::move(model);
  config.supports_model_listing = listing;
  return config;
}

}  // namespace

// The option wins if it is not empty, then comes the provider's variable, and otherwise the result
// is an Auth error.
TEST(ResolveApiKey, OptionThenVariable) {
  struct Case {
    std::string provider;
    std::optional<std::string> option;
    std::string variable;
    std::optional<std::string> env;  // nullopt: unset
    std::string expected;            // the key, or the error's display text
    bool ok;
  };
  // An empty option falls through to the variable, while a single space counts as a key. A
  // variable that is empty, or holds the byte \xff, which is not valid UTF-8, is treated as
  // missing. Names are case-sensitive: "OpenAI" has no known variable. "acme" works with an
  // option, but its variable is not read even when set.
  const std::vector<Case> cases = {
      {"openai", "sk-opt", "OPENAI_API_KEY", "sk-env", "sk-opt", true},
      {"openai", " ", "OPENAI_API_KEY", "sk-env", " ", true},  // not trimmed
      {"openai", "", "OPENAI_API_KEY", "sk-env", "sk-env", true},
      {"openai", std::nullopt, "OPENAI_API_KEY", "sk-env", "sk-env", true},
      {"openai", std::nullopt, "OPENAI_API_KEY", "", missing_key_text("openai", "OPENAI_API_KEY"), false},
      {"openai", "", "OPENAI_API_KEY", std::nullopt, missing_key_text("openai", "OPENAI_API_KEY"), false},
      {"openai", std::nullopt, "OPENAI_API_KEY", "sk-\xff", missing_key_text("openai", "OPENAI_API_KEY"), false},
      {"bedrock", std::nullopt, "AWS_ACCESS_KEY_ID", "AKIA1", "AKIA1", true},
      {"bedrock", std::nullopt, "AWS_ACCESS_KEY_ID", std::nullopt, missing_key_text("bedrock", "AWS_ACCESS_KEY_ID"),
       false},
      {"OpenAI", std::nullopt, "OPENAI_API_KEY", "sk-env", no_variable_text("OpenAI"), false},
      {"acme", "k", "ACME_API_KEY", std::nullopt, "k", true},
      {"acme", std::nullopt, "ACME_API_KEY", "set-but-unknown", no_variable_text("acme"), false},
      {"acme", "", "ACME_API_KEY", std::nullopt, no_variable_text("acme"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " option=" + c.option.value_or("<none>") + " env=" + c.env.value_or("<unset>"));
    // Has to stay alive across the call below, since its destructor puts the old value back.
    ScopedVariable env(c.variable, c.env);
    auto key = resolve_api_key(c.provider, ProviderOptions{c.option, std::nullopt, std::nullopt});
    // Stops the test on a mismatch, so the branches below read the value or the error only when it
    // is there.
    ASSERT_EQ(key.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*key, c.expected);
    } else {
      EXPECT_EQ(key.error().kind(), TravikError::Kind::Auth);
      // The full text is compared because it tells the user which variable to set.
      EXPECT_EQ(key.error().display(), c.expected);
    }
  }
}

// Each row is tried twice: with the variable unset, where the error has to name it, and with it
// set, where its value has to come back.
TEST(ResolveApiKey, EachProviderNamesItsVariable) {
  const std::vector<std::pair<std::string, std::string>> variables = {
      {"openai", "OPENAI_API_KEY"},
      {"anthropic", "ANTHROPIC_API_KEY"},
      {"gemini", "GEMINI_API_KEY"},
      {"azure", "AZURE_OPENAI_API_KEY"},
      {"fal", "FAL_KEY"},
      {"openrouter", "OPENROUTER_API_KEY"},
      {"groq", "GROQ_API_KEY"},
      {"together", "TOGETHER_API_KEY"},
      {"mistral", "MISTRAL_API_KEY"},
      {"deepseek", "DEEPSEEK_API_KEY"},
      {"fireworks", "FIREWORKS_API_KEY"},
      {"perplexity", "PERPLEXITY_API_KEY"},
      {"xai", "XAI_API_KEY"},
      {"cohere", "COHERE_API_KEY"},
      {"bedrock", "AWS_ACCESS_KEY_ID"},
  };
  for (const auto& [provider, variable] : variables) {
    SCOPED_TRACE(provider);
    {
      // Unsetting comes first because the machine running the tests may have a real key in this
      // variable. The block ends before the second half, so the original value is restored before
      // it is saved again.
      ScopedVariable env(variable, std::nullopt);
      auto key = resolve_api_key(provider, {});
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().display(), missing_key_text(provider, variable));
    }
    // The value contains the variable's own name, so reading some other provider's variable could
    // not pass by chance.
    ScopedVariable env(variable, "from-" + variable);
    auto key = resolve_api_key(provider, {});
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, "from-" + variable);
  }
}

// Headers come out in a fixed order: those already in the request, then the auth header, then the
// configured extra headers.
TEST(ApplyAuth, HeadersInOrderAndQuery) {
  struct Case {
    std::string name;
    AuthMethod auth;
    std::string key;
    HeaderPairs extra_headers;
    HeaderPairs query_params;
    HeaderPairs expected_headers;
  };
  const std::pair<std::string, std::string> content_type = {"Content-Type", "application/json"};
  // An empty key does not drop the auth header; it is sent with nothing after the prefix, as in
  // "Bearer ". Extra headers are appended without looking for duplicates, so the case with its own
  // Authorization ends up with two of them, the generated one first.
  const std::vector<Case> cases = {
      {"bearer", AuthMethod::bearer(), "sk-1", {}, {}, {content_type, {"Authorization", "Bearer sk-1"}}},
      {"default is bearer", AuthMethod(), "sk-1", {}, {}, {content_type, {"Authorization", "Bearer sk-1"}}},
      {"key prefix", AuthMethod::key_prefix(), "fal-1", {}, {}, {content_type, {"Authorization", "Key fal-1"}}},
      {"azure", AuthMethod::azure_api_key(), "az-1", {}, {}, {content_type, {"api-key", "az-1"}}},
      {"api key header", AuthMethod::api_key_header("X-Api-Key"), "k-1", {}, {}, {content_type, {"X-Api-Key", "k-1"}}},
      {"empty key, bearer", AuthMethod::bearer(), "", {}, {}, {content_type, {"Authorization", "Bearer "}}},
      {"empty key, header", AuthMethod::api_key_header("X-Api-Key"), "", {}, {}, {content_type, {"X-Api-Key", ""}}},
      {"empty key, azure", AuthMethod::azure_api_key(), "", {}, {}, {content_type, {"api-key", ""}}},
      {"empty key, prefix", AuthMethod::key_prefix(), "", {}, {}, {content_type, {"Authorization", "Key "}}},
      {"extra headers appended, nothing replaced",
       AuthMethod::bearer(),
       "sk-1",
       {{"X-Title", "demo"}, {"Authorization", "other"}},
       {},
       {content_type, {"Authorization", "Bearer sk-1"}, {"X-Title", "demo"}, {"Authorization", "other"}}},
      {"query params",
       AuthMethod::azure_api_key(),
       "az-1",
       {},
       {{"api-version", "2024-06-01"}, {"a", "1"}},
       {content_type, {"api-key", "az-1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAiCompatConfig config;
    config.base_url = "https://llm.example/v1";
    config.api_key = c.key;
    config.auth_method = c.auth;
    config.extra_headers = c.extra_headers;
    config.query_params = c.query_params;
    HttpRequest request;
    request.method = HttpMethod::POST;
    request.url = config.base_url + "/chat/completions";
    request.headers = {content_type};
    // A parameter already in the request shows whether configured ones are added or replace it.
    request.query = {{"first", "0"}};
    request.body = R"({"model":"m"})";

    const HttpRequest sent = apply_auth(config, request);
    EXPECT_EQ(sent.headers, c.expected_headers);
    HeaderPairs expected_query = {{"first", "0"}};
    // Configured parameters follow the request's own in the order given, not sorted. The last case
    // yields first=0, api-version=2024-06-01, a=1.
    expected_query.insert(expected_query.end(), c.query_params.begin(), c.query_params.end());
    EXPECT_EQ(sent.query, expected_query);
    // Method, URL and body have to pass through unchanged. The query parameters stay in their own
    // list and are not written into the URL.
    EXPECT_EQ(sent.method, HttpMethod::POST);
    EXPECT_EQ(sent.url, "https://llm.example/v1/chat/completions");
    EXPECT_EQ(sent.body, std::optional<std::string>(R"({"model":"m"})"));
  }
}

TEST(ApplyAuth, OnlyApiKeyHeaderCarriesAName) {
  EXPECT_EQ(AuthMethod().kind(), AuthMethod::Kind::Bearer);
  EXPECT_EQ(AuthMethod::api_key_header("X-Api-Key").header_name(), "X-Api-Key");
  // Kinds other than the custom header report an empty name, even though they do send a header.
  EXPECT_EQ(AuthMethod::bearer().header_name(), "");
  // The header name takes part in equality. Without that, expect_config could not tell two
  // configurations with different custom headers apart.
  EXPECT_NE(AuthMethod::api_key_header("A"), AuthMethod::api_key_header("B"));
}

TEST(ChatPresets, FillTheirRow) {
  struct Case {
    ChatPreset preset;
    std::string name;
    std::string base_url;
    std::string model;
    bool listing;
  };
  const std::vector<Case> cases = {
      {ChatPreset::OpenRouter, "openrouter", "https://openrouter.ai/api/v1", "openai/gpt-4.1", true},
      {ChatPreset::Perplexity, "perplexity", "https://api.perplexity.ai", "sonar-pro", false},
      {ChatPreset::Xai, "xai", "https://api.x.ai/v1", "grok-3", true},
      {ChatPreset::Groq, "groq", "https://api.groq.com/openai/v1", "llama-3.3-70b-versatile", true},
      {ChatPreset::Cohere, "cohere", "https://api.cohere.ai/compatibility/v1", "command-a-08-2025", false},
      {ChatPreset::Mistral, "mistral", "https://api.mistral.ai/v1", "mistral-large-latest", true},
      {ChatPreset::DeepSeek, "deepseek", "https://api.deepseek.com", "deepseek-chat", false},
      {ChatPreset::Together, "together", "https://api.together.xyz/v1", "meta-llama/Llama-3.3-70B-Instruct-Turbo",
       true},
      {ChatPreset::Fireworks, "fireworks", "https://api.fireworks.ai/inference/v1",
       "accounts/fireworks/models/llama-v3p3-70b-instruct", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chat_preset_name(c.preset), c.name);
    // The key is given as an option, so the result does not depend on variables set on the
    // machine.
    auto config = chat_preset_config(c.preset, {.api_key = "sk-opt"});
    ASSERT_TRUE(config.has_value());
    expect_config(*config, bearer(c.name, c.base_url, "sk-opt", c.model, c.listing));

    // An override replaces only the model and base URL. The provider name and the model listing
    // flag still come from the preset's row, even though the address now points elsewhere.
    auto overridden = chat_preset_config(
        c.preset, {.api_key = "sk-opt", .model = "other-model", .base_url = "http://127.0.0.1:8080/v1"});
    ASSERT_TRUE(overridden.has_value());
    expect_config(*overridden, bearer(c.name, "http://127.0.0.1:8080/v1", "sk-opt", "other-model", c.listing));

    // An empty model counts as given and is kept, so the row's default does not come back. This
    // differs from the key, where an empty option means none.
    auto empty_model = chat_preset_config(c.preset, {.api_key = "sk-opt", .model = ""});
    ASSERT_TRUE(empty_model.has_value());
    EXPECT_EQ(empty_model->default_model, "");
  }
}

// The path is simply appended to the base URL. DeepSeek and Perplexity have no "/v1" in theirs, so
// none may appear in the result.
TEST(ChatPresets, ChatUrlFollowsTheBaseUrl) {
  const std::vector<std::pair<ChatPreset, std::string>> cases = {
      {ChatPreset::Groq, "https://api.groq.com/openai/v1/chat/completions"},
      {ChatPreset::DeepSeek, "https://api.deepseek.com/chat/completions"},
      {ChatPreset::Perplexity, "https://api.perplexity.ai/chat/completions"},
  };
  for (const auto& [preset, url] : cases) {
    auto config = chat_preset_config(preset, {.api_key = "k"});
    ASSERT_TRUE(config.has_value());
    const HttpRequest sent = apply_auth(*config, HttpRequest{HttpMethod::POST, config->base_url + "/chat/completions"});
    EXPECT_EQ(sent.url, url);
    // The request started without headers, so the auth header is the only one: apply_auth does not
    // add a Content-Type by itself.
    EXPECT_EQ(sent.headers, (HeaderPairs{{"Authorization", "Bearer k"}}));
  }
}

// Presets resolve keys by the same rules and with the same error text as resolve_api_key.
TEST(ChatPresets, KeyFromTheRowsVariable) {
  {
    ScopedVariable env("GROQ_API_KEY", "gsk-env");
    auto config = chat_preset_config(ChatPreset::Groq, {});
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->api_key, "gsk-env");
  }
  // Runs once with the variable unset and once with it empty; both have to give the same error.
  // The model passed below does not make up for the missing key.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedVariable env("MISTRAL_API_KEY", value);
    auto config = chat_preset_config(ChatPreset::Mistral, {.model = "mistral-small-latest"});
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().display(), missing_key_text("mistral", "MISTRAL_API_KEY"));
  }
}

// The region becomes one label of the host name: "us-east-1" gives
// bedrock-mantle.us-east-1.api.aws. With no key in the options, the key comes from
// AWS_ACCESS_KEY_ID.
TEST(BedrockPreset, RegionMakesTheHost) {
  ScopedVariable env("AWS_ACCESS_KEY_ID", "AKIA-ENV");
  auto config = bedrock_preset_config({.region = "us-east-1"});
  ASSERT_TRUE(config.has_value());
  expect_config(*config, bearer("bedrock", "https://bedrock-mantle.us-east-1.api.aws/v1", "AKIA-ENV",
                                "anthropic.claude-sonnet-4-5-20250929-v1:0", true));

  // A given base URL replaces the whole address, so the region no longer appears in it. The key
  // option wins over the variable, which is still set here.
  auto options = bedrock_preset_config(
      {.region = "eu-west-3", .api_key = "br-key", .model = "m", .base_url = "http://127.0.0.1:9/v1"});
  ASSERT_TRUE(options.has_value());
  expect_config(*options, bearer("bedrock", "http://127.0.0.1:9/v1", "br-key", "m", true));
}

// The region is placed inside the URL's host, so a character with a meaning there could change
// where the request and its key go. For example, "evil.example/" would end the host at
// bedrock-mantle.evil.example and push the rest into the path.
TEST(BedrockPreset, RefusesARegionThatIsNotOneHostLabel) {
  // Besides separators, spaces, line breaks and percent signs, the list has the shapes a host
  // label may not take: empty, starting or ending with a hyphen, or longer than 63 characters.
  const std::vector<std::string> regions = {
      "",
      "us-east-1.evil.example",
      "evil.example/",
      "evil.example#",
      "user@evil.example",
      "us-east-1/../../x",
      "us-east-1:443",
      "us east",
      "us-east-1\r\nHost: evil",
      "-us",
      "us-",
      "us%2eevil",
      std::string(64, 'a'),
  };
  for (const auto& region : regions) {
    SCOPED_TRACE(region);
    // A key is supplied so that the call gets past key resolution and fails on the region alone.
    auto config = bedrock_preset_config({.region = region, .api_key = "secret-key"});
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind(), TravikError::Kind::Validation);
    // The error describes the region and must not carry the key that came with it.
    EXPECT_EQ(config.error().display().find("secret-key"), std::string::npos);
  }
  auto config = bedrock_preset_config({.region = "x.evil.example/", .api_key = "secret-key"});
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().display(),
            "invalid input: bedrock region \"x.evil.example/\" is not a host name label (letters, digits and '-')");

  // 63 characters is the longest label allowed, the counterpart of the 64 refused above. Hyphens
  // inside a label are fine, as the next line shows.
  EXPECT_TRUE(bedrock_preset_config({.region = std::string(63, 'a'), .api_key = "k"}).has_value());
  EXPECT_TRUE(bedrock_preset_config({.region = "us-gov-west-1", .api_key = "k"}).has_value());
}

// Both inputs are bad here, and the error reported is the one about the key, which fixes the order
// of the two checks.
TEST(BedrockPreset, KeyIsResolvedBeforeTheRegion) {
  // Without this, a key set on the machine would let the call go on to the region check and return
  // a different error.
  ScopedVariable env("AWS_ACCESS_KEY_ID", std::nullopt);
  auto config = bedrock_preset_config({.region = "evil.example/"});
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().display(), missing_key_text("bedrock", "AWS_ACCESS_KEY_ID"));
}

TEST(EmbeddingPresets, FillTheirRow) {
  struct Case {
    std::string name;
    std::string base_url;
    std::string model;
    std::size_t dimensions;
  };
  const std::vector<Case> cases = {
      {"together", "https://api.together.xyz/v1", "togethercomputer/m2-bert-80M-8k-retrieval", 768},
      {"cohere", "https://api.cohere.ai/compatibility/v1", "embed-v4.0", 1024},
      {"fireworks", "https://api.fireworks.ai/inference/v1", "nomic-ai/nomic-embed-text-v1.5", 768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto preset = embedding_preset_config(c.name, {.api_key = "k"});
    ASSERT_TRUE(preset.has_value());
    // The model is kept beside the configuration, so default_model stays empty. Listing is false
    // in all three rows, although the chat presets for together and fireworks have it true.
    expect_config(preset->config, bearer(c.name, c.base_url, "k", "", false));
    EXPECT_EQ(preset->model, c.model);
    EXPECT_EQ(preset->dimensions, c.dimensions);

    auto overridden = embedding_preset_config(c.name, {.api_key = "k", .model = "other", .base_url = "http://h/v1"});
    ASSERT_TRUE(overridden.has_value());
    EXPECT_EQ(overridden->config.base_url, "http://h/v1");
    EXPECT_EQ(overridden->model, "other");
    // The dimensions stay with the row even when the model is overridden: "other" on together
    // still reports 768. A caller choosing a model of another size cannot rely on this number.
    EXPECT_EQ(overridden->dimensions, c.dimensions);
  }
}

TEST(EmbeddingPresets, UnknownNameAndMissingKey) {
  // Lookup is case-sensitive, so "Cohere" is unknown while "cohere" works. "openai" has a key
  // variable but no embedding row. A key is passed each time, so the name is the only thing wrong.
  for (const std::string name : {"Cohere", "openai", ""}) {
    auto preset = embedding_preset_config(name, {.api_key = "k"});
    ASSERT_FALSE(preset.has_value());
    EXPECT_EQ(preset.error().kind(), TravikError::Kind::Unsupported);
    EXPECT_EQ(preset.error().display(), "unsupported: unknown embedding provider: " + name);
  }
  // With a known name and no key, the failure has to be the missing key text, not the unsupported
  // provider one.
  ScopedVariable env("COHERE_API_KEY", std::nullopt);
  auto preset = embedding_preset_config("cohere", {});
  ASSERT_FALSE(preset.has_value());
  EXPECT_EQ(preset.error().display(), missing_key_text("cohere", "COHERE_API_KEY"));
}
