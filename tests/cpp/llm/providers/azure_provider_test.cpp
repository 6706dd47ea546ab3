// AzureOpenAiProvider over the loopback mock: where the request goes and how the key travels, the smaller
// body, replies and cost, the status mapping with the full URL as endpoint, and streams. What every remote
// provider keeps is in provider_contract_test.cpp.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "llm/pricing/registry.h"
#include "llm/providers/azure/azure_provider.h"
#include "support/chat_provider.h"
#include "support/diag_capture.h"
#include "support/mock_http.h"
#include "support/openai_wire.h"
#include "support/run_task.h"

namespace travik::llm::providers {
namespace {

namespace azure_wire = testing::openai_wire;
using testing::drain;
using testing::hello;
using testing::kHelloMessages;
using testing::MockHttp;
using testing::run;
using testing::ScopedEnv;
using testing::summary;

// options() puts this key into every provider built here, and the header test expects it back
// verbatim.
constexpr const char* kAzureCanary = "az-canary-93c7e01d5b8f";
// Holds for deployment "d1" only, the default of azure_provider_for; a test with another
// deployment has to spell out its own path.
const std::string kPath = "/openai/deployments/d1/chat/completions";
// The version sent when options leave api_version alone. A change of the provider's default has to
// be followed here and in the api_version() check below.
const std::string kQuery = "api-version=2025-04-01-preview";

// Leaves base_url unset, so a provider made straight from these options derives its host from the
// resource name. Tests that send requests go through azure_provider_for instead.
AzureOptions options(std::string resource, std::string deployment) {
  AzureOptions out;
  out.resource_name = std::move(resource);
  out.deployment_name = std::move(deployment);
  out.api_key = kAzureCanary;
  return out;
}

std::shared_ptr<AzureOpenAiProvider> azure_provider_for(MockHttp& server, std::string deployment = "d1") {
  auto opts = options("r1", std::move(deployment));
  // Replaces only the scheme, host and port; the deployment path and the query are still added by
  // the provider, which is why the mock sees kPath and kQuery.
  opts.base_url = server.origin();
  auto provider = AzureOpenAiProvider::create(std::move(opts));
  // Throws because the ASSERT macros need a function returning void; GoogleTest reports the
  // exception as a failure of the calling test.
  if (!provider) throw std::runtime_error(provider.error().display());
  return *provider;
}

TEST(AzureOpenAiProvider, UrlFromResourceDeploymentAndVersion) {
  auto provider = AzureOpenAiProvider::create(options("r1", "d1"));
  ASSERT_TRUE(provider.has_value()) << provider.error().display();
  EXPECT_EQ((*provider)->url(), "https://r1.openai.azure.com" + kPath + "?" + kQuery);
  EXPECT_EQ((*provider)->model_id(), "d1");
  EXPECT_EQ((*provider)->api_version(), "2025-04-01-preview");
}

struct NameCase {
  const char* name;
  AzureOptions options;
  std::string expected;  // the URL, or the error's display text
};

TEST(AzureOpenAiProvider, NamesCannotSteerTheRequest) {
  // Deployment and version are encoded and accepted: the space becomes %20, the slashes %2F, "?"
  // %3F and "#" %23, so the name stays one path segment, and "&x=1" turns into %26x%3D1 and adds
  // no second parameter. The resource becomes part of the host name, where a bad character is
  // refused instead. A deployment of ".." is refused too, since percent-encoding leaves dots as
  // they are and they would still read as a parent directory.
  auto with_version = options("r1", "gpt-4.1 mini/../x?y#z");
  with_version.api_version = "2024-10-21&x=1";
  const NameCase cases[] = {
      {"deployment and version encoded", with_version,
       "https://r1.openai.azure.com/openai/deployments/gpt-4.1%20mini%2F..%2Fx%3Fy%23z/chat/completions"
       "?api-version=2024-10-21%26x%3D1"},
      {"resource with a host after it", options("x.evil.example/", "d1"),
       R"(invalid input: azure resource name "x.evil.example/" is not a host name label (letters, digits and '-'))"},
      {"resource with user info", options("a@b", "d1"),
       R"(invalid input: azure resource name "a@b" is not a host name label (letters, digits and '-'))"},
      {"empty resource", options("", "d1"),
       R"(invalid input: azure resource name "" is not a host name label (letters, digits and '-'))"},
      {"dot-dot deployment", options("r1", ".."),
       R"(invalid input: azure deployment name ".." is a dot segment of a path)"},
  };
  for (const auto& c : cases) {
    auto provider = AzureOpenAiProvider::create(c.options);
    // Folds both outcomes into one string, so a row that expects an error also fails if the
    // provider is created, and shows the URL it got.
    EXPECT_EQ(provider ? (*provider)->url() : provider.error().display(), c.expected) << c.name;
  }
}

// The edit is applied to the hello() request just before it is sent, and body is the exact text
// expected on the wire, key order included.
struct WireCase {
  const char* name;
  std::function<void(CompletionRequest&)> edit;
  bool stream;
  std::string body;
};

TEST(AzureOpenAiProvider, RequestBytesAndHeaderLines) {
  MockHttp server;
  auto provider = azure_provider_for(server);
  const WireCase cases[] = {
      {"minimal", [](CompletionRequest&) {}, false, std::string("{") + kHelloMessages + R"(,"stream":false})"},
      {"what a deployment fixes is left out",
       [](CompletionRequest& r) {
         // The model, the modalities and the image and audio settings are all set here and must
         // all be missing from the expected body. Only max_tokens, renamed to
         // max_completion_tokens, and the temperature get through.
         r.model = "gpt-x";
         r.modalities = std::vector<std::string>{"text", "audio"};
         r.image_config = BoxedJson(Json{{"size", "1024x1024"}});
         r.audio_config = BoxedJson(Json{{"voice", "alloy"}});
         r.max_tokens = 256;
         // The float is widened to double before it is written, so 0.7f appears as
         // 0.699999988079071 and not as 0.7.
         r.temperature = 0.7f;
       },
       false,
       std::string(R"({"max_completion_tokens":256,)") + kHelloMessages +
           R"(,"stream":false,"temperature":0.699999988079071})"},
      {"stream", [](CompletionRequest&) {}, true,
       std::string("{") + kHelloMessages + R"(,"stream":true,"stream_options":{"include_usage":true}})"},
  };
  for (const auto& c : cases) {
    // Drops the requests of the previous row, as the count below must be 1 for the same path each
    // time. The provider is built once outside the loop, so the server has to keep its port.
    server.reset();
    server.add_route(c.stream ? azure_wire::chat_stream(kPath) : azure_wire::chat_completion(kPath));
    CompletionRequest request = hello();
    c.edit(request);
    if (c.stream) {
      auto stream = run(provider->stream(request));
      ASSERT_TRUE(stream.has_value()) << c.name << ": " << stream.error().display();
      // Reads the stream to its end before the server's records are examined; the items themselves
      // do not matter here.
      drain(std::move(*stream));
    } else {
      auto reply = run(provider->complete(request));
      ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().display();
    }
    auto seen = server.requests_to(kPath);
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0]["method"], "POST") << c.name;
    EXPECT_EQ(seen[0]["query"], kQuery) << c.name;
    EXPECT_EQ(server.request_body(kPath), c.body) << c.name;
    // The key alone in "api-key"; no Authorization header at all.
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Host", "127.0.0.1:" + std::to_string(server.port())},
        {"Accept", "*/*"},
        {"api-key", kAzureCanary},
        {"content-type", "application/json"},
        {"Content-Length", std::to_string(c.body.size())},
    };
    // Compares names, values and order as one list, so an additional header fails the test as
    // well. The expected length is the byte count of the row's body.
    EXPECT_EQ(server.request_headers(kPath), headers) << c.name;
  }
}

