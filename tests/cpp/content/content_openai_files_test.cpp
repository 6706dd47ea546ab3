// OpenAiFilesStore against the loopback mock: the exact multipart upload (headers and bytes), what the
// handle takes from hint, detection and reply, downloads whole and streamed, the status mapping of every
// operation, file ids kept inside one path segment, and an unreadable reply that names the file it left.
#include <gtest/gtest.h>

#include "content/stores/openai_files_store.h"
#include "support/content_streams.h"
#include "support/content_wire.h"
#include "support/shared_mock_server.h"

namespace travik::content::stores {
namespace {

using testing::await;
using testing::boundary_of;
using testing::drain;
using testing::reply;

// The fixture's store, the expected authorization headers and the search through debug_string
// share this value, so its text has to be distinctive enough not to turn up in a debug string by
// chance.
constexpr const char* kOpenAiFilesKey = "sk-files-canary-1f2e3d";
// The explicit length is needed because the bytes contain NULs: built from the literal alone, the
// string would end after the 8 signature bytes. The count is 8 signature bytes, 4 length bytes and
// the 4 letters IHDR, 16 in all, which is the size the handles below report.
const std::string kOpenAiPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

class OpenAiFilesStoreTest : public testing::SharedMockServer {
 protected:
  // Builds a new store against the mock on each call, with base_suffix passed on to form the base
  // URL. A creation failure is thrown because gtest's ASSERT macros need a function returning
  // void; the exception fails the test and carries the display text.
  std::shared_ptr<OpenAiFilesStore> store(std::string base_suffix = "/v1") {
    auto made = OpenAiFilesStore::create({.api_key = kOpenAiFilesKey, .base_url = server().url(base_suffix)});
    if (!made) throw std::runtime_error(made.error().display());
    return *made;
  }
  // Spells out the form byte for byte: the purpose part first, then the file part, CRLF line ends
  // throughout and the closing boundary with its trailing dashes. The name goes in verbatim, so a
  // caller must pass it already escaped; data is a std::string, so embedded NULs survive the
  // concatenation.
  std::string expected_body(const std::string& boundary, const std::string& name, const std::string& type,
                            const std::string& data) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nuser_data\r\n--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\nContent-Type: " + type +
           "\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
  }
};

TEST_F(OpenAiFilesStoreTest, UploadIsTheExactMultipartForm) {
  server().add_route(reply("POST", "/v1/files", 200, R"({"id":"file-abc","object":"file","bytes":16,"filename":"x"})"));
  auto handle = await(store()->put(ContentBody::bytes(kOpenAiPng), {}));
  ASSERT_TRUE(handle.has_value()) << handle.error().display();
  // With an empty hint, the image kind and MIME type can only come from the bytes. The name "x" is
  // the reply's, although the form sent "upload".
  EXPECT_EQ(*handle, (llm::ContentHandle{"file-abc", llm::ContentKind::Image, "image/png", 16, "x"}));

  auto headers = server().request_headers("/v1/files");
  auto boundary = boundary_of(headers);
  // The fixed prefix "----TravikBoundary" is 4 dashes plus 14 letters, 18 characters, and leaves
  // 32 for the part that changes from upload to upload.
  ASSERT_EQ(boundary.size(), 18u + 32u);
  EXPECT_TRUE(boundary.starts_with("----TravikBoundary")) << boundary;
  auto body = server().request_body("/v1/files");
  EXPECT_EQ(body, expected_body(boundary, "upload", "image/png", kOpenAiPng));
  // The complete header list is compared, not just selected entries, so an additional header fails
  // the test as well. Content-Length is computed from the body the server received, which ties the
  // two together.
  const testing::Headers expected = {
      {"Host", "127.0.0.1:" + std::to_string(server().port())},
      {"Accept", "*/*"},
      {"authorization", std::string("Bearer ") + kOpenAiFilesKey},
      {"content-type", "multipart/form-data; boundary=" + boundary},
      {"Content-Length", std::to_string(body.size())},
  };
  EXPECT_EQ(headers, expected);

  // A second upload of the same bytes uses another boundary.
  ASSERT_TRUE(await(store()->put(ContentBody::bytes(kOpenAiPng), {})).has_value());
  // Index 1 selects the second request recorded for this path; the first upload of the test is the
  // one whose boundary was kept above.
  EXPECT_NE(boundary_of(server().request_headers("/v1/files", 1)), boundary);
}

TEST_F(OpenAiFilesStoreTest, HandleFieldsFromHintDetectionAndReply) {
  testing::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before any upload reads it. The text is 13 bytes long, the size the local path case
  // expects.
  std::ofstream(dir.path() / "report.pdf", std::ios::binary) << "%PDF-1.7 body";
  struct Case {
    const char* name;
    // A factory rather than a ready body: the table is const and put takes its body by value, so
    // each case makes a new one when it runs. The local path case captures dir by reference, which
    // is why dir is declared before the table and outlives the loop.
    std::function<ContentBody()> body;
    ContentHint hint;
    const char* reply;
    // What must appear on the wire, kept apart from the handle because the two can differ: the
    // name is sent in escaped form, and an undetermined type is sent as application/octet-stream
    // while the handle's MIME type stays empty.
    std::string sent_name, sent_type, sent_data;
    llm::ContentHandle handle;
  };
  // Reply values win over local ones: f5 uploads 1 byte yet its handle says 99 and "server.ogg".
  // Where the reply omits them or sends null, as for f1 and f2, the handle falls back to the
  // uploaded size and the sent name. f3 and f4 differ only in display name, and the .txt name
  // alone turns Other into Document, still without a MIME type. In f7 the chunks "GIF8" and "9a"
  // must be joined before detection can see the full GIF89a signature.
  const Case cases[] = {
      {"no hint, nothing detected",
       [] { return ContentBody::bytes("plain"); },
       {},
       R"({"id":"f1"})",
       "upload",
       "application/octet-stream",
       "plain",
       {"f1", llm::ContentKind::Other, std::nullopt, 5, "upload"}},
      {"kind hint skips detection",
       [] { return ContentBody::bytes(kOpenAiPng); },
       {.kind_hint = llm::ContentKind::Document},
       R"({"id":"f2","bytes":null,"filename":null})",
       "upload",
       "application/octet-stream",
       kOpenAiPng,
       {"f2", llm::ContentKind::Document, std::nullopt, 16, "upload"}},
      {"name escaped on the wire, kept in the handle",
       [] { return ContentBody::bytes("x"); },
       {.display_name = "a\\b\"c.txt"},
       R"({"id":"f3"})",
       "a\\\\b\\\"c.txt",
       "application/octet-stream",
       "x",
       {"f3", llm::ContentKind::Document, std::nullopt, 1, "a\\b\"c.txt"}},
      {"empty name stays empty",
       [] { return ContentBody::bytes("x"); },
       {.display_name = ""},
       R"({"id":"f4"})",
       "",
       "application/octet-stream",
       "x",
       {"f4", llm::ContentKind::Other, std::nullopt, 1, ""}},
      {"declared type",
       [] { return ContentBody::bytes("x"); },
       {.mime_type = "audio/ogg"},
       R"({"id":"f5","bytes":99,"filename":"server.ogg"})",
       "upload",
       "audio/ogg",
       "x",
       {"f5", llm::ContentKind::Audio, "audio/ogg", 99, "server.ogg"}},
      {"local path",
       [&] { return ContentBody::local_path(dir.path() / "report.pdf"); },
       {},
       R"({"id":"f6"})",
       "report.pdf",
       "application/pdf",
       "%PDF-1.7 body",
       {"f6", llm::ContentKind::Document, "application/pdf", 13, "report.pdf"}},
      {"stream, gathered",
       [] { return ContentBody::stream(testing::stream_of({std::string("GIF8"), std::string("9a")}), 1ull << 60); },
       {},
       R"({"id":"f7"})",
       "upload",
       "image/gif",
       "GIF89a",
       {"f7", llm::ContentKind::Image, "image/gif", 6, "upload"}},
  };
  for (const auto& c : cases) {
    // Clears the requests recorded for the previous case, so the headers and body read below
    // belong to this upload.
    server().reset();
    server().add_route(reply("POST", "/v1/files", 200, c.reply));
    auto handle = await(store()->put(c.body(), c.hint));
    ASSERT_TRUE(handle.has_value()) << c.name << ": " << handle.error().display();
    EXPECT_EQ(*handle, c.handle) << c.name;
    // The boundary changes with each upload, so it is taken from the request's own header before
    // the exact body can be rebuilt.
    auto boundary = boundary_of(server().request_headers("/v1/files"));
    EXPECT_EQ(server().request_body("/v1/files"), expected_body(boundary, c.sent_name, c.sent_type, c.sent_data))
        << c.name;
  }
}

TEST_F(OpenAiFilesStoreTest, BodiesRefusedBeforeAnyRequest) {
  auto s = store();
  EXPECT_EQ(await(s->put(ContentBody::url("https://x.test/a.png"), {})).error().display(),
            "unsupported: OpenAiFilesStore: URL ContentBody not supported; fetch first or use InMemoryContentStore");
  EXPECT_EQ(await(s->put(ContentBody::provider_file(llm::ProviderId::Anthropic, "f"), {})).error().display(),
            "unsupported: OpenAiFilesStore: ProviderFile from 'Anthropic' is not supported by this store (only "
            "ProviderId::OpenAi is accepted)");
  EXPECT_EQ(await(s->put(ContentBody::local_path("/no/such/file.bin"), {})).error().display(),
            "request failed: OpenAiFilesStore: failed to read '/no/such/file.bin': No such file or directory (os error "
            "2)");
  // The stream fails after a first good chunk. Its error comes back without the store's name in
  // front, and the empty request list below shows that the stream is read before anything is sent.
  auto failing = testing::stream_of({std::string("a"), std::unexpected(llm::TravikError::request("cut"))});
  EXPECT_EQ(await(s->put(ContentBody::stream(std::move(failing)), {})).error().display(), "request failed: cut");
  // A file already held by the same provider needs no upload: its id becomes the handle's id, the
  // size comes from the hint, and nothing fills in a type or a name.
  auto own = await(s->put(ContentBody::provider_file(llm::ProviderId::OpenAi, "file-own"), {.byte_size = 3}));
  EXPECT_EQ(*own, (llm::ContentHandle{"file-own", llm::ContentKind::Other, std::nullopt, 3, std::nullopt}));
  EXPECT_TRUE(server().requests().empty());
  // resolve and metadata never ask the service, whoever issued the handle.
  llm::ContentHandle foreign{"travik_123", llm::ContentKind::Video, "video/mp4", 9, "v"};
  // The id is wrapped as an OpenAI provider file as it stands, even though its form is not that of
  // a service file id.
  EXPECT_EQ(await(s->resolve(foreign)).value(), llm::ImageSource::provider_file(llm::ProviderId::OpenAi, "travik_123"));
  EXPECT_EQ(await(s->metadata(foreign)).value(), (ContentMetadata{llm::ContentKind::Video, "video/mp4", 9, "v"}));
  EXPECT_TRUE(server().requests().empty());
  EXPECT_EQ(s->debug_string(),
            "OpenAiFilesStore { base_url: \"" + server().url("/v1") + "\", purpose: \"user_data\", .. }");
  EXPECT_EQ(s->debug_string().find(kOpenAiFilesKey), std::string::npos);
}

TEST_F(OpenAiFilesStoreTest, DownloadsWholeAndStreamed) {
  server().add_route(testing::chunked_body("/v1/files/file-1/content", {"abc", "def", "g"}));
  auto s = store("/v1//");  // trailing slashes do not change the URLs
  // The braces build a handle with just its id set; a download needs nothing else from it.
  EXPECT_EQ(await(s->fetch_bytes({"file-1"})).value(), "abcdefg");
  auto stream = await(s->fetch_stream({"file-1"}));
  ASSERT_TRUE(stream.has_value());
  auto drained = drain(std::move(*stream));
  EXPECT_EQ(drained.joined(), "abcdefg");
  EXPECT_FALSE(drained.error.has_value());
  auto headers = server().request_headers("/v1/files/file-1/content");
  EXPECT_EQ(headers[2],
            (std::pair<std::string, std::string>("authorization", std::string("Bearer ") + kOpenAiFilesKey)));
  EXPECT_EQ(headers.size(), 3u);  // Host, Accept, authorization: nothing else

  server().add_route(testing::cut_body("/v1/files/cut/content", {"part"}));
  auto cut = await(s->fetch_stream({"cut"}));
  // Opening succeeds because the response head arrives intact. The cut shows up later, as an error
  // item while the body is drained, so a caller must check for it after the chunks as well as on
  // opening.
  ASSERT_TRUE(cut.has_value());
  auto partial = drain(std::move(*cut));
  ASSERT_TRUE(partial.error.has_value());
  EXPECT_EQ(partial.error->kind(), llm::TravikError::Kind::Request);
}

TEST_F(OpenAiFilesStoreTest, StreamDroppedEarlyReleasesTheTransfer) {
  auto route = testing::chunked_body("/v1/files/slow/content", {"first", "second"});
  route["hang"] = 30;  // the body would not end for half a minute
  server().add_route(route);
  server().add_route(reply("GET", "/v1/files/next/content", 200, "next"));
  auto s = store();
  auto stream = await(s->fetch_stream({"slow"}));
  ASSERT_TRUE(stream.has_value());
  // The lambda takes the stream by value, so the coroutine owns it and destroys it on finishing. A
  // reference would leave the transfer alive in the outer variable and the test would no longer
  // exercise an early drop.
  auto first = await([](ByteStream stream) -> asio::awaitable<std::string> {
    auto item = co_await stream.next();
    // Two layers are checked before the text is read: an empty optional is the end of the stream,
    // and an unexpected value inside it is an error.
    co_return item && *item ? **item : std::string("<none>");
  }(std::move(*stream)));  // the stream is dropped here, mid-body
  // Only the prefix is compared, since chunk limits need not survive the transport: "first" and
  // "second" may arrive joined in one item.
  EXPECT_EQ(first.substr(0, 5), "first");
  EXPECT_EQ(await(s->fetch_bytes({"next"})).value(), "next");  // the store and its client carry on
}

TEST_F(OpenAiFilesStoreTest, StatusMappingOfEveryOperation) {
  auto s = store();
  struct Case {
    int status;
    testing::Headers headers;
    std::string expected;  // display text; empty: success
  };
  // Retry-After is read as seconds, so 2.5 becomes 2500 ms. A negative or non-numeric value is
  // dropped and the error stays a rate limit without a delay. The three spellings of the header
  // name show that its case does not matter.
  const Case cases[] = {
      {401, {}, "authentication failed: OpenAiFilesStore: authentication failed"},
      {429, {{"Retry-After", "2.5"}}, "rate limited: retry after 2500ms"},
      {429, {{"retry-after", "-1"}}, "rate limited"},
      {429, {{"RETRY-AFTER", "soon"}}, "rate limited"},
      {500, {}, "openai HTTP 500 at {url}: {\"error\":{\"message\":\"boom\"}}"},
      {404, {}, "openai HTTP 404 at {url}: {\"error\":{\"message\":\"boom\"}}"},
  };
  const std::string body = R"({"error":{"message":"boom"}})";
  for (const auto& c : cases) {
    server().reset();
    // The routes name no method, so one canned answer per path serves the upload, both downloads
    // and the delete.
    for (const char* path : {"/v1/files", "/v1/files/f/content", "/v1/files/f"})
      server().add_route(reply("", path, c.status, body, c.headers));
    // An ASSERT inside the lambda returns from the lambda alone, so the remaining operations are
    // still checked after one fails.
    auto check = [&](const char* op, const std::string& url, const llm::LlmResult<int>& outcome) {
      std::string expected = c.expected;
      if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, url);
      ASSERT_FALSE(outcome.has_value()) << op << " " << c.status;
      if (c.status == 500 || c.status == 404) EXPECT_EQ(outcome.error().kind(), llm::TravikError::Kind::ProviderHttp);
      else EXPECT_EQ(outcome.error().display(), expected) << op << " " << c.status;
    };
    // The operations return results of different value types. This keeps the error and replaces
    // the value with 0, so that one check can take them all.
    auto as_int = [](auto result) -> llm::LlmResult<int> {
      if (!result) return std::unexpected(result.error());
      return 0;
    };
    check("put", server().url("/v1/files"), as_int(await(s->put(ContentBody::bytes("x"), {}))));
    check("fetch_bytes", server().url("/v1/files/f/content"), as_int(await(s->fetch_bytes({"f"}))));
    check("fetch_stream", server().url("/v1/files/f/content"), as_int(await(s->fetch_stream({"f"}))));
    // Delete is checked apart from the others because 404 counts as success here: the file is gone
    // either way, which makes a repeated delete harmless.
    auto removed = await(s->remove({"f"}));
    if (c.status == 404) EXPECT_TRUE(removed.has_value()) << "delete of a file the service does not know";
    else check("delete", server().url("/v1/files/f"), as_int(std::move(removed)));
  }
  // The whole answer is the ProviderHttp error's payload; a stream's is built from the head alone.
  server().reset();
  server().add_route(reply("GET", "/v1/files/f/content", 503, body));
  auto whole = await(s->fetch_bytes({"f"}));
  const auto* record = whole.error().get_if<llm::ProviderHttpError>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->provider, "openai");
  EXPECT_EQ(record->endpoint, server().url("/v1/files/f/content"));
  EXPECT_EQ(record->raw_body, body);
  auto head = await(s->fetch_stream({"f"}));
  EXPECT_EQ(head.error().get_if<llm::ProviderHttpError>()->raw_body, "");
}

