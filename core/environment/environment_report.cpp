/*
 * Assembles the environment report as JSON by looking for programs, running them for their
 * versions and measuring free space. environment_report_impl gathers the TeX and codex parts
 * first, through helpers that share one Probes, gives up if a shutdown has begun, and only then
 * measures the disk. The helpers return plain flags beside their JSON; these flags decide how much
 * space is still needed and which issue codes are listed.
 */
#include "core/environment/environment_report.hpp"

#include "core/environment/disk_check.hpp"
#include "core/environment/tool_path.hpp"
#include "platform/build_info.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/known_folders.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <algorithm>
#include <cctype>

namespace quillora {

using namespace environment;

namespace {

OrderedJson text_or_null(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// JSON text is UTF-8 while a Linux path may hold other bytes, hence the lossy text; for such a
// path the reported text need not lead back to the file.
OrderedJson path_or_null(const std::optional<std::filesystem::path>& path) {
    return path ? OrderedJson(lossy_path_text(*path)) : OrderedJson(nullptr);
}

std::string lower_ascii(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 would give where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The probes of one report, all cut short by the backend's shutdown when there is one.
struct Probes {
    // Not owned: it points at the receiver that environment_report_impl holds as its parameter, so
    // a Probes must not outlive that call. Null means that no shutdown is watched.
    const WatchReceiver<bool>* shutdown = nullptr;
};

std::optional<std::string> first_line_of_probe(const Probes& probes, const std::string& program,
                                               const std::vector<std::string>& arguments) {
    auto output = command_with_tool_path(program, arguments, k_probe_time_limit, probes.shutdown);
    // A command without a result gives none, which the callers report as JSON null.
    if (!output)
        return std::nullopt;
    return first_output_line(*output);
}

// The distribution named by the engine's path, else by its version line: Debian's own TeX Live
// lives in /usr/bin, whose path names neither.
OrderedJson tex_distribution(const std::filesystem::path& pdflatex,
                             const std::optional<std::string>& version) {
    // The path is tried first because it needs no answer from the program:
    // "/usr/local/texlive/bin/pdflatex" gives "texlive" even when the version probe failed.
    std::string path = lower_ascii(lossy_path_text(pdflatex));
    if (path.find("miktex") != std::string::npos)
        return "miktex";
    if (path.find("texlive") != std::string::npos)
        return "texlive";
    if (!version)
        return nullptr;
    std::string line = lower_ascii(*version);
    if (line.find("miktex") != std::string::npos)
        return "miktex";
    // The version line spells the name with a space, as in "(TeX Live 2023/Debian)", unlike the
    // folder name searched for above.
    if (line.find("tex live") != std::string::npos)
        return "texlive";
    return nullptr;
}

// The flag repeats the "installed" value of the JSON, so that the caller can compute sizes and
// issues without reading the JSON back.
struct TexReport {
    OrderedJson json;
    bool installed = false;
};

TexReport tex_status(const Probes& probes) {
    OrderedJson engines = OrderedJson::array();
    for (const char* engine : {"pdflatex", "xelatex", "lualatex"})
        if (find_tex_program(engine))
            engines.push_back(engine);
    TexReport report;
    // Any one of the three engines counts as an installed TeX. This is read before `engines` is
    // moved into the JSON below.
    report.installed = !engines.empty();
    OrderedJson& tex = report.json;
    tex["installed"] = report.installed;
    tex["distribution"] = nullptr;
    tex["engines"] = std::move(engines);
    tex["version"] = nullptr;
    tex["binDir"] = nullptr;
    // Distribution, version and folder come from pdflatex alone. With only xelatex present,
    // "installed" is true and these three stay null.
    if (auto pdflatex = find_tex_program("pdflatex")) {
        auto version = first_line_of_probe(probes, pdflatex->string(), {"--version"});
        tex["distribution"] = tex_distribution(*pdflatex, version);
        tex["version"] = text_or_null(version);
        tex["binDir"] = pdflatex->has_parent_path()
                            ? OrderedJson(lossy_path_text(pdflatex->parent_path()))
                            : OrderedJson();
    }
    return report;
}

// Asks find_tool first, then tries fixed places, npm's global folders and nvm's Node folders in
// that order; the first candidate that is a file, or a link to one, wins.
std::optional<std::filesystem::path> find_codex(const std::filesystem::path& home) {
    if (auto found = find_tool("codex"))
        return found;
    std::vector<std::filesystem::path> candidates{
        home / ".local" / "bin" / "codex", home / ".codex" / "bin" / "codex",
        "/opt/homebrew/bin/codex", "/usr/local/bin/codex"};
    for (const auto& folder : npm_global_dirs())
        candidates.push_back(folder / "codex");
    for (const auto& folder : nvm_node_bins(home))
        candidates.push_back(folder / "codex");
    for (const auto& candidate : candidates)
        if (is_file_following_links(candidate))
            return candidate;
    return std::nullopt;
}

struct CodexReport {
    OrderedJson json;
    bool installed = false;
    // True when either the login file or the configuration file exists; only both missing leads to
    // "loggedOut".
    bool logged_in_or_configured = false;
    // True when a node program gave its version, not merely when one was found: a node that fails
    // to run still ends as "nodeMissing".
    bool node_answers = false;
};

CodexReport codex_status(const Probes& probes, const std::filesystem::path& home) {
    CodexReport report;
    OrderedJson& codex = report.json;
    auto program = find_codex(home);
    report.installed = program.has_value();
    codex["installed"] = report.installed;
    codex["path"] = path_or_null(program);
    codex["version"] =
        program ? text_or_null(first_line_of_probe(probes, program->string(), {"--version"}))
                : OrderedJson();

    auto auth = home / ".codex" / "auth.json";
    auto config = home / ".codex" / "config.toml";
    // Judged by the presence of the files alone; their content is not read here.
    bool logged_in = is_file_following_links(auth);
    bool configured = is_file_following_links(config);
    report.logged_in_or_configured = logged_in || configured;
    codex["loggedIn"] = logged_in;
    codex["configured"] = configured;
    codex["configPath"] = configured ? OrderedJson(lossy_path_text(config)) : OrderedJson(nullptr);

    auto node = find_tool("node");
    auto npm = find_tool("npm");
    std::optional<std::string> node_version;
    if (node)
        node_version = first_line_of_probe(probes, node->string(), {"--version"});
    // Tried when no node was found and also when the found one gave no version. "nodeVersion" can
    // therefore be set while "nodePath" is null.
    if (!node_version)
        node_version = first_line_of_probe(probes, "node", {"--version"});
    std::optional<std::string> npm_version, npm_registry;
    if (npm) {
        npm_version = first_line_of_probe(probes, npm->string(), {"--version"});
        npm_registry = first_line_of_probe(probes, npm->string(), {"config", "get", "registry"});
        // npm prints "undefined" for a setting without a value; that and an empty line are
        // reported as null rather than as a registry address.
        if (npm_registry && (npm_registry->empty() || *npm_registry == "undefined"))
            npm_registry.reset();
    }
    report.node_answers = node_version.has_value();
    codex["nodeVersion"] = text_or_null(node_version);
    codex["npmVersion"] = text_or_null(npm_version);
    codex["npmRegistry"] = text_or_null(npm_registry);
    codex["nodePath"] = path_or_null(node);
    codex["npmPath"] = path_or_null(npm);
    return report;
}

// The five addresses are strings of one type, so swapped arguments would still compile: keep the
// order MacTeX, TeX Live, MiKTeX, npm, Node.js.
OrderedJson mirror(const char* id, const char* label, const char* region, std::string mactex,
                   std::string texlive, std::string miktex, std::string npm, std::string node) {
    OrderedJson set;
    set["id"] = id;
    set["label"] = label;
    set["region"] = region;
    set["mactexUrl"] = std::move(mactex);
    set["texliveInstallerUrl"] = std::move(texlive);
    set["miktexUrl"] = std::move(miktex);
    set["npmRegistry"] = std::move(npm);
    set["nodeDistUrl"] = std::move(node);
    return set;
}

// `host` carries its scheme and no slash at the end, since "/CTAN/systems/" is appended directly.
// The npm and Node.js addresses do not depend on `host`, so the sets made here share them.
OrderedJson ctan_mirror(const char* id, const char* label, const std::string& host) {
    const std::string ctan = host + "/CTAN/systems/";
    return mirror(id, label, "cn", ctan + "mac/mactex/MacTeX.pkg",
                  ctan + "texlive/tlnet/install-tl-unx.tar.gz",
                  ctan + "win32/miktex/setup/windows-x64/", "https://registry.npmmirror.com",
                  "https://npmmirror.com/mirrors/node/");
}

} // namespace

OrderedJson download_mirrors() {
    OrderedJson mirrors = OrderedJson::array();
    mirrors.push_back(ctan_mirror("tuna", "清华大学 TUNA", "https://mirrors.tuna.tsinghua.edu.cn"));
    mirrors.push_back(ctan_mirror("ustc", "中国科学技术大学 USTC", "https://mirrors.ustc.edu.cn"));
    mirrors.push_back(mirror("official", "CTAN / npm (official)", "global",
                             "https://ctan.org/tex-archive/systems/mac/mactex",
                             "https://mirror.ctan.org/systems/texlive/tlnet/install-tl-unx.tar.gz",
                             "https://miktex.org/download", "https://registry.npmjs.org",
                             "https://nodejs.org/dist/"));
    return mirrors;
}

Result<OrderedJson> environment_report_impl(const std::optional<std::string>& base_folder,
                                            std::optional<WatchReceiver<bool>> shutdown) {
    Probes probes{shutdown ? &*shutdown : nullptr};
    ShutdownCheck stopping = shutdown ? ShutdownCheck(*shutdown) : ShutdownCheck();
    std::filesystem::path home = tool_home_folder();
    std::string home_text = lossy_path_text(home);

    OrderedJson os;
    os["platform"] = "linux";
    os["arch"] = build_architecture();
    // A failed uname is no failure of the report; the version then reads just "Linux".
    os["version"] = command_with_tool_path("uname", {"-sr"}, k_probe_time_limit, probes.shutdown)
                        .value_or("Linux");
    os["homeDir"] = home_text;
    os["downloadsDir"] = lossy_path_text(xdg_user_folder(home, "DOWNLOAD", "Downloads"));

    TexReport tex = tex_status(probes);
    CodexReport codex = codex_status(probes, home);
    // A probe that the shutdown cut short says nothing about its tool.
    TRY(stopping.status());

    // Only missing tools need space. With both missing the sum is 6 GiB + 300 MiB = 6757023744
    // bytes; with both installed it is 0 and any disk suffices.
    std::uint64_t tex_required = tex.installed ? 0 : k_tex_required_bytes;
    std::uint64_t codex_required = codex.installed ? 0 : k_codex_required_bytes;
    std::uint64_t required = tex_required + codex_required;

    // The report shows this text as given, even when free_disk_bytes has to measure the parent
    // because the folder does not exist.
    std::string measured = base_folder && !base_folder->empty() ? *base_folder : home_text;
    auto space = free_disk_bytes(measured);
    std::uint64_t free = space ? space->free : 0;
    std::uint64_t total = space ? space->total : 0;
    OrderedJson disk;
    disk["path"] = measured;
    disk["freeBytes"] = free;
    disk["totalBytes"] = total;
    disk["requiredBytes"] = required;
    // A free count of 0 stands for "not measured" and passes, as in check_disk_space. With TeX
    // missing and 5 GiB free this is false, as at least 6 GiB are needed.
    disk["sufficient"] = free == 0 || free >= required;

    OrderedJson issues = OrderedJson::array();
    if (!tex.installed)
        issues.push_back("texMissing");
    if (!codex.installed)
        issues.push_back("codexMissing");
    // Asked only of an installed program, so a missing one is listed once, as "codexMissing".
    if (codex.installed && !codex.logged_in_or_configured)
        issues.push_back("loggedOut");
    if (!codex.node_answers)
        issues.push_back("nodeMissing");
    // The exact opposite of "sufficient" above; change the two together.
    if (free != 0 && free < required)
        issues.push_back("diskLow");

    OrderedJson report;
    report["os"] = std::move(os);
    report["tex"] = std::move(tex.json);
    report["codex"] = std::move(codex.json);
    report["disk"] = std::move(disk);
    report["mirrors"] = download_mirrors();
    report["texRequiredBytes"] = tex_required;
    report["codexRequiredBytes"] = codex_required;
    report["issues"] = std::move(issues);
    return report;
}

} // namespace quillora
