// FalStorageStore against the loopback mock: initiation and byte upload on the wire, handles of every
// body variant, downloads (allowed to the loopback mock only through the test-only switch), the fetch
// guard refusing non-https and internal addresses, the refusal texts, and delete reported unsupported.
#include <gtest/gtest.h>

#include "content/stores/fal_storage_store.h"
#include "content/stores/fetch_guard_internal.h"
#include "support/content_streams.h"
#include "support/content_wire.h"
#include "support/shared_mock_server.h"

namespace travik::content::stores {
namespace {

using testing::await;
using testing::drain;
using testing::reply;

constexpr const char* kFalStorageKey = "fal-key-canary:9q";

class FalStorageStoreTest : public testing::SharedMockServer {
 protected:
  std::shared_ptr<FalStorageStore> store(bool loopback = true) {
    FalStorageStore::Settings settings{.api_key = kFalStorageKey, .base_url = server().origin()};
    auto made = loopback ? FalStorageStore::create_for_loopback_tests(std::move(settings))
                         : FalStorageStore::create(std::move(settings));
    if (!made) throw std::runtime_error(made.error().display());
    return *made;
  }
  void initiate_ok() {
    server().add_route(reply(
        "POST", "/storage/upload/initiate", 200,
        R"({"upload_url":")" + server().url("/put/1") + R"(","file_url":")" + server().url("/files/1.png") + R"("})"));
    server().add_route(reply("PUT", "/put/1", 200, ""));
  }
};

TEST_F(FalStorageStoreTest, TwoStepUploadOnTheWire) {
  initiate_ok();
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  auto handle = await(store()->put(ContentBody::bytes(png), {.display_name = "a\"b.png", .byte_size = 99}));
  ASSERT_TRUE(handle.has_value()) << handle.error().display();
  EXPECT_EQ(*handle,
            (llm::ContentHandle{server().url("/files/1.png"), llm::ContentKind::Image, "image/png", 8, "a\"b.png"}));
  auto initiate_body = server().request_body("/storage/upload/initiate");
  EXPECT_EQ(initiate_body, R"({"file_name":"a\"b.png","content_type":"image/png"})");
  const testing::Headers initiate_headers = {
      {"Host", "127.0.0.1:" + std::to_string(server().port())}, {"Accept", "*/*"},
      {"authorization", std::string("Key ") + kFalStorageKey},  {"content-type", "application/json"},
      {"Content-Length", std::to_string(initiate_body.size())},
  };
  EXPECT_EQ(server().request_headers("/storage/upload/initiate"), initiate_headers);
  EXPECT_EQ(server().request_body("/put/1"), png);
  const testing::Headers put_headers = {
      {"Host", "127.0.0.1:" + std::to_string(server().port())},
      {"Accept", "*/*"},
      {"content-type", "image/png"},
      {"Content-Length", "8"},
  };
  EXPECT_EQ(server().request_headers("/put/1"), put_headers);  // no credentials on the byte upload
}

TEST_F(FalStorageStoreTest, HandlesOfEveryBodyVariant) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "report.pdf", std::ios::binary) << "%PDF-1.3";
  auto s = store();
  initiate_ok();
  auto plain = await(s->put(ContentBody::bytes("zzz"), {}));
  EXPECT_EQ(*plain,
            (llm::ContentHandle{server().url("/files/1.png"), llm::ContentKind::Other, std::nullopt, 3, std::nullopt}));
  EXPECT_EQ(server().request_body("/storage/upload/initiate", -1),
            R"({"file_name":"upload.bin","content_type":"application/octet-stream"})");

  auto local = await(s->put(ContentBody::local_path(dir.path() / "report.pdf"), {}));
  EXPECT_EQ(local->display_name, "report.pdf");
  EXPECT_EQ(local->mime_type, "application/pdf");
  EXPECT_EQ(local->byte_size, 8u);
  auto dotted = await(s->put(ContentBody::local_path(dir.path() / "report.pdf" / ".."), {}));
  EXPECT_FALSE(dotted.has_value());  // a directory cannot be read
  EXPECT_EQ(await(s->put(ContentBody::local_path("/no/such"), {})).error().display(),
            "request failed: FalStorageStore: failed to read local file '/no/such': No such file or directory (os "
            "error 2)");

  server().reset();
  auto url = await(s->put(ContentBody::url("https://cdn.test/x/photo.png"), {.byte_size = 4}));
  EXPECT_EQ(*url, (llm::ContentHandle{"https://cdn.test/x/photo.png", llm::ContentKind::Image, std::nullopt, 4,
                                      std::nullopt}));
  EXPECT_EQ(await(s->resolve(*url)).value(), llm::ImageSource::url("https://cdn.test/x/photo.png"));
  auto own = await(s->put(ContentBody::provider_file(llm::ProviderId::Fal, "https://fal.media/f"), {}));
  EXPECT_EQ(own->id, "https://fal.media/f");
  EXPECT_EQ(await(s->put(ContentBody::provider_file(llm::ProviderId::Gemini, "g"), {})).error().display(),
            "invalid input: FalStorageStore: cannot accept ProviderFile for provider Gemini; only ProviderId::Fal is "
            "supported");
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(FalStorageStoreTest, RefusedUploads) {
  auto s = store();
  server().add_route(reply("POST", "/storage/upload/initiate", 401, "bad key \xff"));
  auto failed = await(s->put(ContentBody::bytes("x"), {}));
  EXPECT_EQ(failed.error().display(),
            "fal error: FalStorageStore: initiate upload failed (status 401): bad key \xEF\xBF\xBD");
  EXPECT_EQ(failed.error().get_if<llm::TravikError::Provider>()->status, std::nullopt);

  server().reset();
  server().add_route(reply("POST", "/storage/upload/initiate", 200, R"({"upload_url":"u"})"));
  auto missing = await(s->put(ContentBody::bytes("x"), {}));
  EXPECT_EQ(missing.error().display(), "serialization error: missing field `file_url` at line 1 column 18");
  EXPECT_EQ(server().requests().size(), 1u);  // no byte upload

  server().reset();
  server().add_route(reply("POST", "/storage/upload/initiate", 200,
                           R"({"upload_url":")" + server().url("/put/2") + R"(","file_url":"f"})"));
  server().add_route(reply("PUT", "/put/2", 403, "denied"));
  EXPECT_EQ(await(s->put(ContentBody::bytes("x"), {})).error().display(),
            "fal error: FalStorageStore: byte upload failed (status 403): denied");
}

