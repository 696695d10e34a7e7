/*
 * Assembles one search path from PATH, npm's global folders and nvm's node versions, then finds
 * and runs command-line tools over it. ToolEnvironment carries the inputs, so the building
 * functions work from given values, while the overloads without arguments read the process's own.
 * build_tool_path joins and filters the candidates; augmented_tool_path keeps the first result for
 * the life of the process, and find_tool, command_with_tool_path and find_tex_program search that
 * kept text. A folder created after the first use is therefore not picked up until a restart.
 */
#include "core/environment/tool_path.hpp"

#include "core/latex/synctex_syntax.hpp"
#include "core/latex/tex_tools.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/known_folders.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/executable_file.hpp"
#include "platform/process/find_executable.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace quillora::environment {

namespace {

// An unsigned decimal: digits only, one optional leading "+", at least one digit, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    // std::from_chars takes no leading "+", so one is removed here; a second one, as in "++5",
    // fails the digit test below.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for 64 bits, such as 18446744073709551616, passes the digit test and is
    // refused here.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The text by which build_tool_path tells duplicates: "/usr/bin/" and "/usr/bin" both give
// "/usr/bin". The root "/" gives an empty key, which is why emptiness is tested on the entry and
// not on its key.
std::string entry_key(std::string_view entry) {
    while (!entry.empty() && entry.back() == '/')
        entry.remove_suffix(1);
    return std::string(entry);
}

// The alias file's trimmed text; none when the file cannot be opened or is not UTF-8. The text may
// be empty, so the caller tests for that before making a folder name of it.
std::optional<std::string> read_alias(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
        return std::nullopt;
    std::ostringstream content;
    content << stream.rdbuf();
    std::string text = content.str();
    if (!is_valid_utf8(text))
        return std::nullopt;
    return std::string(synctex::trim(text));
}

} // namespace

std::filesystem::path tool_home_folder() {
    auto home = home_folder();
    return home ? *home : std::filesystem::path(".");
}

ToolEnvironment ToolEnvironment::current() {
    ToolEnvironment environment;
    environment.path_variable = current_search_path();
    environment.npm_config_prefix = environment_variable("NPM_CONFIG_PREFIX");
    environment.home = tool_home_folder();
    return environment;
}

std::vector<std::filesystem::path> npm_global_dirs(const ToolEnvironment& environment) {
    std::vector<std::filesystem::path> folders;
    if (environment.npm_config_prefix)
        folders.push_back(std::filesystem::path(*environment.npm_config_prefix) / "bin");
    folders.push_back(environment.home / ".npm-global" / "bin");
    return folders;
}

std::vector<std::filesystem::path> npm_global_dirs() {
    return npm_global_dirs(ToolEnvironment::current());
}

// Only the major number is required: "v20.11.1" gives 20, 11, 1 and "18" gives 18, 0, 0. A minor
// or patch number that does not parse counts as 0, and pieces after the third are ignored.
std::optional<NodeVersion> parse_node_version(std::string_view folder_name) {
    if (folder_name.starts_with('v'))
        folder_name.remove_prefix(1);
    std::vector<std::string_view> pieces;
    while (true) {
        auto dot = folder_name.find('.');
        pieces.push_back(folder_name.substr(0, dot));
        if (dot == std::string_view::npos)
            break;
        folder_name.remove_prefix(dot + 1);
    }
    auto major = parse_unsigned(pieces[0]);
    if (!major)
        return std::nullopt;
    NodeVersion version{*major, 0, 0};
    if (pieces.size() > 1)
        version.minor = parse_unsigned(pieces[1]).value_or(0);
    // The patch number ends at its first "-": "v22.1.3-rc.1" has "3-rc" as its third piece, which
    // is read as 3.
    if (pieces.size() > 2)
        version.patch = parse_unsigned(pieces[2].substr(0, pieces[2].find('-'))).value_or(0);
    return version;
}

