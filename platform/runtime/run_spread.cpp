#include "platform/runtime/run_spread.hpp"

#include "platform/runtime/thread_pool.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>
#include <vector>

namespace quillora {

Status run_spread(std::size_t count, const std::function<std::uint64_t(std::size_t)>& weight,
                  const std::function<Status(std::size_t)>& work, std::uint64_t worth_spreading) {
    constexpr std::size_t k_threads = 4;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i)
        total += weight(i);
    if (count < 2 || total < worth_spreading) {
        for (std::size_t i = 0; i < count; ++i)
            TRY(work(i));
        return {};
    }
    // Each index to the lightest group so far.
    std::array<std::vector<std::size_t>, k_threads> groups;
    std::array<std::uint64_t, k_threads> loads{};
    for (std::size_t i = 0; i < count; ++i) {
        auto lightest = std::min_element(loads.begin(), loads.end()) - loads.begin();
        groups[static_cast<std::size_t>(lightest)].push_back(i);
        loads[static_cast<std::size_t>(lightest)] += weight(i) + 1;
    }
    std::vector<Status> outcomes(count);
    auto run_group = [&](const std::vector<std::size_t>& group) {
        for (std::size_t i : group) {
            try {
                outcomes[i] = work(i);
            } catch (...) {
                outcomes[i] = failure(describe_panic(std::current_exception()));
            }
        }
    };
    std::vector<std::pair<Task<void>, const std::vector<std::size_t>*>> others;
    // Room first: a task once spawned is never dropped unjoined by a failed push.
    others.reserve(k_threads - 1);
    for (std::size_t g = 1; g < k_threads; ++g) {
        if (!groups[g].empty())
            others.emplace_back(spawn([&run_group, &group = groups[g]] { run_group(group); }),
                                &groups[g]);
    }
    run_group(groups[0]);
    // run_group catches everything itself: a join fails only for a group that no thread could
    // take (a process at its thread limit), which then runs here, so that every index runs.
    for (auto& [other, group] : others)
        if (!other.join())
            run_group(*group);
    for (auto& outcome : outcomes) {
        if (!outcome)
            return outcome;
    }
    return {};
}

} // namespace quillora
