/*
 * Serves text embeddings from a BERT model fetched from a model hub. Creating a model validates
 * the options, downloads three files and builds an engine on the blocking pool; the engine then
 * sits in a shared slot behind a read-write lock. An embed call takes its place in the queue at
 * once, makes sure an engine is present, waits for its turn and runs tokenizer and encoder on the
 * blocking pool. Unloading empties the slot, and the next call with texts loads the model again
 * from the stored options.
 */
#include "local/bert/candle_embed.h"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/diag/diagnostics.h"
#include "base/runtime/runtime.h"
#include "base/runtime/turn_queue.h"
#include "llm/embedding_response.h"
#include "net/http/default_http_client.h"
#include "local/bert/bert_config.h"
#include "local/bert/bert_encoder.h"
#include "local/bert/safetensors.h"
#include "models/hub_client.h"
#include "models/hub_paths.h"
#include "models/model_cache.h"
#include "tokenizers/tokenizer.h"

namespace travik::local::bert {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "travik_embed_candle::provider::engine";

std::unexpected<CandleEmbedError> load_failure(std::string_view what, std::string_view cause) {
  return std::unexpected(CandleEmbedError::model_load(fmt::format("{}: {}", what, cause)));
}

// One repository file, through the model cache for "main" and straight into the hub's own cache for any
// other revision (the cache's paths do not name revisions). The hub checks a SHA-256 entity tag.
asio::awaitable<Result<fs::path, std::string>> fetch(const std::string& repo_id, const std::string& revision,
                                                     const std::optional<fs::path>& cache_dir, std::string filename) {
  if (revision == "main") {
    // cache_dir picks the cache's directory when given; otherwise the cache chooses its own
    // through create.
    models::ModelCacheResult<models::ModelCache> cache =
        cache_dir ? models::ModelCacheResult<models::ModelCache>(models::ModelCache::with_dir(*cache_dir))
                  : models::ModelCache::create();
    if (!cache) co_return std::unexpected(cache.error().display());
    auto path = co_await cache->download(repo_id, std::move(filename), nullptr);
    if (!path) co_return std::unexpected(path.error().display());
    co_return std::move(*path);
  }
  // This path skips ModelCache, so the repository id and filename are checked here before any
  // client is built.
  if (auto checked = models::check_repo_id(repo_id); !checked) co_return std::unexpected(checked.error().display());
  if (auto checked = models::check_filename(filename); !checked) co_return std::unexpected(checked.error().display());
  auto settings = models::HubSettings::from_environment();
  if (!settings) co_return std::unexpected(settings.error().display());
  net::http::HttpClientConfig config;
  config.request_timeout = std::chrono::minutes(10);
  auto http = net::http::DefaultHttpClient::with_config(config);
  if (!http) co_return std::unexpected(http.error().display());
  models::HubClient client(std::move(*settings), std::move(*http));
  // No listener is attached. The adapter is a named local, so it lives in the coroutine frame
  // until the awaited download ends.
  models::ProgressAdapter progress(nullptr);
  co_return co_await client.download(repo_id, std::move(filename), progress, revision);
}

// Binary mode keeps the bytes as stored. An empty file gives an empty string, which
// BertConfig::parse then refuses as invalid JSON.
Result<std::string, std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", path.string()));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return text.str();
}

}  // namespace

// The kind selects the prefix and detail follows it, except for EngineUnavailable, whose text is
// fixed. The return after the switch covers a value outside the enumerators.
std::string CandleEmbedError::display() const {
  switch (kind) {
    case Kind::InvalidOptions: return "candle embed invalid options: " + detail;
    case Kind::ModelLoad: return "candle embed model load failed: " + detail;
    case Kind::Operation: return "candle embed operation failed: " + detail;
    case Kind::EngineUnavailable: return "candle embed engine not available: compile with the `engine` feature";
    case Kind::TaskPanicked: return "candle embed blocking task panicked: " + detail;
  }
  return detail;
}

