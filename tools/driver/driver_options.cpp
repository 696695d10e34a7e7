/*
 * Turns the command line into a DriverOptions value, or into nothing as soon as an argument does
 * not fit. Switches without a value are handled first, then flags that take a step name or a
 * number, and last those that take a folder. A repeated flag replaces its earlier value.
 */
#include "tools/driver/driver_options.hpp"

#include <charconv>
#include <cstdio>
#include <string_view>
#include <system_error>

namespace quillora {

namespace {

// A positive whole number, in decimal.
std::optional<std::size_t> parse_byte_count(std::string_view text) {
    std::size_t value = 0;
    // from_chars skips no spaces and takes no sign for an unsigned type, and it reports overflow
    // as an error. The end check refuses trailing text: "64k" stops at the "k" and gives no value.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0)
        return std::nullopt;
    return value;
}

} // namespace

int usage() {
    std::fprintf(stderr, "usage: quillora-driver [--data DIR] [--home DIR] [--temp DIR] "
                         "[--wait-for-answers] [--announce-start-up-settled] [--max-line-bytes N] "
                         "[--request-budget-bytes N] [--pause-at STEP --pause-folder DIR] "
                         "[--fail-thread-starts N] [--fail-thread-start-at N]\n");
    return 2;
}

std::optional<DriverOptions> parse_driver_options(int argc, char** argv) {
    DriverOptions options;
    options.max_line_bytes = k_default_max_line_bytes;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--wait-for-answers") {
            options.wait_for_answers = true;
            continue;
        }
        if (flag == "--announce-start-up-settled") {
            options.announce_start_up_settled = true;
            continue;
        }
        // Everything from here on needs a value, so a flag in last place is refused. Each
        // `argv[++i]` below relies on this check.
        if (i + 1 >= argc)
            return std::nullopt;
        if (flag == "--pause-at") {
            // The next argument is taken as it stands, even if it looks like a flag.
            options.pause_step = argv[++i];
            continue;
        }
        if (flag == "--max-line-bytes") {
            auto bytes = parse_byte_count(argv[++i]);
            if (!bytes)
                return std::nullopt;
            options.max_line_bytes = *bytes;
            continue;
        }
        if (flag == "--request-budget-bytes") {
            auto bytes = parse_byte_count(argv[++i]);
            if (!bytes)
                return std::nullopt;
            options.request_budget_bytes = *bytes;
            continue;
        }
        if (flag == "--fail-thread-starts") {
            auto every = parse_byte_count(argv[++i]);
            if (!every)
                return std::nullopt;
            options.fail_every = *every;
            continue;
        }
        if (flag == "--fail-thread-start-at") {
            auto at = parse_byte_count(argv[++i]);
            if (!at)
                return std::nullopt;
            options.fail_at = *at;
            continue;
        }
        // Relative folders are resolved against the working directory at this moment, so a later
        // change of directory does not move them.
        std::filesystem::path value = std::filesystem::absolute(argv[++i]);
        if (flag == "--data")
            options.data = value;
        else if (flag == "--home")
            options.home = value;
        else if (flag == "--temp")
            options.temp = value;
        else if (flag == "--pause-folder")
            options.pause_folder = value;
        else
            return std::nullopt;
    }
    // The step and its folder must come together. With a step but no folder this compares false
    // with true and refuses; with both or neither the sides are equal.
    if (options.pause_step.empty() != !options.pause_folder)
        return std::nullopt;
    return options;
}

} // namespace quillora
