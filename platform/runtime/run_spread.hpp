#pragma once

#include "platform/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace quillora {

// Runs `work(index)` for every index below `count`. When the `weight`s (bytes, say) add up to
// `worth_spreading` (4 MiB unless given), the indices are spread over up to four threads, the
// caller's among them, in groups of about equal weight, and every index runs; otherwise they run in
// order on the caller's thread until one fails. Answers the failure of the lowest index that failed
// (an escaped exception fails with its description) once all the work has ended. `work` must be
// safe to run on several threads at once for different indices. Blocking.
[[nodiscard]] Status run_spread(std::size_t count,
                                const std::function<std::uint64_t(std::size_t)>& weight,
                                const std::function<Status(std::size_t)>& work,
                                std::uint64_t worth_spreading = std::uint64_t{4} << 20);

} // namespace quillora
