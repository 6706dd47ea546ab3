// The OpenAI and OpenAI-compatible embedding models over the loopback mock: the request on the wire, the
// reply read strictly and ordered by index, the status table, and keys kept out of logs and error texts.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "llm/embedding_response.h"
#include "llm/providers/openai/openai_embedding_model.h"
#include "llm/providers/openai_compat/openai_compat_embedding_model.h"
#include "net/http/http_client.h"
#include "support/diag_capture.h"
#include "support/mock_http.h"
#include "support/openai_wire.h"
#include "support/run_task.h"
#include "support/shared_mock_server.h"
#include "base/json/fwd.h"

namespace {

using json = travik::Json;
using travik::llm::CompletionErrorKind;
using travik::llm::EmbeddingModel;
using travik::llm::EmbeddingResponse;
using travik::llm::ProviderHttpError;
using travik::llm::TokenUsage;
using travik::llm::TravikError;
using travik::llm::providers::AuthMethod;
using travik::llm::providers::OpenAiCompatConfig;
using travik::llm::providers::OpenAiCompatEmbeddingModel;
using travik::llm::providers::OpenAiEmbeddingModel;
using travik::llm::providers::ProviderOptions;
using travik::testing::DiagCapture;
using travik::testing::MockHttp;
using travik::testing::run;
using travik::testing::ScopedEnv;
using travik::testing::SharedMockServer;
namespace wire = travik::testing::openai_wire;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The word "canary" inside the key is what the last test searches for, so that even a shortened
// copy of the key is noticed.
constexpr const char* kKey = "sk-canary-3f9a7c1e5b2d4f6a";
const std::string kPath = "/v1/embeddings";

// Fixture for both kinds of model. The helpers return them through the EmbeddingModel interface,
// so that a test can loop over the two and hold them to the same expectations. The helpers point
// their models at the shared mock, unless a test supplies its own base URL.
class Embeddings : public SharedMockServer {
 public:
  // `dimensions`: the declared vector length, which every reply of the test must match.
  std::shared_ptr<EmbeddingModel> openai_model(ProviderOptions options = {},
                                               std::optional<std::size_t> dimensions = std::nullopt) {
    // Fills in just what the test left out, so a test can pass its own base URL and still get the
    // key. With a key present, the result does not depend on the environment of the machine.
    if (!options.api_key) options.api_key = kKey;
    if (!options.base_url) options.base_url = server().url("/v1");
    auto model = OpenAiEmbeddingModel::create(std::move(options), dimensions);
    // Google Test's ASSERT macros need a function that returns void, so a failed construction is
    // thrown instead; the framework reports the exception as a failure of the running test.
    if (!model) throw std::runtime_error(model.error().display());
    return *model;
  }

  // Differs from the OpenAI model wherever it can: the key travels in a header of its own, and an
  // extra header and a query parameter are added. The model name is not part of it but is passed
  // to create().
  OpenAiCompatConfig compat_config() {
    OpenAiCompatConfig config;
    config.provider_name = "acme";
    config.base_url = server().url("/v1");
    config.api_key = kKey;
    config.auth_method = AuthMethod::api_key_header("x-api-key");
    config.extra_headers = {{"x-org", "research"}};
    config.query_params = {{"api-version", "2024-10-01"}};
    return config;
  }

  // The default of 384 has to match the length of the vectors in the mock's reply, or the call
  // fails.
  std::shared_ptr<EmbeddingModel> compat_model(std::size_t dimensions = 384) {
    return compat_model_from(compat_config(), dimensions);
  }
  static std::shared_ptr<EmbeddingModel> compat_model_from(OpenAiCompatConfig config, std::size_t dimensions = 384) {
    return OpenAiCompatEmbeddingModel::create(std::move(config), "acme-embed-1", dimensions);
  }

