#include "core/skills/installed_skills.hpp"

#include "core/skills/download_client.hpp"
#include "core/skills/skill_sources.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/json/json_store.hpp"
#include "platform/net/http_status.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillora {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t k_remote_body_limit = std::uint64_t(16) << 20;

bool is_plain_folder_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<std::string> read_skill_file(const fs::path& file) {
    auto text = read_file_text(file);
    if (!text)
        return failure("Failed to read SKILL.md: " + text.error());
    if (!is_valid_utf8(*text))
        return failure("Failed to read SKILL.md: stream did not contain valid UTF-8");
    return std::move(*text);
}

// The skill's file under one root: the folder of that name, else the first skill folder of that
// name found by the scan.
std::optional<Result<std::string>> read_from_root(const fs::path& root,
                                                  const std::string& skill_folder,
                                                  const ShutdownCheck& shutdown) {
    if (auto file = find_skill_md(root / skill_folder))
        return read_skill_file(*file);
    std::vector<fs::path> folders;
    if (auto searched = collect_skill_folders(root, folders, shutdown); !searched)
        return std::unexpected(std::move(searched).error());
    for (const auto& folder : folders) {
        auto last = last_component(folder);
        if (!last || !is_valid_utf8(last->native()) || last->native() != skill_folder)
            continue;
        if (auto file = find_skill_md(folder))
            return read_skill_file(*file);
    }
    return std::nullopt;
}

// One remote attempt: the body as text, or the attempt's failure text; the shutdown ends it.
Result<std::string> fetch_remote(const DownloadClient& client, const std::string& address,
                                 const ShutdownCheck& shutdown) {
    auto request = client.get(address, "Quillora skills viewer");
    request.max_body = k_remote_body_limit;
    request.cancelled = [&shutdown] { return shutdown.raised(); };
    std::optional<long> status;
    request.on_headers = [&](long code, std::optional<std::uint64_t>) {
        status = code;
        return code >= 200 && code <= 299;
    };
    auto response = http::perform(request);
    if (response)
        return lossy_utf8(response->body);
    const auto& problem = response.error();
    if (problem.error == http::Error::TooLarge)
        return failure(address + ": failed to read response: response larger than 16 MiB");
    if (status && (*status < 200 || *status > 299))
        return failure(address + ": HTTP " + http::status_text(*status));
    if (status)
        return failure(address + ": failed to read response: " + problem.message);
    return failure(address + ": " + problem.message);
}

} // namespace

Status check_project_path(const std::optional<std::string>& project_path) {
    if (project_path && !fs::path(*project_path).is_absolute())
        return failure("Project path must be absolute");
    return {};
}

Result<SkillsStatus> check_skills_installed(const Backend& backend,
                                            const std::optional<std::string>& project_path) {
    TRY(check_project_path(project_path));
    auto root = skills_root(backend, project_path);
    SkillsStatus status;
    status.location = lossy_path_text(root);
    if (exists_following_links(root)) {
        std::vector<fs::path> folders;
        TRY(collect_skill_folders(root, folders, backend.shutdown_check()));
        status.skill_count = folders.size();
    }
    status.installed = status.skill_count > 0;
    return status;
}

Result<std::vector<InstalledSkill>>
list_installed_skills(const Backend& backend, const std::optional<std::string>& project_path) {
    TRY(check_project_path(project_path));
    auto root = skills_root(backend, project_path);
    std::vector<InstalledSkill> skills;
    if (!exists_following_links(root))
        return skills;
    auto shutdown = backend.shutdown_check();
    std::vector<fs::path> folders;
    TRY(collect_skill_folders(root, folders, shutdown));
    std::ranges::stable_sort(folders, path_less);
    for (const auto& folder : folders) {
        TRY(shutdown.status());
        if (auto skill = read_installed_skill(folder))
            skills.push_back(std::move(*skill));
    }
    std::ranges::stable_sort(
        skills, [](const InstalledSkill& a, const InstalledSkill& b) { return a.name < b.name; });
    return skills;
}

Result<std::string> get_skill_content(const Backend& backend, const std::string& skill_folder,
                                      const std::optional<std::string>& project_path) {
    TRY(check_project_path(project_path));
    if (!is_plain_folder_name(skill_folder))
        return failure("Invalid skill folder name");
    auto shutdown = backend.shutdown_check();
    std::vector<fs::path> roots;
    if (project_path)
        roots.push_back(skills_root(backend, project_path));
    roots.push_back(skills_root(backend, std::nullopt));
    for (const auto& root : roots)
        if (auto found = read_from_root(root, skill_folder, shutdown))
            return std::move(*found);

    auto client = download_client_with_proxy(45, nullptr);
    if (!client)
        return failure("Failed to create GitHub client: " + client.error());
    std::string last_error;
    for (const auto& base : skill_raw_bases(process_environment())) {
        for (const char* file_name : {"SKILL.md", "skill.md"}) {
            auto address =
                fmt::format("{}/{}/{}", base, http::encode_path_segment(skill_folder), file_name);
            auto text = fetch_remote(*client, address, shutdown);
            if (text)
                return std::move(*text);
            TRY(shutdown.status());
            last_error = std::move(text.error());
        }
    }
    return failure(fmt::format("Skill '{}' not found. Last error: {}", skill_folder, last_error));
}

} // namespace quillora
