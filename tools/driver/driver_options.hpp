#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace quillora {

// The driver's command line (see the comment at the top of main.cpp).
struct DriverOptions {
    std::optional<std::filesystem::path> data, home, temp, pause_folder;
    std::string pause_step;
    bool wait_for_answers = false;
    bool announce_start_up_settled = false;
    std::size_t max_line_bytes = 0;
    std::size_t request_budget_bytes = 0; // 0: as large as the line bound, at least 64 MiB
    std::size_t fail_every = 0;           // 0: no thread start fails on purpose
    std::size_t fail_at = 0;              // the one thread start of the process that fails; 0: none
};

// The longest input line (without its end) that the driver reads by default: room for a byte
// list of a file of several tens of megabytes. A longer line is answered with an error and
// skipped.
inline constexpr std::size_t k_default_max_line_bytes = std::size_t(256) << 20;

// The options of `argv`, folders made absolute; none when the command line is not one the driver
// takes.
[[nodiscard]] std::optional<DriverOptions> parse_driver_options(int argc, char** argv);

// Writes the driver's synopsis to standard error; the exit status for a wrong command line.
int usage();

} // namespace quillora