  // The header lines of the latest request, without Host (it names the mock's port).
  Headers sent_headers() {
    Headers out;
    // -1 picks the latest request, so earlier ones on the shared mock do not disturb the result.
    // Accept and Content-Length stay in, and a test has to list them.
    for (auto& pair : server().request_headers(kPath, -1)) {
      if (pair.first != "Host") out.push_back(std::move(pair));
    }
    return out;
  }
};

// The braces reach the vector's range constructor: the iterators are pointers to `const char*`,
// which cannot become strings, so they are not taken as two elements.
std::vector<std::string> texts(std::initializer_list<const char*> items) { return {items.begin(), items.end()}; }

// An embeddings route answering one vector of `length` entries.
json embeddings_of_length(const std::string& path, std::size_t length) {
  // The inner json() makes the vector a single element of the outer array, which gives one
  // embedding of `length` numbers instead of `length` embeddings.
  return wire::embeddings(path, {{"vectors", json::array({json(std::vector<double>(length, 0.5))})}});
}

// ---------------------------------------------------------------------------------------------------------
// The request

struct WireCase {
  // One model with its inputs and the exact request it must produce. `build` is a function because
  // the model needs the mock's address, which it gets from the running fixture.
  std::string name;
  std::function<std::shared_ptr<EmbeddingModel>(Embeddings&)> build;
  std::vector<std::string> inputs;
  std::string body;
  std::string query;
  Headers headers;
  std::size_t length;  // of the vectors the reply holds: the model's declared dimensions
};

TEST_F(Embeddings, EachModelSendsItsBodyAndHeadersByteForByte) {
  const std::string bearer = std::string("Bearer ") + kKey;
  // The "dimensions" member depends on the model. text-embedding-3-small sends it when the caller
  // declares a length, text-embedding-3-large sends 1536 even without one, and
  // text-embedding-ada-002 leaves it out. Header order differs as well: the OpenAI model puts
  // authorization before content-type, the compatible one after it. Having no texts is not an
  // error, and an empty input array is sent.
  const std::vector<WireCase> cases = {
      {"openai defaults",
       [](Embeddings& t) { return t.openai_model(); },
       texts({"a", "b"}),
       R"({"input":["a","b"],"model":"text-embedding-3-small"})",
       "",
       {{"Accept", "*/*"}, {"authorization", bearer}, {"content-type", "application/json"}},
       1536},
      {"openai declared dimensions are asked for",
       [](Embeddings& t) { return t.openai_model({}, 256); },
       texts({"a"}),
       R"({"dimensions":256,"input":["a"],"model":"text-embedding-3-small"})",
       "",
       {{"Accept", "*/*"}, {"authorization", bearer}, {"content-type", "application/json"}},
       256},
      {"openai model without a dimensions member",
       [](Embeddings& t) { return t.openai_model({.model = "text-embedding-ada-002"}); },
       texts({"a"}),
       R"({"input":["a"],"model":"text-embedding-ada-002"})",
       "",
       {{"Accept", "*/*"}, {"authorization", bearer}, {"content-type", "application/json"}},
       1536},
      {"openai model option, no texts",
       [](Embeddings& t) { return t.openai_model({.model = "text-embedding-3-large"}); },
       {},
       R"({"dimensions":1536,"input":[],"model":"text-embedding-3-large"})",
       "",
       {{"Accept", "*/*"}, {"authorization", bearer}, {"content-type", "application/json"}},
       1536},
      {"compatible, header key, extra header and query",
       [](Embeddings& t) { return t.compat_model(); },
       texts({"é \"q\"", "line\nbreak"}),
       R"({"input":["é \"q\"","line\nbreak"],"model":"acme-embed-1"})",
       "api-version=2024-10-01",
       {{"Accept", "*/*"}, {"content-type", "application/json"}, {"x-api-key", kKey}, {"x-org", "research"}},
       384},
      {"together preset, model option",
       [](Embeddings& t) {
         // The model option replaces the preset's model name, but the declared length stays at the
         // preset's 768, which the reply must match.
         auto model = OpenAiCompatEmbeddingModel::from_preset(
             "together", {.api_key = kKey, .model = "BAAI/bge-large-en-v1.5", .base_url = t.server().url("/v1")});
         return std::shared_ptr<EmbeddingModel>(*model);
       },
       texts({"x"}),
       R"({"input":["x"],"model":"BAAI/bge-large-en-v1.5"})",
       "",
       {{"Accept", "*/*"}, {"content-type", "application/json"}, {"authorization", bearer}},
       768},
      {"cohere preset asks embed-v4 for its declared 1024",
       [](Embeddings& t) {
         // Without a model option the preset's own model is used, and its declared 1024 is also
         // written into the body.
         auto model =
             OpenAiCompatEmbeddingModel::from_preset("cohere", {.api_key = kKey, .base_url = t.server().url("/v1")});
         return std::shared_ptr<EmbeddingModel>(*model);
       },
       texts({"x"}),
       R"({"dimensions":1024,"input":["x"],"model":"embed-v4.0"})",
       "",
       {{"Accept", "*/*"}, {"content-type", "application/json"}, {"authorization", bearer}},
       1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous row's route, whose vectors may have another length than this row's
    // model declares.
    server().reset();
    server().add_route(embeddings_of_length(kPath, c.length));
    auto model = c.build(*this);
    auto reply = run(model->embed(c.inputs));
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    // Compared as text, so member order, spacing and escaping count. The é is sent as it is, while
    // quotes and line breaks are escaped.
    EXPECT_EQ(server().request_body(kPath, -1), c.body);
    auto request = server().requests_to(kPath).back();
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["query"], c.query);
    Headers expected = c.headers;  // the transport sends header names in lower case
    // size() counts bytes, as Content-Length must: é adds two. The header goes at the end of the
    // list because it is expected after the provider's own.
    expected.emplace_back("Content-Length", std::to_string(c.body.size()));
    EXPECT_EQ(sent_headers(), expected);
  }
}

