// The store interface's own pieces: minted ids, the default metadata and fetch_stream, the callback-backed
// store (builder checks, sync and async callbacks, fallbacks), the tool-schema content references, the
// records' JSON form, and streams read ahead of their consumer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "base/json/record.h"
#include "base/runtime/runtime.h"
#include "content/read_ahead.h"
#include "content/stores/custom_store.h"
#include "content/tool_input.h"
#include "support/content_streams.h"
#include "support/full_match.h"

namespace travik::content {
namespace {

using stores::CustomContentStore;
using testing::await;
using testing::drain;
using testing::stream_of;

TEST(ContentStoreIds, MintedIdsHaveTheSharedForm) {
  const testing::FullMatch form("travik_[0-9a-f]{12}4[0-9a-f]{3}");
  // The pattern adds up to the 23 characters checked below: 7 for "travik_", 12 hex digits, the
  // fixed 4 and 3 more digits. The 4 sits where a version 4 UUID written without hyphens has its
  // version digit.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = mint_handle_id();
    ASSERT_EQ(id.size(), 23u);
    EXPECT_TRUE(form(id)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 200 means that no id was minted twice.
  EXPECT_EQ(seen.size(), 200u);
}

// Counts callback invocations. The fields are atomic because callbacks of concurrent tasks may
// increment them at the same time, and the struct is held by shared_ptr so that the callbacks and
// the test see the same counts.
struct Counters {
  std::atomic<int> put{0}, resolve{0}, fetch_bytes{0}, fetch_stream{0}, remove{0};
};

const llm::ContentHandle kHandle{"obj-1", llm::ContentKind::Audio, "audio/mpeg", 3, "a.mp3"};

// Async callbacks that suspend on the runtime before answering, as a Python coroutine would.
std::shared_ptr<CustomContentStore> async_store(std::shared_ptr<Counters> n, std::string content = "abc") {
  // Each callback copies the shared pointer n, so the counters live as long as the store does,
  // even if the test lets go of its own pointer.
  auto made = CustomContentStore::builder("objects")
                  .put([n](ContentBody body, ContentHint hint) -> asio::awaitable<llm::LlmResult<llm::ContentHandle>> {
                    ++n->put;
                    co_await runtime::sleep_for(std::chrono::milliseconds(1));
                    // A body that does not hold bytes yields the id "obj-?" instead of a null
                    // dereference. For bytes the id repeats the content, so "x" gives "obj-x" and
                    // a test can see that the body arrived.
                    auto* bytes = std::get_if<ContentBody::Bytes>(&body.value);
                    co_return llm::ContentHandle{"obj-" + (bytes ? bytes->data : std::string("?")),
                                                 hint.kind_hint.value_or(llm::ContentKind::Other), hint.mime_type,
                                                 std::nullopt, hint.display_name};
                  })
                  .resolve([n](llm::ContentHandle handle) -> asio::awaitable<llm::LlmResult<llm::ImageSource>> {
                    ++n->resolve;
                    co_await runtime::sleep_for(std::chrono::milliseconds(1));
                    // The id "missing" selects the failure path, which lets one store serve both
                    // the success and the error checks.
                    if (handle.id == "missing") co_return std::unexpected(llm::TravikError::request("gone"));
                    co_return llm::ImageSource::url("https://objects.test/" + handle.id);
                  })
                  .fetch_bytes([n, content](llm::ContentHandle handle) -> asio::awaitable<llm::LlmResult<std::string>> {
                    ++n->fetch_bytes;
                    co_await runtime::sleep_for(std::chrono::milliseconds(1));
                    if (handle.id == "missing") co_return std::unexpected(llm::TravikError::request("gone"));
                    // This capture is read after the suspension, through the lambda object itself,
                    // so the callback must stay alive until the coroutine has finished.
                    co_return content;
                  })
                  .build();
  if (!made) throw std::runtime_error(made.error().display());
  return *made;
}

TEST(CustomContentStore, AsyncCallbacksAreCalledOnceAndPassedThrough) {
  auto n = std::make_shared<Counters>();
  auto store = async_store(n);
  auto handle = await(store->put(ContentBody::bytes("x"), ContentHint{.kind_hint = llm::ContentKind::Image}));
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(handle->id, "obj-x");
  EXPECT_EQ(handle->kind, llm::ContentKind::Image);
  // The result is compared directly with a plain value; an error would compare unequal, so no
  // separate has_value check is needed.
  EXPECT_EQ(await(store->resolve(kHandle)), llm::ImageSource::url("https://objects.test/obj-1"));
  EXPECT_EQ(await(store->fetch_bytes(kHandle)).value(), "abc");
  EXPECT_EQ(n->put, 1);
  EXPECT_EQ(n->resolve, 1);
  EXPECT_EQ(n->fetch_bytes, 1);
  EXPECT_EQ(store->debug_string(), "CustomContentStore { name: \"objects\", .. }");
}

TEST(CustomContentStore, DefaultsWithoutOptionalCallbacks) {
  auto n = std::make_shared<Counters>();
  auto store = async_store(n);
  // metadata: resolve runs once, its answer is ignored apart from failure, the handle's fields come back.
  EXPECT_EQ(await(store->metadata(kHandle)), (ContentMetadata{llm::ContentKind::Audio, "audio/mpeg", 3, "a.mp3"}));
  // The count proves that the default metadata really went through resolve, since the returned
  // fields alone could have been copied from the handle without any call.
  EXPECT_EQ(n->resolve, 1);
  llm::ContentHandle missing = kHandle;
  // Only the id changes, so the failures below come from the callbacks' check of the id and from
  // no other field.
  missing.id = "missing";
  EXPECT_EQ(await(store->metadata(missing)).error().display(), "request failed: gone");
  // fetch_stream: one chunk holding fetch_bytes' result, or fetch_bytes' error.
  auto stream = await(store->fetch_stream(kHandle));
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(drain(std::move(*stream)).chunks, std::vector<std::string>{"abc"});
  EXPECT_EQ(await(store->fetch_stream(missing)).error().display(), "request failed: gone");
  // delete: succeeds and calls nothing.
  EXPECT_TRUE(await(store->remove(kHandle)).has_value());

  // Empty content must still produce one chunk, the empty string. A stream with no chunks would
  // also join to "", which is why the chunk list is compared.
  auto empty = async_store(std::make_shared<Counters>(), "");
  auto one_empty = await(empty->fetch_stream(kHandle));
  ASSERT_TRUE(one_empty.has_value());
  EXPECT_EQ(drain(std::move(*one_empty)).chunks, std::vector<std::string>{""});
}

TEST(CustomContentStore, SyncCallbacksAndReplacedSetters) {
  int first_put = 0;
  int second_put = 0;
  std::vector<std::string> removed;
  // The callbacks capture the counters and the list by reference, so these locals are declared
  // before the store and outlive it. They return plain results instead of awaitables, and the
  // builder accepts both forms. The second put setter replaces the first.
  auto made = CustomContentStore::builder("sync")
                  .put([&](ContentBody, ContentHint) -> llm::LlmResult<llm::ContentHandle> {
                    ++first_put;
                    return llm::ContentHandle{"first"};
                  })
                  .put([&](ContentBody, ContentHint) -> llm::LlmResult<llm::ContentHandle> {
                    ++second_put;
                    return llm::ContentHandle{"second"};
                  })
                  .resolve([](llm::ContentHandle h) -> llm::LlmResult<llm::ImageSource> {
                    return llm::ImageSource::file(h.id);
                  })
                  .fetch_bytes([](llm::ContentHandle) -> llm::LlmResult<std::string> { return std::string("zz"); })
                  .fetch_stream([](llm::ContentHandle) -> llm::LlmResult<ByteStream> {
                    return testing::stream_of({std::string("a"), std::string("b")});
                  })
                  .delete_callback([&](llm::ContentHandle h) -> llm::LlmResult<void> {
                    removed.push_back(h.id);
                    return {};
                  })
                  .build();
  ASSERT_TRUE(made.has_value());
  auto store = *made;
  EXPECT_EQ(await(store->put(ContentBody::bytes(""), {}))->id, "second");
  // The replaced callback must not run at all: being called and having its answer discarded would
  // count as a failure here.
  EXPECT_EQ(first_put, 0);
  EXPECT_EQ(second_put, 1);
  auto stream = await(store->fetch_stream(kHandle));
  // Two chunks prove that the supplied callback was used; the default would have delivered the
  // fetch_bytes result "zz" as a single chunk.
  EXPECT_EQ(drain(std::move(*stream)).chunks, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(await(store->remove(kHandle)).has_value());
  EXPECT_EQ(removed, std::vector<std::string>{"obj-1"});
}

// The checks run in the fixed order put, resolve, fetch_bytes and stop at the first gap, whatever
// order the setters were called in. A builder with nothing set therefore reports put alone. The
// last line shows that these three are enough to build.
TEST(CustomContentStore, BuilderNamesTheFirstMissingCallback) {
  auto put = [](ContentBody, ContentHint) -> llm::LlmResult<llm::ContentHandle> { return llm::ContentHandle{}; };
  auto resolve = [](llm::ContentHandle) -> llm::LlmResult<llm::ImageSource> { return llm::ImageSource::url("u"); };
  auto fetch = [](llm::ContentHandle) -> llm::LlmResult<std::string> { return std::string(); };
  EXPECT_EQ(CustomContentStore::builder("n").resolve(resolve).fetch_bytes(fetch).build().error().display(),
            "request failed: CustomContentStore::builder: missing `put` callback");
  EXPECT_EQ(CustomContentStore::builder("n").build().error().display(),
            "request failed: CustomContentStore::builder: missing `put` callback");
  EXPECT_EQ(CustomContentStore::builder("n").put(put).build().error().display(),
            "request failed: CustomContentStore::builder: missing `resolve` callback");
  EXPECT_EQ(CustomContentStore::builder("n").put(put).resolve(resolve).build().error().display(),
            "request failed: CustomContentStore::builder: missing `fetch_bytes` callback");
  EXPECT_TRUE(CustomContentStore::builder("n").put(put).resolve(resolve).fetch_bytes(fetch).build().has_value());
}

TEST(CustomContentStore, ConcurrentCallsFromManyTasks) {
  auto n = std::make_shared<Counters>();
  auto store = async_store(n);
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 32; ++i) {
    // The promise is shared with the completion callback, which may run after this loop iteration
    // has ended and its local pointer is gone.
    auto promise = std::make_shared<std::promise<bool>>();
    results.push_back(promise->get_future());
    // Three layers are unwrapped in order: whether the task completed, whether the store call
    // succeeded, and the text itself. A failure at either of the first two gives false instead of
    // reading a value that is not there.
    runtime::spawn(store->fetch_bytes(kHandle), [promise](runtime::Outcome<llm::LlmResult<std::string>> outcome) {
      promise->set_value(outcome && outcome->has_value() && **outcome == "abc");
    });
  }
  int ok = 0;
  // Each get waits for its task, so by the time the call counter is read below all 32 calls have
  // finished.
  for (auto& result : results) ok += result.get() ? 1 : 0;
  EXPECT_EQ(ok, 32);
  EXPECT_EQ(n->fetch_bytes, 32);
}

TEST(ContentStoreRecords, HintsAndMetadataWrittenInMemberOrder) {
  using llm::ContentKind;
  // Unset hint fields are left out entirely, while a byte size of 0 is a set value and must be
  // written. Testing the number instead of the optional would lose it.
  const std::pair<ContentHint, const char*> hints[] = {
      {{}, "{}"},
      {{std::nullopt, std::nullopt, std::nullopt, 0}, R"({"byte_size":0})"},
      {{"image/png", ContentKind::Image, "a.png", 3},
       R"({"mime_type":"image/png","kind_hint":"image","display_name":"a.png","byte_size":3})"},
  };
  for (const auto& [hint, text] : hints) EXPECT_EQ(json::to_json_text(hint).value(), text);
  const std::pair<ContentMetadata, const char*> metadata[] = {
      {{}, R"({"kind":"other","mime_type":null,"byte_size":null,"display_name":null})"},
      {{ContentKind::ThreeDModel, "model/gltf-binary", 18446744073709551615u, "é.glb"},
       R"({"kind":"three_d_model","mime_type":"model/gltf-binary","byte_size":18446744073709551615,)"
       R"("display_name":"é.glb"})"},
  };
  for (const auto& [record, text] : metadata) EXPECT_EQ(json::to_json_text(record).value(), text);
}

TEST(ContentStoreRecords, HandleDebugTexts) {
  using llm::ContentKind;
  // The id goes between single quotes without escaping, as "it's" shows, whereas the optional
  // strings are double-quoted with inner quotes escaped. The text is therefore for reading, and
  // cannot be parsed back reliably. A size of 0 prints as Some(0), distinct from None.
  const std::pair<llm::ContentHandle, const char*> cases[] = {
      {{"f", ContentKind::Image, std::nullopt, std::nullopt, std::nullopt},
       "ContentHandle(id='f', kind=image, mime_type=None, byte_size=None, display_name=None)"},
      {{"it's", ContentKind::ThreeDModel, "model/gltf-binary", 0, "a \"b\".glb"},
       "ContentHandle(id='it's', kind=three_d_model, mime_type=Some(\"model/gltf-binary\"), byte_size=Some(0), "
       "display_name=Some(\"a \\\"b\\\".glb\"))"},
  };
  for (const auto& [handle, text] : cases) EXPECT_EQ(handle_debug_text(handle), text);
}

TEST(ContentToolInput, SchemaTextsAreExact) {
  // The whole dump is compared, so key order counts too; the keys come out alphabetically at each
  // level.
  EXPECT_EQ(content_ref_property(llm::ContentKind::ThreeDModel, "Model to render").dump(),
            R"({"description":"Model to render","type":"string","x-travik-content-ref":{"kind":"three_d_model"}})");
  EXPECT_EQ(image_input("photo", "A photo").dump(),
            R"({"properties":{"photo":{"description":"A photo","type":"string","x-travik-content-ref":)"
            R"({"kind":"image"}}},"required":["photo"],"type":"object"})");
  // Each shorthand must put its own kind into the reference. The names do not map one to one:
  // file_input yields "document".
  const std::pair<Json, const char*> shorthands[] = {
      {audio_input("a", ""), "audio"},           {video_input("a", ""), "video"}, {file_input("a", ""), "document"},
      {three_d_input("a", ""), "three_d_model"}, {cad_input("a", ""), "cad"},
  };
  for (const auto& [schema, kind] : shorthands)
    EXPECT_EQ(schema["properties"]["a"]["x-travik-content-ref"]["kind"], kind) << kind;
  // An empty description is kept as an empty string, and the key is not omitted.
  EXPECT_EQ(content_ref_property(llm::ContentKind::Other, "")["description"], "");
}

TEST(ContentToolInput, ExtraPropertiesKeptButNeverRequired) {
  // The extra properties contain "scan" on purpose, the name of the content reference itself. The
  // reference must win that clash, so the integer type disappears from the result, while "caption"
  // is kept but stays out of the required list.
  Json extra = {{"caption", {{"type", "string"}}}, {"scan", {{"type", "integer"}}}};
  auto schema = content_ref_required_object("scan", llm::ContentKind::Cad, "The part", extra);
  EXPECT_EQ(schema.dump(),
            R"({"properties":{"caption":{"type":"string"},"scan":{"description":"The part","type":"string",)"
            R"("x-travik-content-ref":{"kind":"cad"}}},"required":["scan"],"type":"object"})");
}

// Tally of a fixed number of pulls. The ends are counted, not just noted, so that a test can tell
// whether the end keeps being reported.
struct Pulled {
  std::vector<std::string> chunks;
  std::optional<std::string> error;
  int ends = 0;  // pulls that found the end
};

// Pulls exactly `times` items and goes on after an error or the end, where an ordinary consumer
// would stop. That is how the tests reach the reader's behaviour past its last item. The reader is
// taken by value, and the copy dies with the coroutine.
asio::awaitable<Pulled> pull(ReadAhead reader, int times) {
  Pulled out;
  for (int i = 0; i < times; ++i) {
    auto item = co_await reader.next();
    if (!item) ++out.ends;
    else if (!*item) out.error = item->error().display();
    else out.chunks.push_back(std::move(**item));
  }
  co_return out;
}

TEST(ReadAhead, ItemsInOrderThenTheEndForGood) {
  struct Case {
    std::vector<llm::LlmResult<std::string>> items;
    std::vector<std::string> chunks;
    bool error;
  };
  // In the last case "never" follows the error and must not be delivered: an error is the final
  // item, whatever the source still holds.
  const Case cases[] = {
      {{}, {}, false},
      {{"a", "bc", "", "d", "e", "f"}, {"a", "bc", "", "d", "e", "f"}, false},
      {{"a", std::unexpected(llm::TravikError::request("cut")), "never"}, {"a"}, true},
  };
  for (const Case& c : cases) {
    // The limit of 2 is smaller than the six-item case, so the producer has to wait for room and
    // resume without losing or reordering items. Three pulls beyond the item count check that the
    // end repeats.
    Pulled got = await(pull(ReadAhead(stream_of(c.items), 2), static_cast<int>(c.items.size()) + 3));
    EXPECT_EQ(got.chunks, c.chunks);
    EXPECT_EQ(got.error.has_value(), c.error);
    // Pulls that gave neither a chunk nor the error must have found the end. For the error case
    // that is 3 + 3 pulls, less 1 chunk and 1 error, so 4 ends; the empty source gives 3.
    EXPECT_EQ(got.ends, static_cast<int>(c.items.size() + 3 - c.chunks.size() - (c.error ? 1 : 0)));
  }
}

TEST(ReadAhead, CopiesShareOneReader) {
  ReadAhead reader(stream_of({"a", "b", "c"}));
  Pulled first = await(pull(reader, 2));
  // The second copy continues where the first stopped: it gets "c" and then the end. Were the
  // position kept per copy, it would start again at "a".
  Pulled second = await(pull(reader, 2));
  EXPECT_EQ(first.chunks, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(second.chunks, (std::vector<std::string>{"c"}));
  EXPECT_EQ(second.ends, 1);
}

// An endless source that says when it has been pulled `full` times and when it is destroyed.
class Endless final : public ByteStream::Source {
 public:
  Endless(int full, std::promise<void> filled, std::promise<void> dropped)
      : full_(full), filled_(std::move(filled)), dropped_(std::move(dropped)) {}
  // The destructor is the signal the test waits for, as the source goes away only when whatever
  // owns it lets go.
  ~Endless() override { dropped_.set_value(); }
  asio::awaitable<std::optional<ReadAhead::Item>> next() override {
    // The comparison is for equality because a promise can be fulfilled once; with >= the next
    // pull would throw.
    if (++pulls_ == full_) filled_.set_value();
    co_return ReadAhead::Item("x");
  }

 private:
  int pulls_ = 0;
  int full_;
  std::promise<void> filled_, dropped_;
};

TEST(ReadAhead, DroppingTheReaderStopsTheProducer) {
  // Read from (the producer sends while there is room) and not read from (its last send waits for room).
  for (int read : {3, 0}) {
    std::promise<void> filled, dropped;
    // The futures are taken before the promises are moved into the source, since a moved-from
    // promise no longer has a state to hand out.
    std::future<void> full = filled.get_future(), done = dropped.get_future();
    {
      // The source signals at pull read + 3: the items consumed, the 2 that fit in the buffer, and
      // 1 more that finds no room. That is pull 6 after reading three and pull 3 after reading
      // none.
      ReadAhead reader(ByteStream(std::make_unique<Endless>(read + 3, std::move(filled), std::move(dropped))), 2);
      EXPECT_EQ(await(pull(reader, read)).chunks.size(), static_cast<std::size_t>(read));
      full.wait();  // two items buffered, the third one's send about to wait
      // The signal fires inside next, before the pulled item is handed over, so this pause gives
      // the producer time to reach the waiting send. The block then ends and drops the last reader
      // while that send is blocked.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Generous bound: only a producer that never stops runs into it.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << read;
  }
}

}  // namespace
}  // namespace travik::content
