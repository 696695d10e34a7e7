#include "core/history/entry_infos.hpp"

#include "platform/runtime/thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <thread>

namespace quillora {

namespace {

// Below this many items per thread a helper costs more than it saves.
constexpr std::size_t k_items_per_thread = 128;
// The threads of one call at most, the caller's among them.
constexpr std::size_t k_max_threads = 8;
// The items a thread takes at a time.
constexpr std::size_t k_share = 32;

} // namespace

void share_out(std::size_t count, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (;;) {
            std::size_t start = next.fetch_add(k_share, std::memory_order_relaxed);
            if (start >= count)
                return;
            std::size_t end = std::min(count, start + k_share);
            for (std::size_t i = start; i < end; ++i)
                work(i);
        }
    };
    std::size_t threads =
        std::min<std::size_t>({k_max_threads, count / k_items_per_thread,
                               std::max<std::size_t>(1, std::thread::hardware_concurrency())});
    std::vector<Task<void>> helpers;
    if (threads > 1 && runtime_available()) {
        try {
            // Room first: a helper once started is never dropped unjoined by a failed push.
            helpers.reserve(threads - 1);
            for (std::size_t i = 1; i < threads; ++i)
                helpers.push_back(spawn(run));
        } catch (...) {
            // Helpers that could not be made leave their share to the others.
        }
    }
    // The helpers use what lives here: every one is joined before anything leaves.
    std::exception_ptr failed;
    try {
        run();
    } catch (...) {
        failed = std::current_exception();
    }
    for (auto& helper : helpers)
        (void)helper.join();
    if (failed)
        std::rethrow_exception(failed);
}

std::vector<Result<FileInfo>> entry_infos(const Folder& folder,
                                          std::span<const char* const> names) {
    std::vector<std::optional<Result<FileInfo>>> found(names.size());
    share_out(names.size(), [&](std::size_t i) { found[i].emplace(folder.info(names[i])); });
    // A share a helper took and could not finish (its memory ran out) is looked up here.
    std::vector<Result<FileInfo>> infos;
    infos.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        infos.push_back(found[i] ? std::move(*found[i]) : folder.info(names[i]));
    return infos;
}

} // namespace quillora