std::vector<std::filesystem::path> nvm_node_bins(const std::filesystem::path& home) {
    std::filesystem::path node_root = home / ".nvm" / "versions" / "node";
    struct Installed {
        std::optional<NodeVersion> key;
        std::filesystem::path bin;
    };
    std::vector<Installed> installed;
    std::error_code error;
    std::filesystem::directory_iterator entries(node_root, error);
    // A failing increment sets `error`, which ends the loop; the folders gathered before it are
    // kept.
    for (auto end = std::filesystem::directory_iterator(); !error && entries != end;
         entries.increment(error)) {
        std::error_code type_error;
        auto status = entries->symlink_status(type_error);
        if (type_error || status.type() != std::filesystem::file_type::directory)
            continue;
        std::string name = lossy_path_text(entries->path().filename());
        installed.push_back({parse_node_version(name), entries->path() / "bin"});
    }
    // Numbers are compared, not text, so v20 comes before v9. Two folders without a key compare as
    // equal, and the stable sort then leaves them in listing order.
    std::stable_sort(installed.begin(), installed.end(),
                     [](const Installed& left, const Installed& right) {
                         if (left.key && right.key)
                             return *left.key > *right.key;
                         return left.key.has_value() && !right.key.has_value();
                     });

    // The alias is taken as a folder name as it stands. One that matches no folder, such as "20"
    // beside "v20.11.1", yields a path that build_tool_path later drops because it does not exist.
    std::vector<std::filesystem::path> folders;
    // nvm keeps its aliases beside the "versions" folder: ~/.nvm/alias/default.
    if (auto alias = read_alias(home / ".nvm" / "alias" / "default"); alias && !alias->empty())
        folders.push_back(node_root / *alias / "bin");
    for (auto& entry : installed)
        folders.push_back(std::move(entry.bin));
    return folders;
}

std::vector<std::filesystem::path> nvm_node_bins() {
    return nvm_node_bins(tool_home_folder());
}

// Candidates are gathered in order of precedence and filtered in one pass, so the earliest
// spelling of a folder stays. With PATH "/usr/bin/::/usr/bin" the result begins with "/usr/bin/",
// and the empty and the repeated entry are dropped.
std::string build_tool_path(const ToolEnvironment& environment) {
    std::vector<std::string> candidates;
    std::string_view rest = environment.path_variable;
    while (true) {
        auto separator = rest.find(':');
        candidates.emplace_back(rest.substr(0, separator));
        if (separator == std::string_view::npos)
            break;
        rest.remove_prefix(separator + 1);
    }
    for (const auto& folder : npm_global_dirs(environment))
        candidates.push_back(folder.string());
    for (const auto& folder : nvm_node_bins(environment.home))
        candidates.push_back(folder.string());

    std::set<std::string> seen;
    std::string joined;
    for (const std::string& entry : candidates) {
        // A folder whose name holds the separator cannot be written into the path.
        if (entry.empty() || entry.find(':') != std::string::npos)
            continue;
        // The key is recorded before the folder is tested, so a missing folder named twice is
        // looked up on disk once.
        if (!seen.insert(entry_key(entry)).second)
            continue;
        if (!is_directory_following_links(entry))
            continue;
        if (!joined.empty())
            joined += ':';
        joined += entry;
    }
    return joined;
}

const std::string& augmented_tool_path() {
    static const std::string path = build_tool_path(ToolEnvironment::current());
    return path;
}

std::optional<std::filesystem::path> find_tool(std::string_view name) {
    return find_executable_in(name, augmented_tool_path());
}

std::optional<std::string> command_with_tool_path(const std::string& program,
                                                  const std::vector<std::string>& arguments,
                                                  std::chrono::milliseconds time_limit,
                                                  const WatchReceiver<bool>* cancel) {
    std::filesystem::path executable = program;
    if (program.find('/') == std::string::npos) {
        auto found = find_tool(program);
        if (!found)
            return std::nullopt;
        executable = *found;
    }
    // The child gets the tool path as its PATH too, so a program it starts by name is searched for
    // in the same folders. The time limit starts here, after the search for the executable.
    ChildSpec spec{executable, arguments, tool_home_folder(), {{"PATH", augmented_tool_path()}}};
    ChildRun run = run_child(spec, std::chrono::steady_clock::now() + time_limit, cancel);
    // The status value is compared with 0 only for a child that exited by itself; for any other
    // end the number is no exit code.
    if (run.end != ChildRun::End::Finished || run.output.status.kind != ChildStatus::Kind::Exited ||
        run.output.status.value != 0)
        return std::nullopt;
    std::string text(synctex::trim(lossy_utf8(run.output.stdout_bytes)));
    if (text.empty())
        return std::nullopt;
    return text;
}

// "v20.11.1\r\nmore" gives "v20.11.1". Without a line feed, find gives npos and the whole text is
// the line.
std::string first_output_line(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return std::string(synctex::trim(line));
}

std::optional<std::filesystem::path> find_tex_program(std::string_view name) {
    TexSearch search{augmented_tool_path(), {}};
    // For 2025 this gives /usr/local/texlive/2025/bin/x86_64-linux.
    auto texlive = [](int year) {
        return std::filesystem::path("/usr/local/texlive") / std::to_string(year) / "bin" /
               "x86_64-linux";
    };
    for (int year : {2025, 2024, 2026, 2025, 2024, 2023})
        search.fixed_folders.push_back(texlive(year));
    search.fixed_folders.push_back("/usr/bin");
    auto found = find_tex_executable(name, search);
    if (!found)
        return std::nullopt;
    return *found;
}

} // namespace quillora::environment
