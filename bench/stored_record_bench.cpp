// The stored records' reader on 2 MiB and 64 MiB of empty objects: a proposal's journal that
// holds them under a key it does not know, decoded straight from its text (the proposal record
// nested in it is read the same way), and the same objects read as a whole value within the
// stored-record bound, which holds the 2 MiB and refuses the 64 MiB for its cost as soon as the
// count passes the bound. Each time grows with the size, not its square: the library's callback
// parser that checked the proposal record's keys before took 109 s over 2 MiB.

#include "core/proposals/journal.hpp"
#include "platform/json/stored_record.hpp"
#include "tests/support/empty_objects.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace quillora;
using testing::empty_objects;

std::string journal(std::size_t bytes) {
    return R"({"proposal":{"id":"i","projectId":"p","generation":0,"state":"applying",)"
           R"("conflicts":[]},"before":{},"after":{},"x":)" +
           empty_objects(bytes) + "}";
}

void BM_StoredJournal(benchmark::State& state) {
    const std::string text = journal(static_cast<std::size_t>(state.range(0)) << 20);
    for (auto _ : state) {
        auto read = deserialize_journal(text);
        if (!read) {
            state.SkipWithError(read.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(read->proposal.generation);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StoredJournal)->Arg(2)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_StoredValue(benchmark::State& state) {
    const std::string text = empty_objects(static_cast<std::size_t>(state.range(0)) << 20);
    const bool held = text.size() * 30 < k_stored_value_bytes;
    for (auto _ : state) {
        auto read = parse_stored_json(text, "records.json");
        if (read.has_value() != held) {
            state.SkipWithError(read ? "accepted" : read.error().c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StoredValue)->Arg(2)->Arg(64)->Unit(benchmark::kMillisecond);

} // namespace
