#pragma once

// The search path of the environment services (namespace `environment`, apart from the TeX
// detection's helpers of similar names): the process's PATH followed by npm's global bin
// folders and the bin folders of the node versions that nvm manages, cleaned of duplicates and of
// folders that do not exist. Tools are searched and probed over it; nothing else uses it.

#include "platform/runtime/watch.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::environment {

// What the tool path is built from. `current()` reads the process's environment and home folder
// ("." when there is none).
struct ToolEnvironment {
    std::string path_variable;                    // PATH, "" when unset
    std::optional<std::string> npm_config_prefix; // NPM_CONFIG_PREFIX, none when unset or empty
    std::filesystem::path home;

    static ToolEnvironment current();
};

// The home folder the environment services work in: the user's, or "." when it is unknown.
// Asked anew on every call.
std::filesystem::path tool_home_folder();

// npm's global bin folders: "$NPM_CONFIG_PREFIX/bin" when set, then "<home>/.npm-global/bin".
// Existence is not tested.
std::vector<std::filesystem::path> npm_global_dirs(const ToolEnvironment& environment);
std::vector<std::filesystem::path> npm_global_dirs();

// A node version key (major, minor, patch) made from an nvm version folder's name ("v20.11.1",
// "18", "21.0.0-nightly"); none when the major number does not parse ("lts", "").
struct NodeVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    auto operator<=>(const NodeVersion&) const = default;
};
std::optional<NodeVersion> parse_node_version(std::string_view folder_name);

// The bin folders of the node versions under "<home>/.nvm/versions/node", highest version first
// (folders without a version key last, in listing order), preceded by the folder of the default
// alias from "<home>/.nvm/alias/default" when that file names one. Links are not listed. A folder
// that cannot be listed contributes nothing.
std::vector<std::filesystem::path> nvm_node_bins(const std::filesystem::path& home);
std::vector<std::filesystem::path> nvm_node_bins();

// Builds the tool path from `environment` and the disk as they are now: PATH's entries, then the
// npm and nvm folders; empty entries, entries whose key (the text without trailing "/") was seen
// before, entries holding ":" and entries that are not existing folders are left out. The result
// is ":"-joined.
std::string build_tool_path(const ToolEnvironment& environment);

// The tool path of this process, built once on first use (thread-safe) and never rebuilt.
const std::string& augmented_tool_path();

// The first executable file named `name` in the folders of the tool path; never the current
// folder, and never a name holding "/".
std::optional<std::filesystem::path> find_tool(std::string_view name);

// A probe is given this long before its process group is killed and it gives nothing.
inline constexpr std::chrono::milliseconds k_probe_time_limit{std::chrono::seconds(10)};

// Runs `program` (a bare name, searched for with find_tool, or a path used unchanged) with
// `arguments`, PATH set to the tool path, the tool home folder as working folder and standard
// input from the null device. Gives its standard output as UTF-8 (invalid bytes replaced), trimmed
// of white space; nothing when the program is not found or cannot start, exits with another code
// than 0, prints only white space, outlives `time_limit` or is cut short by `cancel` (the
// backend's shutdown: its process group is killed at once). Standard error is discarded. Blocks
// the calling thread; never call it on the window thread.
std::optional<std::string>
command_with_tool_path(const std::string& program, const std::vector<std::string>& arguments,
                       std::chrono::milliseconds time_limit = k_probe_time_limit,
                       const WatchReceiver<bool>* cancel = nullptr);

// The text up to the first line feed (a carriage return before it removed), trimmed.
std::string first_output_line(std::string_view text);

// A TeX program ("pdflatex", "xelatex", "lualatex") on the tool path, else in the TeX Live bin
// folders of 2025 and 2024, then those of 2026 to 2023, then /usr/bin.
std::optional<std::filesystem::path> find_tex_program(std::string_view name);

} // namespace quillora::environment