TEST_F(FalStorageStoreTest, DownloadsAndTheirRefusals) {
  auto s = store();
  server().add_route(testing::chunked_body("/files/a.bin", {"ab", "cd"}));
  server().add_route(reply("GET", "/files/missing", 404, "nope"));
  llm::ContentHandle handle{server().url("/files/a.bin")};
  EXPECT_EQ(await(s->fetch_bytes(handle)).value(), "abcd");
  EXPECT_EQ(drain(std::move(*await(s->fetch_stream(handle)))).joined(), "abcd");
  EXPECT_EQ(server().request_headers("/files/a.bin").size(), 2u);  // Host and Accept only
  llm::ContentHandle missing{server().url("/files/missing")};
  EXPECT_EQ(await(s->fetch_bytes(missing)).error().display(),
            "fal error: FalStorageStore: fetch_bytes failed for '" + missing.id + "' (status 404): nope");
  EXPECT_EQ(await(s->fetch_stream(missing)).error().display(),
            "fal error: FalStorageStore: fetch_stream failed for '" + missing.id + "' (status 404)");

  server().add_route(testing::cut_body("/files/cut", {"ab"}));
  auto cut = drain(std::move(*await(s->fetch_stream({server().url("/files/cut")}))));
  ASSERT_TRUE(cut.error.has_value());
  EXPECT_TRUE(cut.error->display().starts_with("request failed: FalStorageStore: stream read error: "))
      << cut.error->display();
}

TEST_F(FalStorageStoreTest, HandlesNeverReachInternalAddresses) {
  auto s = store(false);  // the production policy
  server().add_route(reply("GET", "/files/a.bin", 200, "secret"));
  for (std::string url :
       {server().url("/files/a.bin"), std::string("https://127.0.0.1/x"), std::string("https://localhost/x"),
        std::string("https://169.254.169.254/latest/meta-data"), std::string("https://10.1.2.3/x"),
        std::string("https://[::1]/x"), std::string("https://[::ffff:127.0.0.1]/x"), std::string("https://[fe80::1]/x"),
        std::string("https://user:pw@192.168.0.1/x"), std::string("https://2130706433/x"),
        std::string("ftp://fal.media/x"), std::string("no scheme")}) {
    auto bytes = await(s->fetch_bytes({url}));
    ASSERT_FALSE(bytes.has_value()) << url;
    EXPECT_EQ(bytes.error().kind(), llm::TravikError::Kind::Validation) << url << ": " << bytes.error().display();
    EXPECT_EQ(await(s->fetch_stream({url})).error().kind(), llm::TravikError::Kind::Validation) << url;
    EXPECT_EQ(bytes.error().display().find("pw"), std::string::npos) << "credentials never shown";
  }
  EXPECT_TRUE(server().requests().empty());
  EXPECT_EQ(await(s->fetch_bytes({server().url("/files/a.bin")})).error().display(),
            "invalid input: FalStorageStore: refusing to fetch '" + server().url("/files/a.bin") +
                "': only https URLs are fetched, not http");
  // Even the test switch allows loopback only: private and link-local addresses stay refused.
  EXPECT_EQ(await(store()->fetch_bytes({"http://10.0.0.8/x"})).error().kind(), llm::TravikError::Kind::Validation);
}

TEST(FalFetchGuard, AddressScopes) {
  const std::pair<const char*, bool> cases[] = {
      {"8.8.8.8", true},
      {"127.0.0.1", false},
      {"127.8.9.1", false},
      {"0.0.0.0", false},
      {"10.0.0.1", false},
      {"172.16.0.1", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"169.254.1.1", false},
      {"100.64.0.1", false},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"fd00::1", false},
      {"2001:db8::1", true},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"2002:7f00:1::", false},
      {"64:ff9b::a9fe:a9fe", false},
  };
  for (const auto& [address, allowed] : cases) EXPECT_EQ(!refuse_address(address, {}).has_value(), allowed) << address;
  EXPECT_FALSE(refuse_address("127.0.0.1", {.allow_loopback_http = true}).has_value());
  EXPECT_TRUE(refuse_address("10.0.0.1", {.allow_loopback_http = true}).has_value());
}

TEST_F(FalStorageStoreTest, DeleteIsReportedUnsupported) {
  auto s = store();
  auto removed = await(s->remove({server().url("/files/1.png")}));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind(), llm::TravikError::Kind::Unsupported);
  EXPECT_TRUE(server().requests().empty());
  auto text = s->debug_string();
  EXPECT_TRUE(text.starts_with("FalStorageStore { client: DefaultHttpClient {")) << text;
  EXPECT_TRUE(text.ends_with(", api_key: \"<redacted>\", base_url: \"" + server().origin() + "\" }")) << text;
  EXPECT_EQ(text.find(kFalStorageKey), std::string::npos);
}

}  // namespace
}  // namespace travik::content::stores