TEST_F(Embeddings, BaseUrlIsUsedAsGivenAndTheModelsReportTheirSettings) {
  // The base URL ends in a slash and "/embeddings" is added to it unchanged, which gives
  // "/v1//embeddings". The route has both slashes, so a join that removed one would ask for
  // another path.
  server().add_route(embeddings_of_length("/v1//embeddings", 1536));
  auto model = openai_model({.base_url = server().url("/v1/")});
  ASSERT_TRUE(run(model->embed(texts({"a"}))).has_value());
  EXPECT_EQ(model->model_id(), "text-embedding-3-small");
  EXPECT_EQ(model->dimensions(), 1536u);
  EXPECT_EQ(model->retry_config(), nullptr);
  ASSERT_NE(model->http_client(), nullptr);
  EXPECT_EQ(model->http_client()->config().debug_string(),
            "HttpClientConfig { request_timeout: Some(60s), connect_timeout: Some(10s), user_agent: None }");

  auto compat = compat_model();
  EXPECT_EQ(compat->model_id(), "acme-embed-1");
  EXPECT_EQ(compat->dimensions(), 384u);
  EXPECT_EQ(compat->retry_config(), nullptr);
  // The cast is valid because compat_model() creates exactly this type and hides it behind the
  // interface. The settings are compared with a newly built copy, which is equal as long as the
  // mock keeps its address.
  EXPECT_EQ(std::static_pointer_cast<OpenAiCompatEmbeddingModel>(compat)->config(), compat_config());
}

TEST_F(Embeddings, PresetsFillTheirRowAndHonourBothOptions) {
  // No base URL is passed, so the preset's own address shows. Nothing is sent in this test; it
  // reads back the settings.
  auto cohere = OpenAiCompatEmbeddingModel::from_preset("cohere", {.api_key = kKey});
  ASSERT_TRUE(cohere.has_value());
  EXPECT_EQ((*cohere)->config().base_url, "https://api.cohere.ai/compatibility/v1");
  EXPECT_EQ((*cohere)->config().provider_name, "cohere");
  // The preset's model name is held by the embedding model, not by the configuration, whose
  // default model stays empty.
  EXPECT_EQ((*cohere)->config().default_model, "");
  EXPECT_EQ((*cohere)->config().auth_method, AuthMethod::bearer());
  EXPECT_EQ((*cohere)->model_id(), "embed-v4.0");
  EXPECT_EQ((*cohere)->dimensions(), 1024u);

  auto fireworks = OpenAiCompatEmbeddingModel::from_preset("fireworks", {.api_key = kKey});
  ASSERT_TRUE(fireworks.has_value());
  EXPECT_EQ((*fireworks)->config().base_url, "https://api.fireworks.ai/inference/v1");
  EXPECT_EQ((*fireworks)->model_id(), "nomic-ai/nomic-embed-text-v1.5");
  EXPECT_EQ((*fireworks)->dimensions(), 768u);

  auto together = OpenAiCompatEmbeddingModel::from_preset("together", {.api_key = kKey, .model = "other"});
  ASSERT_TRUE(together.has_value());
  EXPECT_EQ((*together)->config().base_url, "https://api.together.xyz/v1");
  EXPECT_EQ((*together)->model_id(), "other");
  // Naming another model leaves the declared length at the preset's value. A caller whose model
  // returns vectors of another length would have each such reply refused.
  EXPECT_EQ((*together)->dimensions(), 768u);
}

