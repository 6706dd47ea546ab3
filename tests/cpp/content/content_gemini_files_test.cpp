// GeminiFilesStore against the loopback mock: the exact multipart/related upload, the handle's fields
// from hint and reply (sizeBytes rules), no download, delete by resource name (only "files/<safe name>"
// is ever sent), the status mapping, and a reply without uri that names the file it left.
#include <gtest/gtest.h>

#include "content/stores/gemini_files_store.h"
#include "support/content_streams.h"
#include "support/content_wire.h"
#include "support/full_match.h"
#include "support/shared_mock_server.h"

namespace travik::content::stores {
namespace {

using testing::await;
using testing::boundary_of;
using testing::reply;

// The tests compare this value with the x-goog-api-key header of uploads and deletes, while
// debug_string must print a redacted mark in its place.
constexpr const char* kGeminiFilesKey = "AIza-gemini-files-canary";
// The path alone, without a query: the store adds uploadType=multipart itself, and the mock still
// matches the route and reports the query separately.
const std::string kUpload = "/upload/v1beta/files";

class GeminiFilesStoreTest : public testing::SharedMockServer {
 protected:
  // The suffix is glued to the mock's origin, so "/" and "//" check that trailing slashes of a
  // base URL are dropped before the path is joined; otherwise the routes below would not match.
  // Throwing on a failed create ends the test with the error text instead of dereferencing an
  // empty result.
  std::shared_ptr<GeminiFilesStore> store(std::string suffix = "") {
    auto made = GeminiFilesStore::create({.api_key = kGeminiFilesKey, .base_url = server().origin() + suffix});
    if (!made) throw std::runtime_error(made.error().display());
    return *made;
  }
};

TEST_F(GeminiFilesStoreTest, UploadIsTheExactRelatedMultipart) {
  // The reply disagrees with the hint on purpose: its sizeBytes is the string "1024" while the
  // hint says 6, so the handle shows which source wins.
  server().add_route(reply("POST", kUpload, 200,
                           R"({"file":{"name":"files/abc123","uri":"https://g.test/v1beta/files/abc123",)"
                           R"("mimeType":"image/png","sizeBytes":"1024"}})"));
  // The display name holds quotes and a backslash, so it must be escaped inside the JSON part yet
  // come back unescaped in the handle.
  auto handle =
      await(store("//")->put(ContentBody::bytes("pixels"),
                             {.kind_hint = llm::ContentKind::Image, .display_name = "a \"b\"\\c", .byte_size = 6}));
  ASSERT_TRUE(handle.has_value()) << handle.error().display();
  // The id is the reply's uri, not its name. The size is the reply's 1024 rather than the hinted
  // 6, and the MIME type also comes from the reply, since the hint gives none.
  EXPECT_EQ(*handle, (llm::ContentHandle{"https://g.test/v1beta/files/abc123", llm::ContentKind::Image, "image/png",
                                         1024, "a \"b\"\\c"}));
  auto seen = server().requests_to(kUpload);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["query"], "uploadType=multipart");
  auto headers = server().request_headers(kUpload);
  auto boundary = boundary_of(headers);
  // The boundary cannot be predicted, so it is checked by pattern and then reused to build the
  // expected body and Content-Type header.
  EXPECT_TRUE(testing::full_match(boundary, "----travik-gemini-[0-9a-f]{32}")) << boundary;
  auto body = server().request_body(kUpload);
  // The body is compared byte for byte: a JSON part, a content part, and a closing boundary with
  // two extra dashes. The content part is application/octet-stream because a kind hint alone does
  // not pick a MIME type for the upload.
  EXPECT_EQ(body, "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                      R"({"file":{"display_name":"a \"b\"\\c"}})" + "\r\n--" + boundary +
                      "\r\nContent-Type: application/octet-stream\r\n\r\npixels\r\n--" + boundary + "--\r\n");
  // The whole header list is compared, so an additional, missing or reordered header fails the
  // test. Content-Length is derived from the body the mock received.
  const testing::Headers expected = {
      {"Host", "127.0.0.1:" + std::to_string(server().port())},
      {"Accept", "*/*"},
      {"x-goog-api-key", kGeminiFilesKey},
      {"content-type", "multipart/related; boundary=" + boundary},
      {"Content-Length", std::to_string(body.size())},
  };
  EXPECT_EQ(headers, expected);
}

TEST_F(GeminiFilesStoreTest, HandleFieldsFromHintAndReply) {
  // The sent_ fields are what the upload must carry; mime, size and display are what the handle
  // must hold afterwards. They differ when the reply supplies a value the hint lacked.
  struct Case {
    const char* name;
    ContentHint hint;
    const char* file;  // the reply's "file" object
    std::string sent_display, sent_type;
    std::optional<std::string> mime;
    std::uint64_t size;
    std::string display;
  };
  // Each case uploads "plain", so a size of 5 means the real length was used. The reply's
  // sizeBytes comes first if it reads as a non-negative number ("+7" gives 7), then the hint ("-3"
  // with a hint of 11 gives 11), then the length ("abc" without a hint gives 5). For the name, the
  // hint beats the reply's displayName, which beats "upload.bin".
  const Case cases[] = {
      {"no hint",
       {},
       R"({"uri":"u"})",
       "upload.bin",
       "application/octet-stream",
       "application/octet-stream",
       5,
       "upload.bin"},
      {"reply display name",
       {},
       R"({"uri":"u","displayName":"srv"})",
       "upload.bin",
       "application/octet-stream",
       "application/octet-stream",
       5,
       "srv"},
      {"hint display name wins",
       {.display_name = "mine"},
       R"({"uri":"u","displayName":"srv"})",
       "mine",
       "application/octet-stream",
       "application/octet-stream",
       5,
       "mine"},
      {"plus sign size",
       {},
       R"({"uri":"u","sizeBytes":"+7"})",
       "upload.bin",
       "application/octet-stream",
       "application/octet-stream",
       7,
       "upload.bin"},
      {"negative size falls back to the hint",
       {.byte_size = 11},
       R"({"uri":"u","sizeBytes":"-3"})",
       "upload.bin",
       "application/octet-stream",
       "application/octet-stream",
       11,
       "upload.bin"},
      {"text size falls back to the length",
       {},
       R"({"uri":"u","sizeBytes":"abc"})",
       "upload.bin",
       "application/octet-stream",
       "application/octet-stream",
       5,
       "upload.bin"},
      {"declared type",
       {.mime_type = "text/csv"},
       R"({"uri":"u"})",
       "upload.bin",
       "text/csv",
       "text/csv",
       5,
       "upload.bin"},
  };
  auto s = store();
  for (const auto& c : cases) {
    // Clearing the mock first makes request_body below return this case's upload rather than an
    // earlier one.
    server().reset();
    server().add_route(reply("POST", kUpload, 200, std::string(R"({"file":)") + c.file + "}"));
    auto handle = await(s->put(ContentBody::bytes("plain"), c.hint));
    ASSERT_TRUE(handle.has_value()) << c.name << ": " << handle.error().display();
    EXPECT_EQ(handle->mime_type, c.mime) << c.name;
    EXPECT_EQ(handle->byte_size, c.size) << c.name;
    EXPECT_EQ(handle->display_name, c.display) << c.name;
    auto body = server().request_body(kUpload);
    EXPECT_NE(body.find("{\"file\":{\"display_name\":\"" + c.sent_display + "\"}}"), std::string::npos) << c.name;
    // Searching for the type together with the blank line and the content ties it to the second
    // part, because the JSON part has a Content-Type of its own.
    EXPECT_NE(body.find("Content-Type: " + c.sent_type + "\r\n\r\nplain"), std::string::npos) << c.name;
  }
}

TEST_F(GeminiFilesStoreTest, NoDownloadAndNoRequestForReferences) {
  auto s = store();
  const std::string refused =
      "unsupported: GeminiFilesStore::fetch_bytes is not supported \xE2\x80\x94 the Gemini Files API does not expose "
      "a content-download endpoint. Files are referenced by URI for inference only. Keep a parallel copy in "
      "InMemoryContentStore (or similar) if your tools need the raw bytes back.";
  // The prefix is taken off because it belongs to the error kind's display, not the message. The
  // count is in bytes, so the dash written as three escapes counts as 3.
  EXPECT_EQ(refused.size() - std::string("unsupported: ").size(), 261u);
  llm::ContentHandle handle{"https://g.test/v1beta/files/x", llm::ContentKind::Audio, "audio/wav", 4, "a.wav"};
  EXPECT_EQ(await(s->fetch_bytes(handle)).error().display(), refused);
  EXPECT_EQ(await(s->fetch_stream(handle)).error().display(), refused);
  // Resolving only wraps the handle's id in a provider-file reference, and metadata below is
  // copied from the handle's own fields, so neither needs the network.
  EXPECT_EQ(await(s->resolve(handle)).value(), llm::ImageSource::provider_file(llm::ProviderId::Gemini, handle.id));
  EXPECT_EQ(await(s->metadata(handle)).value(), (ContentMetadata{llm::ContentKind::Audio, "audio/wav", 4, "a.wav"}));
  // A file that already belongs to this provider is adopted as it is: the id is kept verbatim and
  // the MIME type comes from the hint, but the kind stays Other and the size and name stay unset.
  auto own = await(s->put(ContentBody::provider_file(llm::ProviderId::Gemini, "files/g1"), {.mime_type = "image/png"}));
  EXPECT_EQ(*own, (llm::ContentHandle{"files/g1", llm::ContentKind::Other, "image/png", std::nullopt, std::nullopt}));
  EXPECT_EQ(await(s->put(ContentBody::provider_file(llm::ProviderId::OpenAi, "f"), {})).error().display(),
            "unsupported: GeminiFilesStore: ProviderFile from 'OpenAi' is not supported by this store (only "
            "ProviderId::Gemini is accepted). Re-upload via the matching provider's store, or fetch the bytes and "
            "pass them directly.");
  EXPECT_EQ(await(s->put(ContentBody::url("https://x.test/a"), {})).error().display(),
            "unsupported: GeminiFilesStore: URL ContentBody not supported; fetch the bytes first and re-call "
            "put(ContentBody::Bytes(..))");
  // The stream breaks after one chunk. The error must reach the caller unchanged and the chunk
  // already read must not be sent, which the empty request list below confirms.
  auto failing = testing::stream_of({std::string("a"), std::unexpected(llm::TravikError::request("cut"))});
  EXPECT_EQ(await(s->put(ContentBody::stream(std::move(failing)), {})).error().display(), "request failed: cut");
  EXPECT_TRUE(server().requests().empty());
  EXPECT_EQ(s->debug_string(),
            "GeminiFilesStore { base_url: \"" + server().origin() + "\", api_key: \"<redacted>\", .. }");
}

TEST_F(GeminiFilesStoreTest, DeleteSendsOnlySafeResourceNames) {
  auto s = store("/");
  server().add_route(reply("DELETE", "/v1beta/files/abc-1_2", 200, "{}"));
  server().add_route(reply("DELETE", "/v1beta/files/gone", 404, "{}"));
  // A full URI and a bare resource name lead to the same DELETE path, hence two requests there.
  // The 404 for "files/gone" counts as success, and an id without a "files/" part succeeds without
  // a request, so the total is 3.
  EXPECT_TRUE(await(s->remove({"https://g.test/v1beta/files/abc-1_2"})).has_value());
  EXPECT_TRUE(await(s->remove({"files/abc-1_2"})).has_value());
  EXPECT_TRUE(await(s->remove({"files/gone"})).has_value());
  EXPECT_TRUE(await(s->remove({"not-a-file-id"})).has_value());
  EXPECT_EQ(server().requests_to("/v1beta/files/abc-1_2").size(), 2u);
  EXPECT_EQ(server().requests().size(), 3u);
  EXPECT_EQ(server().request_headers("/v1beta/files/gone")[2],
            (std::pair<std::string, std::string>("x-goog-api-key", kGeminiFilesKey)));
  server().reset();
  // These ids do contain "files/", but what follows is empty or has a slash, a query mark, a
  // percent sign or a space. They are refused before sending, since such a name could turn the
  // DELETE towards another resource.
  for (const char* id : {"files/../cachedContents/x", "https://g.test/v1beta/files/a/b", "files/", "files/a?b",
                         "x/files/a%2Fb", "files/a b"}) {
    auto refused = await(s->remove({id}));
    ASSERT_FALSE(refused.has_value()) << id;
    EXPECT_EQ(refused.error().kind(), llm::TravikError::Kind::Validation) << id;
  }
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(GeminiFilesStoreTest, StatusMapping) {
  auto s = store();
  for (int status : {401, 403}) {
    server().reset();
    server().add_route(reply("", kUpload, status, "{}"));
    server().add_route(reply("", "/v1beta/files/x", status, "{}"));
    EXPECT_EQ(await(s->put(ContentBody::bytes("x"), {})).error().display(),
              "authentication failed: GeminiFilesStore: authentication failed");
    EXPECT_EQ(await(s->remove({"files/x"})).error().display(),
              "authentication failed: GeminiFilesStore: authentication failed");
  }
  // Retry-After is read as seconds and may be fractional: "1.5" becomes 1500ms. A negative number
  // or an HTTP date yields no delay, but the error is still a rate limit.
  const std::pair<const char*, const char*> delays[] = {
      {"1.5", "rate limited: retry after 1500ms"},
      {"-1", "rate limited"},
      {"Wed, 21 Oct 2015 07:28:00 GMT", "rate limited"},
  };
  for (const auto& [value, text] : delays) {
    server().reset();
    server().add_route(reply("", kUpload, 429, "{}", {{"Retry-After", value}}));
    EXPECT_EQ(await(s->put(ContentBody::bytes("x"), {})).error().display(), text) << value;
  }
  server().reset();
  server().add_route(reply("", kUpload, 500, "{\"error\":{\"message\":\"down\"}}"));
  auto failed = await(s->put(ContentBody::bytes("x"), {}));
  // Other failing statuses carry a structured record. The pointer must be checked before use, as
  // get_if gives null when the error holds something else.
  const auto* record = failed.error().get_if<llm::ProviderHttpError>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->provider, "gemini_files");
  EXPECT_EQ(record->endpoint, server().url("/upload/v1beta/files?uploadType=multipart"));
}

TEST_F(GeminiFilesStoreTest, UnusableRepliesNameTheFileLeftBehind) {
  auto s = store();
  // Without a uri there is no id to build a handle from, although the file now exists remotely.
  // Naming it in the error lets the caller delete it.
  server().add_route(reply("POST", kUpload, 200, R"({"file":{"name":"files/orphan"}})"));
  EXPECT_EQ(await(s->put(ContentBody::bytes("x"), {})).error().display(),
            "request failed: GeminiFilesStore: Files API response missing required `file.uri` field; the upload "
            "succeeded and file 'files/orphan' was left on the service");
  server().reset();
  // A uri of the wrong JSON type is a Serialization error, unlike the absent one above, yet the
  // file's name is still recovered from the reply.
  server().add_route(reply("POST", kUpload, 200, R"({"file":{"name":"files/o2","uri":7}})"));
  auto unreadable = await(s->put(ContentBody::bytes("x"), {}));
  EXPECT_EQ(unreadable.error().kind(), llm::TravikError::Kind::Serialization);
  EXPECT_NE(unreadable.error().display().find("file 'files/o2' was left"), std::string::npos)
      << unreadable.error().display();
}

}  // namespace
}  // namespace travik::content::stores