TEST_F(OpenAiFilesStoreTest, FileIdsStayInOnePathSegment) {
  auto s = store();
  // The slashes become %2F, so "../assistants/x" remains a single segment below /v1/files and
  // cannot lead to another endpoint. The dots need no escape there, because the segment as a whole
  // is not "..".
  server().add_route(reply("GET", "/v1/files/..%2Fassistants%2Fx/content", 200, "ok"));
  EXPECT_EQ(await(s->fetch_bytes({"../assistants/x"})).value(), "ok");
  // Left unescaped, ? would start the query and # the fragment, and the request would name file
  // "a" instead.
  server().add_route(reply("DELETE", "/v1/files/a%3Fb%23c", 200, "{}"));
  EXPECT_TRUE(await(s->remove({"a?b#c"})).has_value());
  server().reset();
  // Escaping cannot help these ids: dots are not changed by percent-encoding, a segment of one or
  // two dots is navigation in a URL, and an empty id leaves no segment at all. They are refused as
  // invalid input before a request is made.
  for (const char* id : {"..", ".", ""}) {
    EXPECT_EQ(await(s->remove({id})).error().display(),
              std::string("invalid input: OpenAiFilesStore: file id '") + id + "' cannot be placed in a request path");
    EXPECT_EQ(await(s->fetch_bytes({id})).error().kind(), llm::TravikError::Kind::Validation);
  }
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(OpenAiFilesStoreTest, UnreadableReplyNamesTheFileLeftBehind) {
  auto s = store();
  // The reply is valid JSON with a usable id, but bytes has the wrong type. The upload has already
  // happened by then, so the error must carry the id for the caller to be able to delete the file.
  server().add_route(reply("POST", "/v1/files", 200, R"({"id":"file-left","bytes":"many"})"));
  auto failed = await(s->put(ContentBody::bytes("x"), {}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), llm::TravikError::Kind::Serialization);
  EXPECT_NE(failed.error().display().find("file 'file-left' was left on the service"), std::string::npos)
      << failed.error().display();
  EXPECT_NE(failed.error().display().find(" at line 1 column "), std::string::npos) << failed.error().display();
  server().reset();
  server().add_route(reply("POST", "/v1/files", 200, "not json"));
  // Without parseable JSON there is no id to report, so the message can only say that a file may
  // exist.
  EXPECT_NE(await(s->put(ContentBody::bytes("x"), {})).error().display().find("may have left a file"),
            std::string::npos);
  EXPECT_EQ(server().requests().size(), 1u);  // nothing else is sent
}

}  // namespace
}  // namespace travik::content::stores
