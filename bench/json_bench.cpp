// JSON layer throughput: reading a list of records from text and from a Json value, and writing it
// back, against nlohmann's own parse and dump of the same text as the floor.

#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/json/record.h"

namespace {

using namespace travik;
using namespace travik::json;

// Times conversion between JSON text, a parsed Json value and a list of Entry records, with two
// plain nlohmann runs on the same data for comparison. Each benchmark builds its input from
// sample_text(1000) before its loop, so generating the data is not measured. The benchmarks that
// start from text also report bytes per second; the others give only time per iteration, so they
// compare by time. Each result goes through DoNotOptimize, without which the compiler could drop
// the work.
struct Entry {
  std::string id;
  std::uint32_t count = 0;
  double score = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  // The function-local static is built once, on the first call, and later calls return the same
  // object by reference. Each field ties a member pointer to its JSON key, so a new member needs a
  // line here as well.
  static const RecordSpec& json_spec() {
    static const RecordSpec spec("struct Entry", {
                                                     field<&Entry::id>("id"),
                                                     field<&Entry::count>("count"),
                                                     field<&Entry::score>("score"),
                                                     field<&Entry::note>("note", kDefault | kSkipNone),
                                                     field<&Entry::tags>("tags", kDefault | kSkipEmpty),
                                                 });
    return spec;
  }
};

// The content varies by index: i = 3 gives id "entry-3", count 21, score 0.75 and a note, while
// even indexes leave the note empty. The quotes and newline in the note force escaping on write
// and unescaping on read. Scores are multiples of 0.25, which a double holds exactly.
std::string sample_text(int entries) {
  std::vector<Entry> list;
  for (int i = 0; i < entries; ++i) {
    Entry e;
    e.id = "entry-" + std::to_string(i);
    e.count = static_cast<std::uint32_t>(i * 7);
    e.score = i * 0.25;
    if (i % 2) e.note = "a note with \"quotes\" and \n newlines";
    e.tags = {"alpha", "beta"};
    list.push_back(std::move(e));
  }
  return to_json_text(list).value();
}

void BM_ReadRecordsFromText(benchmark::State& state) {
  const std::string text = sample_text(1000);
  for (auto _ : state) {
    auto list = from_json_text<std::vector<Entry>>(text);
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRecordsFromText);

void BM_ReadRecordsFromValue(benchmark::State& state) {
  // Parsed ahead of the loop, so only the step from Json value to records is timed.
  const Json value = Json::parse(sample_text(1000));
  for (auto _ : state) {
    auto list = from_json_value<std::vector<Entry>>(value);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ReadRecordsFromValue);

void BM_WriteRecordsToText(benchmark::State& state) {
  const auto list = from_json_text<std::vector<Entry>>(sample_text(1000)).value();
  for (auto _ : state) {
    auto text = to_json_text(list);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteRecordsToText);

void BM_ParseJsonValue(benchmark::State& state) {
  const std::string text = sample_text(1000);
  for (auto _ : state) {
    // A fresh value each round means that freeing the previous tree is part of the measured time.
    Json value;
    benchmark::DoNotOptimize(parse_json(text, value));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJsonValue);

void BM_NlohmannParseFloor(benchmark::State& state) {
  const std::string text = sample_text(1000);
  for (auto _ : state) {
    auto value = Json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseFloor);

void BM_WriteJsonValue(benchmark::State& state) {
  const Json value = Json::parse(sample_text(1000));
  for (auto _ : state) benchmark::DoNotOptimize(write_json_text(value));
}
BENCHMARK(BM_WriteJsonValue);

void BM_NlohmannDumpFloor(benchmark::State& state) {
  const Json value = Json::parse(sample_text(1000));
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
}
BENCHMARK(BM_NlohmannDumpFloor);

}  // namespace