TEST(AzureOpenAiProvider, DeploymentIsOneEncodedPathSegment) {
  MockHttp server;
  // The route is registered under the encoded form, so the request is found only if the slash
  // arrives as %2F. A raw slash would make two segments and miss it. model_id() still returns the
  // name as it was given.
  const std::string path = "/openai/deployments/my%20deploy%2Fv2/chat/completions";
  server.add_route(azure_wire::chat_completion(path));
  auto provider = azure_provider_for(server, "my deploy/v2");
  auto reply = run(provider->complete(hello()));
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(server.requests_to(path).size(), 1u);
  EXPECT_EQ(provider->model_id(), "my deploy/v2");
}

TEST(AzureOpenAiProvider, ReplyAndCost) {
  // The price is looked up by the model named in the reply, not by deployment "d1", which has no
  // price here. At rates per million tokens, 1000 at 2.0 and 500 at 8.0 give 0.002 + 0.004 =
  // 0.006.
  pricing::register_pricing("travik-azure-priced", pricing::ModelPricing{2.0, 8.0, std::nullopt, std::nullopt});
  MockHttp server;
  server.add_route(
      azure_wire::chat_completion(kPath, {{"content", "Bonjour !"},
                                          {"model", "travik-azure-priced"},
                                          {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 500}}}}));
  auto provider = azure_provider_for(server);
  auto reply = run(provider->complete(hello()));
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->content, "Bonjour !");
  EXPECT_EQ(reply->model, "travik-azure-priced");
  EXPECT_EQ(reply->finish_reason, "stop");
  ASSERT_TRUE(reply->cost.has_value());
  EXPECT_DOUBLE_EQ(*reply->cost, 0.006);
  EXPECT_EQ(reply->timing, std::nullopt);
}