// An absent option is fine and gets its default later. A present but empty one must be refused
// here, since value_or would pass the empty string on as if it were a real name. Whether the
// device is supported is left to parse_device.
CandleEmbedResult<void> validate(const CandleEmbedOptions& options) {
  if (options.device && options.device->empty()) {
    return std::unexpected(CandleEmbedError::invalid_options("device must not be empty when specified"));
  }
  if (options.model_id && options.model_id->empty()) {
    return std::unexpected(CandleEmbedError::invalid_options("model_id must not be empty when specified"));
  }
  if (options.revision && options.revision->empty()) {
    return std::unexpected(CandleEmbedError::invalid_options("revision must not be empty when specified"));
  }
  return {};
}

// Returns no device because the encoder runs on the CPU; the call only decides whether the request
// can be met. An absent device or "cpu" passes, "cuda" and "cuda:0" get the CUDA message, and
// "cpu:0" is unrecognised.
CandleEmbedResult<void> parse_device(const CandleEmbedOptions& options) {
  const std::string device = options.device.value_or("cpu");
  if (device == "cpu") return {};
  if (device.size() > 3 && device.starts_with("cuda")) {
    return std::unexpected(CandleEmbedError::invalid_options("CUDA requested but the `cuda` feature is not enabled"));
  }
  if (device == "metal") {
    return std::unexpected(CandleEmbedError::invalid_options("Metal requested but the `metal` feature is not enabled"));
  }
  return std::unexpected(CandleEmbedError::invalid_options(fmt::format("unrecognised device specifier: {}", device)));
}

// A tokenizer and an encoder built from the same repository, with the lock and the failure flag
// for their runs. It is held by shared_ptr, so the slot and a running job can own it together.
class CandleEmbedEngine {
 public:
  CandleEmbedEngine(BertEncoder encoder, tokenizers::Tokenizer tokenizer)
      : encoder_(std::move(encoder)), tokenizer_(std::move(tokenizer)) {}

  std::size_t dims() const { return encoder_.hidden_size(); }

  // Blocking; on the blocking pool only. A run that ends by an exception poisons the engine.
  CandleEmbedResult<std::vector<std::vector<float>>> run_locked(const std::vector<std::string>& texts) {
    std::lock_guard lock(mutex_);
    // An engine stays poisoned for its lifetime, and ensure_loaded keeps returning it while it is
    // in the slot. Unloading and loading again builds a new engine with the flag unset.
    if (poisoned_) {
      return std::unexpected(CandleEmbedError::operation("mutex poisoned: poisoned lock: another task failed inside"));
    }
    try {
      // A failure returned as a result, such as a tokenization error, does not poison; only a
      // thrown exception reaches the handler.
      return embed_batch(texts);
    } catch (...) {
      poisoned_ = true;
      // Thrown on so that run can report it as TaskPanicked.
      throw;
    }
  }

 private:
  CandleEmbedResult<std::vector<std::vector<float>>> embed_batch(const std::vector<std::string>& texts) const {
    auto encodings = tokenizer_.encode_batch(texts, true);
    if (!encodings) {
      return std::unexpected(CandleEmbedError::operation("tokenization failed: " + encodings.error().display()));
    }
    // Each encoding's own attention mask: pads the tokenizer inserted are not tokens of the text.
    std::vector<EncoderRow> rows;
    rows.reserve(encodings->size());
    // The rows are spans over the encodings' own lists, so the loop takes references and encodings
    // must stay alive until embed returns.
    for (const tokenizers::Encoding& encoding : *encodings) {
      rows.push_back({encoding.ids, encoding.type_ids, encoding.attention_mask});
    }
    auto vectors = encoder_.embed(rows);
    if (!vectors) return std::unexpected(CandleEmbedError::operation("model forward pass failed: " + vectors.error()));
    return std::move(*vectors);
  }

  BertEncoder encoder_;
  tokenizers::Tokenizer tokenizer_;
  std::mutex mutex_;
  bool poisoned_ = false;
};

// State that outlives any single engine. Coroutines hold their own share of it, so the lock they
// wait on stays valid while they are suspended.
struct CandleEmbedModel::Slot {
  runtime::RwLock lock;
  std::shared_ptr<CandleEmbedEngine> engine;  // guarded by `lock`
  // The runs on the encoder, one at a time in call order, each waiting on the async side (no blocking thread held
  // while it waits); kept across unload and load.
  runtime::TurnQueue turns;
};

