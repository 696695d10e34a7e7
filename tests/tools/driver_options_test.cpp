// The driver's command line: the budget the values of the requests share, by default and as the
// flags set it.

#include "tools/driver/driver_options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillora {
namespace {

// The options of a driver started with `flags`.
std::optional<DriverOptions> options_of(std::vector<std::string> flags) {
    flags.insert(flags.begin(), "quillora-driver");
    std::vector<char*> argv;
    for (auto& flag : flags)
        argv.push_back(flag.data());
    argv.push_back(nullptr);
    return parse_driver_options(static_cast<int>(flags.size()), argv.data());
}

TEST(DriverOptions, TheValueBudgetIsTheLineBoundAtLeast64MiBUnlessSet) {
    constexpr std::size_t k_mib = std::size_t(1) << 20;
    struct Case {
        std::string name;
        std::vector<std::string> flags;
        std::optional<std::size_t> budget; // none: the command line is refused
    };
    const std::vector<Case> cases = {
        {"no flags: the default line bound, 256 MiB", {}, 256 * k_mib},
        {"a short line bound: 64 MiB", {"--max-line-bytes", "1000"}, 64 * k_mib},
        {"a long line bound", {"--max-line-bytes", std::to_string(512 * k_mib)}, 512 * k_mib},
        {"a budget of its own", {"--max-value-bytes", "4096"}, 4096},
        {"a budget of its own beside a line bound",
         {"--max-line-bytes", std::to_string(512 * k_mib), "--max-value-bytes", "4096"},
         4096},
        {"a budget of 0", {"--max-value-bytes", "0"}, std::nullopt},
        {"a budget that is no number", {"--max-value-bytes", "4k"}, std::nullopt},
        {"a budget without its number", {"--max-value-bytes"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = options_of(c.flags);
        ASSERT_EQ(options.has_value(), c.budget.has_value());
        if (options) {
            EXPECT_EQ(request_value_budget(*options), *c.budget);
        }
    }
    EXPECT_EQ(k_default_max_line_bytes, 256 * k_mib);
}

} // namespace
} // namespace quillora
