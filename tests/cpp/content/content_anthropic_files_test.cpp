// AnthropicFilesStore against the loopback mock: the one-part upload with its three headers, the in-memory
// index (handles of this instance only), delete with 404 and 500, every refused status as ProviderHttp,
// the stream error kind, and an unreadable reply that names the file it left.
#include <gtest/gtest.h>

#include "content/stores/anthropic_files_store.h"
#include "support/content_streams.h"
#include "support/content_wire.h"
#include "support/full_match.h"
#include "support/shared_mock_server.h"

namespace travik::content::stores {
namespace {

using testing::await;
using testing::boundary_of;
using testing::drain;
using testing::reply;

constexpr const char* kKey = "sk-ant-canary-77aa";

class AnthropicFilesStoreTest : public testing::SharedMockServer {
 protected:
  std::shared_ptr<AnthropicFilesStore> store(std::string base = "/v1") {
    auto made = AnthropicFilesStore::create({.api_key = kKey, .base_url = server().url(base)});
    if (!made) throw std::runtime_error(made.error().display());
    return *made;
  }
  std::string not_found(const std::string& id) {
    return "request failed: internal: AnthropicFilesStore: handle '" + id + "' not found";
  }
};

TEST_F(AnthropicFilesStoreTest, UploadAndTheIndex) {
  server().add_route(reply("POST", "/v1/files", 200, R"({"id":"file_011","filename":"upload.bin","type":"file"})"));
  auto s = store("/v1///");
  auto handle = await(s->put(ContentBody::bytes("plain"), {.byte_size = 5}));
  ASSERT_TRUE(handle.has_value()) << handle.error().display();
  EXPECT_TRUE(testing::full_match(handle->id, "travik_[0-9a-f]{16}")) << handle->id;
  EXPECT_EQ(handle->kind, llm::ContentKind::Other);
  EXPECT_EQ(handle->mime_type, std::nullopt);
  EXPECT_EQ(handle->byte_size, 5u);  // no size_bytes in the reply: the hint's
  EXPECT_EQ(handle->display_name, "upload.bin");

  auto headers = server().request_headers("/v1/files");
  auto boundary = boundary_of(headers);
  EXPECT_TRUE(testing::full_match(boundary, "----travik-boundary-[0-9a-f]{32}")) << boundary;
  auto body = server().request_body("/v1/files");
  EXPECT_EQ(body, "--" + boundary +
                      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"upload.bin\"\r\nContent-Type: "
                      "application/octet-stream\r\n\r\nplain\r\n--" +
                      boundary + "--\r\n");
  const testing::Headers expected = {
      {"Host", "127.0.0.1:" + std::to_string(server().port())},
      {"Accept", "*/*"},
      {"x-api-key", kKey},
      {"anthropic-version", "2023-06-01"},
      {"anthropic-beta", "files-api-2025-04-14"},
      {"content-type", "multipart/form-data; boundary=" + boundary},
      {"Content-Length", std::to_string(body.size())},
  };
  EXPECT_EQ(headers, expected);

  EXPECT_EQ(await(s->resolve(*handle)).value(),
            llm::ImageSource::provider_file(llm::ProviderId::Anthropic, "file_011"));
  server().add_route(testing::chunked_body("/v1/files/file_011/content", {"pl", "ain"}));
  EXPECT_EQ(await(s->fetch_bytes(*handle)).value(), "plain");
  EXPECT_EQ(drain(std::move(*await(s->fetch_stream(*handle)))).joined(), "plain");

  // Another instance knows none of these handles, and asks nothing.
  auto other = store();
  server().reset();
  EXPECT_EQ(await(other->resolve(*handle)).error().display(), not_found(handle->id));
  EXPECT_EQ(await(other->metadata(*handle)).error().display(), not_found(handle->id));
  EXPECT_EQ(await(other->fetch_bytes(*handle)).error().display(), not_found(handle->id));
  EXPECT_EQ(await(other->fetch_stream(*handle)).error().display(), not_found(handle->id));
  EXPECT_TRUE(await(other->remove(*handle)).has_value());
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(AnthropicFilesStoreTest, ReplyFieldsAndHints) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "scan.pdf", std::ios::binary) << "%PDF-1.7";
  struct Case {
    const char* name;
    std::function<ContentBody()> body;
    ContentHint hint;
    const char* reply;
    std::string sent_name, sent_type;
    llm::ContentKind kind;
    std::optional<std::string> mime;
    std::optional<std::uint64_t> size;
    std::optional<std::string> display;
  };
  const Case cases[] = {
      {"reply mime and size win",
       [] { return ContentBody::bytes("%PDF-1"); },
       {.mime_type = "text/plain"},
       R"({"id":"f","mime_type":"application/pdf","size_bytes":6,"filename":"server"})",
       "upload.bin",
       "text/plain",
       llm::ContentKind::Code,
       "application/pdf",
       6,
       "server"},
      {"hint display name wins",
       [] { return ContentBody::bytes("x"); },
       {.display_name = "mine.md"},
       R"({"id":"f","filename":"server"})",
       "mine.md",
       "application/octet-stream",
       llm::ContentKind::Document,
       std::nullopt,
       std::nullopt,
       "mine.md"},
      {"local path detected and named",
       [&] { return ContentBody::local_path(dir.path() / "scan.pdf"); },
       {},
       R"({"id":"f"})",
       "scan.pdf",
       "application/pdf",
       llm::ContentKind::Document,
       "application/pdf",
       std::nullopt,
       "scan.pdf"},
  };
  auto s = store();
  for (const auto& c : cases) {
    server().reset();
    server().add_route(reply("POST", "/v1/files", 200, c.reply));
    auto handle = await(s->put(c.body(), c.hint));
    ASSERT_TRUE(handle.has_value()) << c.name << ": " << handle.error().display();
    EXPECT_EQ(handle->kind, c.kind) << c.name;
    EXPECT_EQ(handle->mime_type, c.mime) << c.name;
    EXPECT_EQ(handle->byte_size, c.size) << c.name;
    EXPECT_EQ(handle->display_name, c.display) << c.name;
    auto body = server().request_body("/v1/files");
    EXPECT_NE(body.find("filename=\"" + c.sent_name + "\"\r\nContent-Type: " + c.sent_type + "\r\n"), std::string::npos)
        << c.name << ": " << body;
  }
}

TEST_F(AnthropicFilesStoreTest, ProviderFilesAndRefusedBodies) {
  auto s = store();
  auto first = await(s->put(ContentBody::provider_file(llm::ProviderId::Anthropic, "file_x"), {}));
  auto second = await(s->put(ContentBody::provider_file(llm::ProviderId::Anthropic, "file_x"), {}));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(first->kind, llm::ContentKind::Other);
  EXPECT_EQ(await(s->resolve(*second)).value(), llm::ImageSource::provider_file(llm::ProviderId::Anthropic, "file_x"));
  EXPECT_EQ(await(s->put(ContentBody::provider_file(llm::ProviderId::Gemini, "g"), {})).error().display(),
            "unsupported: AnthropicFilesStore: ProviderFile body must reference ProviderId::Anthropic, got Gemini. "
            "Re-upload via the matching provider's store, or fetch the bytes and pass them directly.");
  EXPECT_EQ(await(s->put(ContentBody::url("https://x.test/a"), {})).error().display(),
            "unsupported: AnthropicFilesStore: URL bodies are not supported. Fetch the bytes first and call "
            "put(ContentBody::Bytes(..)) instead.");
  EXPECT_EQ(await(s->put(ContentBody::local_path("/no/such.pdf"), {})).error().display(),
            "request failed: AnthropicFilesStore: failed to read '/no/such.pdf': No such file or directory (os error "
            "2)");
  EXPECT_TRUE(server().requests().empty());
  EXPECT_EQ(s->debug_string(), "AnthropicFilesStore { base_url: \"" + server().url("/v1") +
                                   "\", beta_header: \"files-api-2025-04-14\", api_key: \"<redacted>\", .. }");
}

TEST_F(AnthropicFilesStoreTest, DeleteAndStatuses) {
  auto s = store();
  auto gone = await(s->put(ContentBody::provider_file(llm::ProviderId::Anthropic, "file_gone"), {}));
  server().add_route(reply("DELETE", "/v1/files/file_gone", 404, "{}"));
  EXPECT_TRUE(await(s->remove(*gone)).has_value());
  EXPECT_EQ(await(s->resolve(*gone)).error().display(), not_found(gone->id));

  auto kept = await(s->put(ContentBody::provider_file(llm::ProviderId::Anthropic, "file_kept"), {}));
  server().add_route(reply("DELETE", "/v1/files/file_kept", 500, "{}"));
  auto failed = await(s->remove(*kept));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().get_if<llm::ProviderHttpError>()->provider, "anthropic_files");
  EXPECT_TRUE(await(s->resolve(*kept)).has_value());