TEST_F(Embeddings, ConstructionFailures) {
  ScopedEnv env;
  // A null value removes the variable. A key left in the tester's environment would make two of
  // the constructions below succeed, and their error() would then have nothing to return.
  env.set("OPENAI_API_KEY", nullptr).set("TOGETHER_API_KEY", nullptr);
  struct Case {
    std::string name;
    TravikError error;
    std::string display;
  };
  // The constructions run while this list is built, so the variables must be cleared before it. An
  // empty key counts as no key, and preset names are matched with their case, so "Cohere" is
  // unknown.
  const std::vector<Case> cases = {
      {"openai without key", OpenAiEmbeddingModel::create({.api_key = ""}).error(),
       "authentication failed: no API key for openai: set the OPENAI_API_KEY environment variable or pass api_key "
       "in options"},
      {"preset without key", OpenAiCompatEmbeddingModel::from_preset("together", {}).error(),
       "authentication failed: no API key for together: set the TOGETHER_API_KEY environment variable or pass "
       "api_key in options"},
      {"capitalised preset", OpenAiCompatEmbeddingModel::from_preset("Cohere", {.api_key = kKey}).error(),
       "unsupported: unknown embedding provider: Cohere"},
      {"chat-only name", OpenAiCompatEmbeddingModel::from_preset("openai", {.api_key = kKey}).error(),
       "unsupported: unknown embedding provider: openai"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display) << c.name;
  }
  // The same construction without options now succeeds, which shows that the variable is read when
  // the model is created.
  env.set("OPENAI_API_KEY", kKey);
  EXPECT_TRUE(OpenAiEmbeddingModel::create({}).has_value());
}

// ---------------------------------------------------------------------------------------------------------
// The reply

// A caller sizes its index by the declared dimensions, so a reply of another length fails the call.
TEST_F(Embeddings, VectorsOfAnotherLengthThanDeclaredFailTheCall) {
  // The first vector has the declared 3 entries and the second has 2, so the check has to look
  // past the first one. The message counts from 0 and names "embedding 1".
  json reply = {{"data", {{{"index", 0}, {"embedding", {0.5, 0.5, 0.5}}}, {{"index", 1}, {"embedding", {0.5, 0.5}}}}},
                {"model", "m"}};
  server().add_route(wire::json_reply(kPath, reply));
  for (auto model : {openai_model({}, 3), compat_model(3)}) {
    auto response = run(model->embed(texts({"a", "b"})));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().display(),
              "completion error: invalid response: embedding 1 has 2 dimensions, but the model declares 3");
  }
}

TEST_F(Embeddings, VectorsComeInIndexOrderStableForEqualIndexes) {
  // The indexes arrive as 2, 0, 2, 1, 0, so the reply is out of order and two of them occur twice.
  // Some entries are written as whole numbers and must still be read as floats.
  json reply = {{"object", "list"},
                {"data",
                 {{{"object", "embedding"}, {"index", 2}, {"embedding", {2.0, 2.5}}},
                  {{"object", "embedding"}, {"index", 0}, {"embedding", {0.25, 0}}},
                  {{"object", "embedding"}, {"index", 2}, {"embedding", {-2.0, 0}}},
                  {{"object", "embedding"}, {"index", 1}, {"embedding", {1, -3}}},
                  {{"object", "embedding"}, {"index", 0}, {"embedding", {0, 0.25}}}}},
                {"model", "text-embedding-3-small"},
                {"usage", {{"prompt_tokens", 7}, {"total_tokens", 7}}}};
  server().add_route(wire::json_reply(kPath, reply));
  for (auto model : {openai_model({}, 2), compat_model(2)}) {
    auto response = run(model->embed(texts({"a", "b"})));
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EmbeddingResponse expected;
    // Sorted by index, this is 0, 0, 1, 2, 2. Equal indexes keep the order in which they arrived:
    // {0.25, 0} stays before {0, 0.25}, and {2, 2.5} before {-2, 0}. A sort that is not stable
    // could swap them.
    expected.embeddings = {{0.25f, 0.0f}, {0.0f, 0.25f}, {1.0f, -3.0f}, {2.0f, 2.5f}, {-2.0f, 0.0f}};
    expected.model = "text-embedding-3-small";
    expected.usage = TokenUsage{.prompt_tokens = 7, .total_tokens = 7};
    EXPECT_EQ(*response, expected);
    EXPECT_FALSE(response->cost.has_value());
    EXPECT_FALSE(response->timing.has_value());
    EXPECT_TRUE(response->metadata.is_null());
  }
}