namespace {

// Does not touch the slot: the callers store the result, and a failed load leaves nothing behind
// in it. options is taken by value so that the coroutine frame owns it across the downloads.
asio::awaitable<CandleEmbedResult<std::shared_ptr<CandleEmbedEngine>>> load_engine(CandleEmbedOptions options) {
  const std::string model_id = options.model_id.value_or(std::string(kDefaultEmbedModelId));
  const std::string revision = options.revision.value_or("main");
  TRAVIK_INFO(kTarget, "loading candle embedding model", diag::field("model", model_id),
              diag::field("revision", revision));
  // Checked before the first download, so an unsupported device costs no network traffic.
  if (auto device = parse_device(options); !device) co_return std::unexpected(std::move(device.error()));

  std::array<fs::path, 3> paths;
  // The order matters: build below reads paths by index, 0 for the configuration, 1 for the
  // tokenizer, 2 for the weights. Files are fetched one after another, so a missing config.json
  // ends the load before the weights are requested.
  constexpr std::array<std::string_view, 3> kFiles = {"config.json", "tokenizer.json", "model.safetensors"};
  for (std::size_t i = 0; i < kFiles.size(); ++i) {
    auto path = co_await fetch(model_id, revision, options.cache_dir, std::string(kFiles[i]));
    if (!path) co_return load_failure(fmt::format("failed to download {}", kFiles[i]), path.error());
    paths[i] = std::move(*path);
  }

  // Reading, parsing and building block: off the async workers.
  auto build = [&paths]() -> CandleEmbedResult<std::shared_ptr<CandleEmbedEngine>> {
    auto text = read_text(paths[0]);
    if (!text) return load_failure("failed to read config.json", text.error());
    auto config = BertConfig::parse(*text);
    if (!config) return load_failure("failed to parse config.json", config.error());
    auto tokenizer = tokenizers::Tokenizer::from_file(paths[1]);
    if (!tokenizer) return load_failure("failed to load tokenizer", tokenizer.error().display());
    auto weights = SafetensorsFile::open(paths[2]);
    if (!weights) return load_failure("failed to load model weights", weights.error());
    // build copies the tensors out as floats, so the weights file can close when this lambda
    // returns.
    auto encoder = BertEncoder::build(*config, *weights);
    if (!encoder) return load_failure("failed to build BERT model", encoder.error());
    return std::make_shared<CandleEmbedEngine>(std::move(*encoder), std::move(*tokenizer));
  };
  // build refers to paths in this coroutine's frame, which stays in place while the coroutine is
  // suspended here.
  auto engine = co_await runtime::run_blocking(build);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  TRAVIK_INFO(kTarget, "candle embedding model loaded", diag::field("model", model_id),
              diag::field("dims", static_cast<unsigned long long>((*engine)->dims())));
  co_return std::move(*engine);
}

llm::TravikError provider_error(const CandleEmbedError& error) {
  return llm::TravikError::provider(std::string(kCandleEmbedProvider), error.display());
}

}  // namespace

// Loads eagerly, so a model object exists only after one successful load. The validated options
// are kept for later reloads, which is why load_engine gets a copy.
asio::awaitable<CandleEmbedResult<std::shared_ptr<CandleEmbedModel>>> CandleEmbedModel::from_options(
    CandleEmbedOptions options) {
  if (auto valid = validate(options); !valid) co_return std::unexpected(std::move(valid.error()));
  std::string model_id = options.model_id.value_or(std::string(kDefaultEmbedModelId));
  auto engine = co_await load_engine(options);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto slot = std::make_shared<Slot>();
  // Read before the engine moves into the slot, and stored in the model so that the size does not
  // depend on an engine being loaded.
  const std::size_t dims = (*engine)->dims();
  slot->engine = std::move(*engine);
  co_return std::shared_ptr<CandleEmbedModel>(
      new CandleEmbedModel(std::move(model_id), std::move(options), std::move(slot), dims));
}