// Sends each status once to complete() and once to stream(), because the two report differently:
// complete() puts the body's message into the error, while stream() leaves it out.
TEST(AzureOpenAiProvider, StatusesBecomeErrorsWithTheFullUrl) {
  MockHttp server;
  auto provider = azure_provider_for(server);
  // Built at run time since the mock's port is part of the URL. The query belongs to the endpoint
  // in the error text.
  const std::string endpoint = server.url(kPath) + "?" + kQuery;
  const std::string request_id = " (request-id=req_5f8b2c1e9d3a4b7e8f6a0c2d1e3b4a5c)";
  struct Case {
    const char* name;
    Json route;
    std::string complete_error;
    std::string stream_error;
  };
  // For the 404, complete() quotes DeploymentNotFound and stream() falls back to a fixed text; for
  // the 500, stream() keeps the request id but has an empty message and raw body. A Retry-After of
  // 2 seconds becomes 2000 ms on both paths.
  const Case cases[] = {
      {"401", azure_wire::error(kPath, {{"status", 401}}), "Auth: authentication failed: authentication failed",
       "Auth: authentication failed: authentication failed"},
      {"404",
       {{"path", kPath}, {"status", 404}, {"body", "DeploymentNotFound"}},
       "Completion: completion error: model not found: DeploymentNotFound",
       "Completion: completion error: model not found: model not found"},
      {"429", azure_wire::error(kPath, {{"status", 429}, {"retry_after", "2"}}),
       "RateLimit: rate limited: retry after 2000ms | retry_after_ms=2000",
       "RateLimit: rate limited: retry after 2000ms | retry_after_ms=2000"},
      {"500", azure_wire::error(kPath, {{"status", 500}}),
       "ProviderHttp: azure HTTP 500 at " + endpoint + ": The server had an error while processing your request." +
           request_id + " | azure 500 " + endpoint + " raw_body=kept",
       "ProviderHttp: azure HTTP 500 at " + endpoint + ": " + request_id + " | azure 500 " + endpoint +
           " raw_body=empty"},
  };
  for (const auto& c : cases) {
    server.reset();
    server.add_route(c.route);
    auto reply = run(provider->complete(hello()));
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(summary(reply.error()), c.complete_error) << c.name;
    // The status is known before any item exists, so the error comes from opening the stream and
    // not from within it.
    auto stream = run(provider->stream(hello()));
    ASSERT_FALSE(stream.has_value()) << c.name;
    EXPECT_EQ(summary(stream.error()), c.stream_error) << c.name;
  }
}

TEST(AzureOpenAiProvider, AStreamCutAtAwkwardBytes) {
  MockHttp server;
  server.add_route(
      azure_wire::chat_stream(kPath, {{"pieces", {"Gr", "üß ", "Gott"}}, {"cuts", {"ü", "ß", "DONE]"}}, {"every", 5}}));
  auto provider = azure_provider_for(server);
  auto stream = run(provider->stream(hello()));
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  std::string text;
  std::vector<std::optional<std::string>> finishes;
  for (auto& item : drain(std::move(*stream))) {
    ASSERT_TRUE(item.has_value()) << item.error().display();
    // A chunk without a delta, such as one that carries only a finish reason, adds nothing to the
    // text.
    text += item->delta.value_or("");
    finishes.push_back(item->finish_reason);
  }
  EXPECT_EQ(text, "Grüß Gott");
  // Makes sure there is something to look at before back() is called, which is undefined on an
  // empty vector.
  ASSERT_GE(finishes.size(), 2u);
  EXPECT_EQ(finishes.back(), "stop");  // [DONE]
}

}  // namespace
}  // namespace travik::llm::providers