  for (int status : {401, 429, 403}) {
    server().reset();
    server().add_route(reply("", "/v1/files", status, "{}", {{"retry-after", "3"}}));
    server().add_route(reply("", "/v1/files/file_kept/content", status, "{}", {{"retry-after", "3"}}));
    auto put = await(s->put(ContentBody::bytes("x"), {}));
    auto fetch = await(s->fetch_bytes(*kept));
    auto stream = await(s->fetch_stream(*kept));
    for (const llm::TravikError* error : {&put.error(), &fetch.error(), &stream.error()}) {
      const auto* record = error->get_if<llm::ProviderHttpError>();
      ASSERT_NE(record, nullptr) << status << ": " << error->display();
      EXPECT_EQ(record->provider, "anthropic_files");
      EXPECT_EQ(record->status, status);
      EXPECT_EQ(record->retry_after_ms, 3000u);
    }
  }
  // A chunk that fails while reading is a completion stream error.
  server().reset();
  server().add_route(testing::cut_body("/v1/files/file_kept/content", {"abc"}));
  auto opened = await(s->fetch_stream(*kept));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto cut = drain(std::move(*opened));
  ASSERT_TRUE(cut.error.has_value());
  ASSERT_NE(cut.error->get_if<llm::CompletionErrorKind>(), nullptr) << cut.error->display();
  EXPECT_EQ(cut.error->get_if<llm::CompletionErrorKind>()->kind, llm::CompletionErrorKind::Kind::Stream);
}

