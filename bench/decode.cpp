// Decoding an enhance request, beside two floors measured on the same bytes in the same run:
// - memcpy: copying the blob once into a buffer that stays allocated;
// - parse: the JSON reader's bare DOM parse of the blob in place, with nothing extracted.
// The service makes a fresh decoder for every call, so every figure comes in two forms: with a
// fresh decoder (or parser) for each iteration, which pays for allocating the reader's buffers,
// and with one reused across iterations. The fair floor for a decode is the parse in the same
// form. Sizes: a ~200-byte request, and requests with 1 MiB and 16 MiB transcripts.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/foundation/data.h"
#include "protocol/json_decoder.h"
#include "protocol/requests.h"

namespace {

using Enhance = QUOLENOstrelEnhanceRequest;

// An enhance request whose transcript is dictation-like text of about `transcriptBytes`
// (mostly ASCII, a few escapes and non-ASCII letters).
platform::Data enhanceBlob(std::size_t transcriptBytes) {
  static constexpr std::string_view kSentence =
      "so um I think we should move the review to Thursday, \"if that works\" for the caf\xC3\xA9 "
      "team\n";
  Enhance request{*platform::UUID::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7"),
                  "/Users/me/Library/Models/ostrel-small", "Fix grammar; keep the tone.", ""};
  while (request.transcript.size() + kSentence.size() <= transcriptBytes)
    request.transcript += kSentence;
  if (request.transcript.empty()) request.transcript = "um so, the demo is at three";
  return platform::Data::fromString(request.toJSON());
}

const std::uint8_t* bytesOf(const platform::Data& blob) {
  return reinterpret_cast<const std::uint8_t*>(blob.data());
}

void memcpyFloor(benchmark::State& state, const platform::Data* blob) {
  std::vector<std::byte> copy(blob->size());
  for (auto _ : state) {
    std::memcpy(copy.data(), blob->data(), blob->size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(blob->size()));
}

void parseFresh(benchmark::State& state, const platform::Data* blob) {
  for (auto _ : state) {
    simdjson::dom::parser parser;
    auto root = parser.parse(bytesOf(*blob), blob->size(), false);
    if (root.error()) state.SkipWithError("the blob does not parse");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(blob->size()));
}

void parseReused(benchmark::State& state, const platform::Data* blob) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto root = parser.parse(bytesOf(*blob), blob->size(), false);
    if (root.error()) state.SkipWithError("the blob does not parse");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(blob->size()));
}

void decodeFresh(benchmark::State& state, const platform::Data* blob) {
  for (auto _ : state) {
    QUOLENOstrelJSONDecoder decoder;
    auto request = decoder.decode<Enhance>(*blob);
    if (!request) state.SkipWithError("the blob does not decode");
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(blob->size()));
}

void decodeReused(benchmark::State& state, const platform::Data* blob) {
  QUOLENOstrelJSONDecoder decoder;
  for (auto _ : state) {
    auto request = decoder.decode<Enhance>(*blob);
    if (!request) state.SkipWithError("the blob does not decode");
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(blob->size()));
}

}  // namespace

int main(int argc, char** argv) {
  struct Size {
    const char* name;
    platform::Data blob;
  };
  // Built before the run and alive until its end; the benchmarks read them by pointer.
  static const Size sizes[] = {
      {"small", enhanceBlob(64)},
      {"transcript_1MiB", enhanceBlob(std::size_t{1} << 20)},
      {"transcript_16MiB", enhanceBlob(std::size_t{16} << 20)},
  };
  using Body = void (*)(benchmark::State&, const platform::Data*);
  const std::pair<const char*, Body> forms[] = {
      {"memcpy", &memcpyFloor},         {"parse_fresh", &parseFresh},
      {"decode_fresh", &decodeFresh},   {"parse_reused", &parseReused},
      {"decode_reused", &decodeReused},
  };
  for (const auto& size : sizes) {
    for (const auto& [form, body] : forms) {
      const std::string name =
          std::string(size.name) + "_" + std::to_string(size.blob.size()) + "B/" + form;
      benchmark::RegisterBenchmark(name.c_str(), body, &size.blob);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