// Returns the engine in the slot, loading it if absent. The common case needs just the read lock,
// so callers do not block one another once the engine is there.
asio::awaitable<CandleEmbedResult<std::shared_ptr<CandleEmbedEngine>>> CandleEmbedModel::ensure_loaded() {
  std::shared_ptr<Slot> slot = slot_;
  {
    // The guard's scope ends before the write lock is requested; holding it longer would make this
    // coroutine wait for itself.
    auto read = co_await slot->lock.read();
    if (slot->engine) co_return slot->engine;
  }
  auto write = co_await slot->lock.write();
  if (slot->engine) co_return slot->engine;  // another task loaded it meanwhile
  // The write lock is held through the whole load, so callers arriving together cause one download
  // and the rest find the engine at the second check. After a failure the slot stays empty and the
  // next caller tries again.
  auto engine = co_await load_engine(options_);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  slot->engine = *engine;
  co_return std::move(*engine);
}

asio::awaitable<CandleEmbedResult<void>> CandleEmbedModel::ensure_loaded_engine() {
  auto engine = co_await ensure_loaded();
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  co_return CandleEmbedResult<void>{};
}

asio::awaitable<CandleEmbedResult<std::vector<std::vector<float>>>> CandleEmbedModel::run(
    std::vector<std::string> texts, runtime::TurnQueue::Ticket ticket) {
  // No texts means no work: the result is empty and an unloaded model is not loaded for it.
  if (texts.empty()) co_return std::vector<std::vector<float>>{};
  auto engine = co_await ensure_loaded();
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  // The turn comes after loading and is kept in a local until the coroutine ends, so it spans the
  // pass and the next run waits for it.
  auto turn = co_await runtime::TurnQueue::wait(std::move(ticket));
  // The job owns the texts and a share of the engine, so an unload during the pass empties the
  // slot without destroying the engine in use.
  auto job = [engine = std::move(*engine), texts = std::move(texts)] { return engine->run_locked(texts); };
  try {
    co_return co_await runtime::run_blocking(job);
  } catch (const std::exception& failure) {
    co_return std::unexpected(CandleEmbedError{CandleEmbedError::Kind::TaskPanicked, failure.what()});
  }
}

namespace {

// Turns a run into a provider response. The run arrives as an awaitable that already carries its
// ticket, so starting this coroutine later does not change the call order.
asio::awaitable<llm::LlmResult<llm::EmbeddingResponse>> respond(
    std::string model_id, asio::awaitable<CandleEmbedResult<std::vector<std::vector<float>>>> running) {
  llm::EmbeddingResponse response;
  response.model = std::move(model_id);
  auto vectors = co_await std::move(running);
  if (!vectors) co_return std::unexpected(provider_error(vectors.error()));
  response.embeddings = std::move(*vectors);
  co_return response;
}

}  // namespace

runtime::TurnQueue::Ticket CandleEmbedModel::take_turn() const { return slot_->turns.take(); }

// The run's turn is taken here, where the call is made, before any hand-off.
asio::awaitable<llm::LlmResult<llm::EmbeddingResponse>> CandleEmbedModel::embed(std::vector<std::string> texts) {
  // embed is a plain function, so take_turn runs during the call itself. As a coroutine its body
  // would wait until first awaited, and two calls awaited in reverse order would swap places in
  // the queue.
  return respond(model_id_, run(std::move(texts), take_turn()));
}

// Does nothing more than the check when an engine is already present, so repeated calls are cheap.
asio::awaitable<llm::LlmResult<void>> CandleEmbedModel::load() {
  auto loaded = co_await ensure_loaded_engine();
  if (!loaded) co_return std::unexpected(provider_error(loaded.error()));
  co_return llm::LlmResult<void>{};
}

asio::awaitable<llm::LlmResult<void>> CandleEmbedModel::unload() {
  std::shared_ptr<Slot> slot = slot_;
  std::shared_ptr<CandleEmbedEngine> dropped;
  {
    auto write = co_await slot->lock.write();
    // Moving out leaves the slot's pointer null, which is_loaded and ensure_loaded read as
    // unloaded. run holds no slot lock during a pass, so this does not wait for one to finish.
    dropped = std::move(slot->engine);
  }
  co_return llm::LlmResult<void>{};  // `dropped` goes after the lock; a running pass keeps its own share
}

asio::awaitable<bool> CandleEmbedModel::is_loaded() {
  std::shared_ptr<Slot> slot = slot_;
  // Waits while a load or unload holds the write lock, so the answer describes the state after it.
  // A poisoned engine still counts as loaded.
  auto read = co_await slot->lock.read();
  co_return slot->engine != nullptr;
}

}  // namespace travik::local::bert