TEST_F(Embeddings, ThousandsOfVectorsReadInOrder) {
  json vectors = json::array();
  // Every number is a multiple of 1/128 and small enough for a float to hold exactly, so the
  // results can be compared without a tolerance.
  for (int i = 0; i < 3000; ++i) vectors.push_back({i * 0.5, -i * 0.25, 0.0078125});
  server().add_route(wire::embeddings(kPath, {{"vectors", vectors}, {"prompt_tokens", 6000}}));
  auto response = run(openai_model({}, 3)->embed(std::vector<std::string>(3000, "text")));
  ASSERT_TRUE(response.has_value()) << response.error().display();
  ASSERT_EQ(response->embeddings.size(), 3000u);
  for (std::size_t i = 0; i < 3000; ++i) {
    // The index is unsigned here, so the minus sign is applied after the multiplication; -i would
    // wrap round to a huge number first. For i = 3 the vector is {1.5, -0.75, 0.0078125}.
    const std::vector<float> expected = {static_cast<float>(i * 0.5), static_cast<float>(-(i * 0.25)), 0.0078125f};
    // Asserted so that the test stops at the first wrong vector instead of reporting thousands.
    ASSERT_EQ(response->embeddings[i], expected) << "vector " << i;
  }
  EXPECT_EQ(response->usage, (TokenUsage{.prompt_tokens = 6000, .total_tokens = 6000}));
}

TEST_F(Embeddings, UsageAbsentOrNullGivesNoneAndWhiteSpaceMaySurroundTheReply) {
  // A missing usage and a null one must give the same result. The third body has white space on
  // both sides and a member the reader does not know, which it has to skip.
  const std::vector<std::string> bodies = {
      R"({"data":[{"index":0,"embedding":[0.5]}],"model":"m"})",
      R"({"data":[{"index":0,"embedding":[0.5]}],"model":"m","usage":null})",
      " \t\r\n{\"data\":[{\"index\":0,\"embedding\":[0.5]}],\"model\":\"m\",\"extra\":{\"x\":[1]}}\n\t ",
  };
  for (const auto& body : bodies) {
    server().reset();
    server().add_route({{"path", kPath}, {"status", 200}, {"body", body}});
    for (auto model : {openai_model({}, 1), compat_model(1)}) {
      auto response = run(model->embed(texts({"a"})));
      ASSERT_TRUE(response.has_value()) << body << ": " << response.error().display();
      EXPECT_EQ(response->embeddings, (std::vector<std::vector<float>>{{0.5f}}));
      EXPECT_EQ(response->model, "m");
      EXPECT_FALSE(response->usage.has_value()) << body;
    }
  }
}

// Two texts are needed because the message names the type the reader expected, and that name
// differs between the two models.
struct ReaderCase {
  std::string body;
  std::string openai;  // the invalid-response text of each dialect
  std::string compat;
};

