// InMemoryContentStore: put of every body variant with and without hints, resolve, fetch, the default
// one-chunk stream, its own metadata, delete, a failing stream, and a size hint that cannot pre-allocate.
#include <gtest/gtest.h>

#include <limits>

#include "base/base64.h"
#include "content/stores/in_memory_store.h"
#include "support/content_streams.h"

namespace travik::content::stores {
namespace {

using testing::await;
using testing::drain;
using testing::stream_of;

// The length is given explicitly because the data contains NUL bytes; built from the bare literal,
// the string would stop after the first 8 of its 16 bytes.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// The expected text for an id the store does not hold, shared by the resolve, fetch and metadata
// checks.
std::string not_found(const std::string& id) {
  return "request failed: internal: InMemoryContentStore: handle '" + id + "' not found";
}

TEST(InMemoryContentStore, BytesAreSniffedAndKeptInline) {
  InMemoryContentStore store;
  auto handle = await(store.put(ContentBody::bytes(kPng), ContentHint{.byte_size = 999}));
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(handle->kind, llm::ContentKind::Image);
  EXPECT_EQ(handle->mime_type, "image/png");
  EXPECT_EQ(handle->byte_size, kPng.size());  // the hint's size is ignored
  EXPECT_EQ(handle->display_name, std::nullopt);
  // Resolving gives the content as base64, while fetch_bytes returns the raw bytes and the stream
  // delivers them as one chunk.
  EXPECT_EQ(await(store.resolve(*handle)).value(), llm::ImageSource::base64(base64_encode(kPng)));
  EXPECT_EQ(await(store.fetch_bytes(*handle)).value(), kPng);
  auto stream = await(store.fetch_stream(*handle));
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(drain(std::move(*stream)).chunks, std::vector<std::string>{kPng});

  // A kind hint skips sniffing: no MIME type appears.
  auto hinted = await(store.put(ContentBody::bytes(kPng), ContentHint{.kind_hint = llm::ContentKind::Document}));
  EXPECT_EQ(hinted->kind, llm::ContentKind::Document);
  EXPECT_EQ(hinted->mime_type, std::nullopt);

  // Empty content is still a record: it resolves to empty base64, and its stream yields one empty
  // chunk rather than none.
  auto empty = await(store.put(ContentBody::bytes(""), {}));
  EXPECT_EQ(await(store.resolve(*empty)).value(), llm::ImageSource::base64(""));
  auto one = await(store.fetch_stream(*empty));
  EXPECT_EQ(drain(std::move(*one)).chunks, std::vector<std::string>{""});
}

TEST(InMemoryContentStore, ReferencesResolveButDoNotFetch) {
  InMemoryContentStore store;
  // Both fetch calls are expected to fail with this text, which names fetch_bytes even when the
  // stream was asked for.
  const std::string refused =
      "unsupported: InMemoryContentStore::fetch_bytes only supports inline-bytes records; use a store that knows how "
      "to materialize URL / file / provider-file refs";
  struct Case {
    const char* name;
    ContentBody body;
    llm::ContentKind kind;
    llm::ImageSource source;
  };
  // The kind comes from the extension alone: .mp4 gives Video and .md gives Document, even though
  // that path does not exist. The provider id has no extension, so it stays Other. The array is
  // not const because each body is moved into the store.
  Case cases[] = {
      {"url", ContentBody::url("https://cdn.test/clip.mp4"), llm::ContentKind::Video,
       llm::ImageSource::url("https://cdn.test/clip.mp4")},
      {"missing local path", ContentBody::local_path("/nowhere/at/all/notes.md"), llm::ContentKind::Document,
       llm::ImageSource::file("/nowhere/at/all/notes.md")},
      {"provider file", ContentBody::provider_file(llm::ProviderId::Gemini, "files/abc"), llm::ContentKind::Other,
       llm::ImageSource::provider_file(llm::ProviderId::Gemini, "files/abc")},
  };
  for (auto& c : cases) {
    auto handle = await(store.put(std::move(c.body), {}));
    ASSERT_TRUE(handle.has_value()) << c.name;
    EXPECT_EQ(handle->kind, c.kind) << c.name;
    EXPECT_EQ(handle->mime_type, std::nullopt) << c.name;
    EXPECT_EQ(handle->byte_size, std::nullopt) << c.name;
    EXPECT_EQ(await(store.resolve(*handle)).value(), c.source) << c.name;
    EXPECT_EQ(await(store.fetch_bytes(*handle)).error().display(), refused) << c.name;
    EXPECT_EQ(await(store.fetch_stream(*handle)).error().display(), refused) << c.name;
  }
  // This URL has no extension, so the hinted audio/ogg decides the kind. The hinted size of 7 is
  // kept here, since a reference has no content to measure.
  auto hinted = await(store.put(ContentBody::url("https://x.test/a"),
                                ContentHint{.mime_type = "audio/ogg", .display_name = "a", .byte_size = 7}));
  // The id is generated by the store, so the expected handle borrows it and the other fields are
  // compared.
  EXPECT_EQ(*hinted, (llm::ContentHandle{hinted->id, llm::ContentKind::Audio, "audio/ogg", 7, "a"}));
}

TEST(InMemoryContentStore, StreamsAreGatheredOrNotStoredAtAll) {
  InMemoryContentStore store;
  // The PDF signature is split over the chunks, so detection has to look at the gathered content.
  // The size hint of 8 matches the total length of "%PDF-1.4".
  auto handle = await(
      store.put(ContentBody::stream(stream_of({std::string("%PDF"), std::string("-1."), std::string("4")}), 8), {}));
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(handle->kind, llm::ContentKind::Document);
  EXPECT_EQ(handle->mime_type, "application/pdf");
  EXPECT_EQ(await(store.fetch_bytes(*handle)).value(), "%PDF-1.4");

  // One chunk arrives before the error. The put must return that error and keep no partial record.
  auto failed =
      await(store.put(ContentBody::stream(stream_of(
                          {std::string("a"), std::unexpected(llm::TravikError::request("cut")), std::string("b")})),
                      {}));
  EXPECT_EQ(failed.error().display(), "request failed: cut");
  // The search starts one character past the beginning of the first record's id, so it can only
  // find the "travik_" prefix of another id after it.
  EXPECT_EQ(store.debug_string().find("travik_", store.debug_string().find(handle->id) + 1), std::string::npos)
      << "only the first record is stored: " << store.debug_string();

  // A size hint far beyond memory only caps the reservation; the content is what arrived.
  auto huge = await(
      store.put(ContentBody::stream(stream_of({std::string("xyz")}), std::numeric_limits<std::uint64_t>::max()), {}));
  ASSERT_TRUE(huge.has_value());
  // The size is counted from the three bytes received, not taken from the hint.
  EXPECT_EQ(huge->byte_size, 3u);
}

TEST(InMemoryContentStore, MetadataIsTheRecordsAndDeleteForgets) {
  InMemoryContentStore store;
  auto handle = await(store.put(ContentBody::bytes("hello"), ContentHint{.display_name = "hi.txt"}));
  // The copy keeps the id but changes the kind and name. Metadata is looked up by id, so the
  // stored values must come back and the handle's own fields must be ignored.
  llm::ContentHandle altered = *handle;
  altered.kind = llm::ContentKind::Video;
  altered.display_name = "other";
  EXPECT_EQ(await(store.metadata(altered)).value(),
            (ContentMetadata{llm::ContentKind::Document, std::nullopt, 5, "hi.txt"}));
  // An id in the store's own format that was never handed out must fail the lookup like a deleted
  // one.
  llm::ContentHandle stranger{"travik_0000000000004000"};
  EXPECT_EQ(await(store.metadata(stranger)).error().display(), not_found(stranger.id));
  EXPECT_TRUE(await(store.remove(*handle)).has_value());
  // Removing an id that is already gone also succeeds, so callers may repeat a delete; only
  // lookups report the missing handle.
  EXPECT_TRUE(await(store.remove(*handle)).has_value());
  EXPECT_EQ(await(store.resolve(*handle)).error().display(), not_found(handle->id));
  EXPECT_EQ(await(store.fetch_bytes(*handle)).error().display(), not_found(handle->id));
}

TEST(InMemoryContentStore, DebugTextNamesRecordsWithoutContent) {
  InMemoryContentStore store;
  EXPECT_EQ(store.debug_string(), "InMemoryContentStore { inner: {} }");
  auto handle = await(store.put(ContentBody::provider_file(llm::ProviderId::OpenAi, "file-1"), {}));
  // A record prints its reference and fields, with None for each value that is not set. The
  // generated id is spliced in because it differs between runs.
  EXPECT_EQ(store.debug_string(), "InMemoryContentStore { inner: {\"" + handle->id +
                                      "\": Record { stored: ProviderFile { provider: OpenAi, id: \"file-1\" }, kind: "
                                      "Other, mime_type: None, byte_size: None, display_name: None }} }");
}

}  // namespace
}  // namespace travik::content::stores