TEST_F(AnthropicFilesStoreTest, ServiceFileIdsStayInOnePathSegment) {
  auto s = store();
  auto tricky = await(s->put(ContentBody::provider_file(llm::ProviderId::Anthropic, "../messages"), {}));
  server().add_route(reply("DELETE", "/v1/files/..%2Fmessages", 200, "{}"));
  EXPECT_TRUE(await(s->remove(*tricky)).has_value());
  EXPECT_EQ(server().requests_to("/v1/files/..%2Fmessages").size(), 1u);
  auto dots = await(s->put(ContentBody::provider_file(llm::ProviderId::Anthropic, ".."), {}));
  server().reset();
  EXPECT_EQ(await(s->fetch_bytes(*dots)).error().kind(), llm::TravikError::Kind::Validation);
  EXPECT_EQ(await(s->remove(*dots)).error().kind(), llm::TravikError::Kind::Validation);
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(AnthropicFilesStoreTest, UnreadableReplyNamesTheFileLeftBehind) {
  auto s = store();
  server().add_route(reply("POST", "/v1/files", 200, R"({"id":"file_orphan","size_bytes":-1})"));
  auto failed = await(s->put(ContentBody::bytes("x"), {}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), llm::TravikError::Kind::Serialization);
  EXPECT_NE(failed.error().display().find("file 'file_orphan' was left on the service"), std::string::npos)
      << failed.error().display();
}

}  // namespace
}  // namespace travik::content::stores