TEST_F(Embeddings, UnreadableRepliesAreInvalidResponsesWithTheReadersText) {
  // The column tells how far the reader had got: {"model":"m"} is 13 characters long and the
  // missing field is noticed at its closing brace, column 13. An empty entry in "data" is reported
  // as lacking `index` by one model and `embedding` by the other. 4294967296 is one more than a
  // 32-bit count can hold. White space may follow the reply but a second value may not, so the
  // text " {}" fails at its brace, column 25.
  const std::vector<ReaderCase> cases = {
      {R"({"data":[],"usage":{"prompt_tokens":1,"total_tokens":1}})",
       "serialization error: missing field `model` at line 1 column 56",
       "serialization error: missing field `model` at line 1 column 56"},
      {R"({"data":[],"model":"m","usage":{"prompt_tokens":7}})",
       "serialization error: missing field `total_tokens` at line 1 column 50",
       "serialization error: missing field `total_tokens` at line 1 column 50"},
      {R"({"model":"m"})", "serialization error: missing field `data` at line 1 column 13",
       "serialization error: missing field `data` at line 1 column 13"},
      {R"({"data":[{}],"model":"m"})", "serialization error: missing field `index` at line 1 column 11",
       "serialization error: missing field `embedding` at line 1 column 11"},
      {R"({"data":[],"model":"m","model":"n"})", "serialization error: duplicate field `model` at line 1 column 30",
       "serialization error: duplicate field `model` at line 1 column 30"},
      {R"({"data":[{"index":0,"index":1,"embedding":[]}],"model":"m"})",
       "serialization error: duplicate field `index` at line 1 column 27",
       "serialization error: duplicate field `index` at line 1 column 27"},
      {R"("list")",
       "serialization error: invalid type: string \"list\", expected struct OaiEmbeddingResponse at line 1 column 6",
       "serialization error: invalid type: string \"list\", expected struct OaiCompatEmbeddingResponse at line 1 "
       "column 6"},
      {R"({"data":[1],"model":"m"})",
       "serialization error: invalid type: integer `1`, expected struct OaiEmbeddingData at line 1 column 10",
       "serialization error: invalid type: integer `1`, expected struct OaiCompatEmbeddingData at line 1 column 10"},
      {R"({"data":[],"model":"m","usage":5})",
       "serialization error: invalid type: integer `5`, expected struct OaiEmbeddingUsage at line 1 column 32",
       "serialization error: invalid type: integer `5`, expected struct OaiCompatEmbeddingUsage at line 1 column 32"},
      {R"({"data":[{"index":-1,"embedding":[]}],"model":"m"})",
       "serialization error: invalid value: integer `-1`, expected u64 at line 1 column 20",
       "serialization error: invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {R"({"data":[],"model":"m","usage":{"prompt_tokens":4294967296,"total_tokens":1}})",
       "serialization error: invalid value: integer `4294967296`, expected u32 at line 1 column 58",
       "serialization error: invalid value: integer `4294967296`, expected u32 at line 1 column 58"},
      {R"({"data":[{"index":0,"embedding":"AAAAPw=="}],"model":"m"})",
       "serialization error: invalid type: string \"AAAAPw==\", expected a sequence at line 1 column 42",
       "serialization error: invalid type: string \"AAAAPw==\", expected a sequence at line 1 column 42"},
      {R"({"data":[{"index":0,"embedding":[null]}],"model":"m"})",
       "serialization error: invalid type: null, expected f32 at line 1 column 37",
       "serialization error: invalid type: null, expected f32 at line 1 column 37"},
      {R"({"data":[],"model":"m"} {})", "serialization error: trailing characters at line 1 column 25",
       "serialization error: trailing characters at line 1 column 25"},
      {"", "serialization error: EOF while parsing a value at line 1 column 0",
       "serialization error: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    server().reset();
    server().add_route({{"path", kPath}, {"status", 200}, {"body", c.body}});
    // The models keep their default lengths of 1536 and 384, which play no part here because
    // reading the reply fails first.
    for (auto [model, text] : {std::pair{openai_model(), c.openai}, std::pair{compat_model(), c.compat}}) {
      auto response = run(model->embed(texts({"a"})));
      ASSERT_FALSE(response.has_value()) << c.body;
      const auto* completion = response.error().get_if<CompletionErrorKind>();
      // Stops before the pointer is used if the error has another type, and prints that error so
      // the cause can be seen.
      ASSERT_NE(completion, nullptr) << c.body << ": " << response.error().display();
      EXPECT_EQ(completion->kind, CompletionErrorKind::Kind::InvalidResponse) << c.body;
      EXPECT_EQ(completion->text, text) << c.body;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Statuses and transport

TEST_F(Embeddings, StatusesMapToTheirErrors) {
  // The texts differ in the provider name alone, "openai" against the configured "acme", and just
  // for those statuses whose message names the provider.
  struct Case {
    json route;
    std::string openai;  // display text of each model's error
    std::string compat;
  };
  const std::string url = server().url(kPath);
  // A 401 gets a fixed text, so the service's message, which quotes the key here, is dropped. The
  // 404 body is given in base64 because the byte 0xFF is not valid UTF-8; in the error it is
  // expected as the replacement character, whose bytes are EF BF BD. The waiting time shows in the
  // text of a 429 but not in that of a 503.
  const std::vector<Case> cases = {
      {wire::error(kPath, {{"status", 401}, {"message", std::string("Incorrect API key provided: ") + kKey}}),
       "authentication failed: authentication failed", "authentication failed: authentication failed"},
      {{{"path", kPath}, {"status", 404}, {"body_b64", travik::base64_encode("no model `x` \xff here")}},
       "completion error: model not found: no model `x` \xEF\xBF\xBD here",
       "completion error: model not found: no model `x` \xEF\xBF\xBD here"},
      {wire::error(kPath, {{"status", 429}, {"retry_after", "2"}}), "rate limited: retry after 2000ms",
       "rate limited: retry after 2000ms"},
      {wire::error(kPath, {{"status", 429}}), "rate limited", "rate limited"},
      {wire::error(kPath, {{"status", 503}, {"retry_after", "1.5"}}),
       "openai HTTP 503 at " + url +
           ": The engine is currently overloaded, please try again later. "
           "(request-id=req_5f8b2c1e9d3a4b7e8f6a0c2d1e3b4a5c)",
       "acme HTTP 503 at " + url +
           ": The engine is currently overloaded, please try again later. "
           "(request-id=req_5f8b2c1e9d3a4b7e8f6a0c2d1e3b4a5c)"},
      {wire::error(kPath, {{"status", 400}}),
       "openai HTTP 400 at " + url + ": Invalid request. (request-id=req_5f8b2c1e9d3a4b7e8f6a0c2d1e3b4a5c)",
       "acme HTTP 400 at " + url + ": Invalid request. (request-id=req_5f8b2c1e9d3a4b7e8f6a0c2d1e3b4a5c)"},
  };
  for (const auto& c : cases) {
    server().reset();
    server().add_route(c.route);
    for (auto [model, text] : {std::pair{openai_model(), c.openai}, std::pair{compat_model(), c.compat}}) {
      auto response = run(model->embed(texts({"a"})));
      ASSERT_FALSE(response.has_value()) << c.route.dump();
      EXPECT_EQ(response.error().display(), text);
    }
  }

  // The 503 is sent again because its display text leaves out the waiting time, which has to be
  // read from the error's field.
  server().reset();
  server().add_route(wire::error(kPath, {{"status", 503}, {"retry_after", "1.5"}}));
  auto failed = run(openai_model()->embed(texts({"a"})));
  const auto* http_error = failed.error().get_if<ProviderHttpError>();
  ASSERT_NE(http_error, nullptr);
  EXPECT_EQ(http_error->status, 503);
  EXPECT_EQ(http_error->endpoint, url);
  // Fractions of a second are kept: "1.5" becomes 1500 milliseconds instead of being cut to 1000
  // or ignored.
  EXPECT_EQ(http_error->retry_after_ms, 1500u);
}

TEST_F(Embeddings, TransportFailuresComeBackAsRequestErrors) {
  std::string base;
  {
    // The mock lives in a block of its own so that it is gone before any call is made, while the
    // copied URL stays. Connecting to that port then fails.
    MockHttp gone;
    base = gone.url("/v1");
  }  // its port is closed now
  // The base URL is all this configuration needs, since the failure comes before a reply could
  // depend on a key or a name.
  OpenAiCompatConfig config;
  config.base_url = base;
  for (auto model : {openai_model({.base_url = base}), compat_model_from(config)}) {
    auto response = run(model->embed(texts({"a"})));
    ASSERT_FALSE(response.has_value());
    // Just the kind is checked, because the wording of a connection failure can vary with the
    // platform.
    EXPECT_EQ(response.error().kind(), TravikError::Kind::Request) << response.error().display();
  }
}

TEST_F(Embeddings, TheKeyNeverShowsInLogsOrErrors) {
  DiagCapture capture;  // trace level
  std::vector<std::string> texts_seen;
  // 200 is included so that the log lines of a successful call are searched as well as those of
  // the failing ones.
  for (int status : {200, 401, 404, 429, 500}) {
    server().reset();
    // The vector has the 3 entries both models declare below; another length would turn the
    // successful call into an error.
    if (status == 200) server().add_route(embeddings_of_length(kPath, 3));
    else server().add_route(wire::error(kPath, {{"status", status}}));
    for (auto model : {openai_model({}, 3), compat_model(3)}) {
      auto response = run(model->embed(texts({"a"})));
      if (!response) texts_seen.push_back(response.error().display());
    }
  }
  ScopedEnv env;
  // Without the variable and without options the construction has to fail, and its message is
  // added to the texts to be searched.
  env.set("OPENAI_API_KEY", nullptr);
  texts_seen.push_back(OpenAiEmbeddingModel::create({}).error().display());
  for (const auto& line : capture.take()) texts_seen.push_back(line);
  // Looks for a fragment instead of the whole key, so a key that was cut short or partly masked
  // would still be found.
  for (const auto& text : texts_seen) EXPECT_EQ(text.find("canary"), std::string::npos) << text;
}

}  // namespace
