// The bounded JSON reader's duplicate-key check on 16 MiB project listings (the web service's
// largest reasonable page), found in the one pass that builds the value: a listing of empty
// objects and one of distinct projects, each read whole (a budget far past their cost) and once
// through the sync client's own reader, which refuses the empty objects at its 256 MiB bound.
// Beside them, the check it replaced (the JSON library's callback parser watching the keys, which
// scans the enclosing array again at every object's end) on a 256 KiB listing of empty objects:
// its time grows with the square of the listing (about 9 minutes and more at 16 MiB).

#include "core/sync/sync_json.hpp"
#include "platform/json/bounded_parse.hpp"

#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace quillora;

constexpr std::size_t k_listing = std::size_t(16) << 20;

// `{"projects":[` and `element` repeated, comma-separated, to about `bytes` bytes, then `]}`.
std::string listing(const std::string& element, std::size_t bytes, bool distinct) {
    std::string text = "{\"projects\":[";
    text.reserve(bytes + 64);
    for (std::size_t i = 0; text.size() + element.size() + 16 < bytes; ++i) {
        if (i > 0)
            text += ',';
        if (!distinct) {
            text += element;
            continue;
        }
        std::string id = std::to_string(i);
        text += element.substr(0, element.find("ID")) + id + element.substr(element.find("ID") + 2);
    }
    return text + "]}";
}

const std::string& empty_objects() {
    static const std::string text = listing("{}", k_listing, false);
    return text;
}

const std::string& projects() {
    static const std::string text =
        listing(R"({"id":"pID","name":"A paper","lastModified":1700000000000})", k_listing, true);
    return text;
}

void read_whole(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto parsed = parse_bounded_json(text, std::size_t(1) << 40, DuplicateKeys::Refuse);
        if (!parsed) {
            state.SkipWithError(parsed.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(parsed->size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_DuplicateKeyCheck_16MiB_EmptyObjects(benchmark::State& state) {
    read_whole(state, empty_objects());
}
BENCHMARK(BM_DuplicateKeyCheck_16MiB_EmptyObjects)->Unit(benchmark::kMillisecond);

void BM_DuplicateKeyCheck_16MiB_Projects(benchmark::State& state) {
    read_whole(state, projects());
}
BENCHMARK(BM_DuplicateKeyCheck_16MiB_Projects)->Unit(benchmark::kMillisecond);

// The sync client's reader as it stands: the projects are read, the empty objects refused once
// they would cost more than its bound.
void BM_SyncReader_16MiB(benchmark::State& state, const std::string& (*text)(), bool accepted) {
    for (auto _ : state) {
        auto parsed = sync::parse_strict_json(text());
        if (parsed.has_value() != accepted) {
            state.SkipWithError(parsed ? "accepted" : parsed.error().c_str());
            return;
        }
    }
}
BENCHMARK_CAPTURE(BM_SyncReader_16MiB, EmptyObjectsRefused, &empty_objects, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SyncReader_16MiB, ProjectsRead, &projects, true)
    ->Unit(benchmark::kMillisecond);

// The check this reader replaced, for comparison, at a size it still finishes.
void BM_LibraryCallbackCheck_256KiB_EmptyObjects(benchmark::State& state) {
    std::string text = listing("{}", std::size_t(256) << 10, false);
    for (auto _ : state) {
        std::vector<std::set<std::string>> open_objects;
        bool duplicate = false;
        Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
            if (event == Json::parse_event_t::object_start)
                open_objects.emplace_back();
            else if (event == Json::parse_event_t::object_end && !open_objects.empty())
                open_objects.pop_back();
            else if (event == Json::parse_event_t::key && !open_objects.empty())
                duplicate =
                    duplicate || !open_objects.back().insert(parsed.get<std::string>()).second;
            return true;
        };
        Json watched = Json::parse(text, watch, false);
        benchmark::DoNotOptimize(duplicate);
        benchmark::DoNotOptimize(watched.size());
    }
}
BENCHMARK(BM_LibraryCallbackCheck_256KiB_EmptyObjects)->Unit(benchmark::kMillisecond);

} // namespace
