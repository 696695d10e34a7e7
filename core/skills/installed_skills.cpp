#include "core/skills/installed_skills.hpp"

#include "core/backend/answer_memory.hpp"
#include "core/backend/counted_read.hpp"
#include "core/projects/project_handle.hpp"
#include "core/skills/download_client.hpp"
#include "core/skills/held_skills.hpp"
#include "core/skills/skill_sources.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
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

// The whole skill file at `file`, read through the process's memory account: its text is held
// beside the answer it becomes, so one larger than half the whole is refused before it is read,
// and one whose answer (its escaped text) would pass the whole is refused once it is read. The
// text keeps the room it was read in.
Result<CountedText> read_skill_file(const fs::path& file, const ShutdownCheck& stop) {
    auto text = read_counted_file(file, UINT64_MAX, ReadCost::TextAndDecoded, stop);
    if (!text)
        return failure("Failed to read SKILL.md: " + text.error());
    if (!is_valid_utf8(text->text))
        return failure("Failed to read SKILL.md: stream did not contain valid UTF-8");
    if (auto room = text_answer_room(text->text, file.string()); !room)
        return failure("Failed to read SKILL.md: " + room.error());
    return std::move(*text);
}

// Where one skills root is read: the global root by its path, or a project's root held open
// through the project folder and read through opened folders alone (held_skills.hpp).
struct SkillsPlace {
    fs::path path;
    std::optional<Folder> held; // a project's root
};

// A skill of a held root as the front end knows it; nothing when its file could not be read.
std::optional<InstalledSkill> record_of(const HeldSkill& skill) {
    if (!skill.text)
        return std::nullopt;
    std::string name =
        skill.relative.empty() ? std::string("skills") : lossy_path_text(skill.relative.filename());
    return parse_installed_skill(*skill.text, name);
}

// The project's skills root, entered from the project folder without following a link: nothing
// when `.agents/skills` is missing, not a folder or a link (passed over). A link at the project
// path itself is refused as every command that names a project refuses it; a project folder that
// cannot be opened holds no skills.
Result<std::optional<SkillsPlace>> open_project_skills(const fs::path& project) {
    auto handle = open_project_handle(project);
    if (!handle) {
        if (handle.error().ends_with(ProjectHandle::k_project_folder_is_link))
            return failure(handle.error());
        return std::optional<SkillsPlace>();
    }
    auto entered = handle->enter_existing(".agents/skills");
    if (!entered || !*entered)
        return std::optional<SkillsPlace>();
    auto folder = handle->current_folder();
    if (!folder)
        return std::optional<SkillsPlace>();
    return std::optional<SkillsPlace>(SkillsPlace{project / ".agents/skills", std::move(*folder)});
}

// The skills root of `project_path` (the global root without one), or nothing when it is missing.
Result<std::optional<SkillsPlace>>
open_skills_place(const Backend& backend, const std::optional<std::string>& project_path) {
    if (project_path)
        return open_project_skills(fs::path(*project_path));
    auto root = skills_root(backend, std::nullopt);
    if (!exists_following_links(root))
        return std::optional<SkillsPlace>();
    return std::optional<SkillsPlace>(SkillsPlace{std::move(root), std::nullopt});
}

// How many skill folders the place holds.
Result<std::size_t> skill_count_of(const SkillsPlace& place, const ShutdownCheck& shutdown) {
    if (place.held)
        return TRY(held_skills_in(*place.held, shutdown, HeldText::Nothing)).size();
    std::vector<fs::path> folders;
    TRY(collect_skill_folders(place.path, folders, shutdown));
    return folders.size();
}

// The readable skills of the place, in path order.
Result<std::vector<InstalledSkill>> skills_of(const SkillsPlace& place,
                                              const ShutdownCheck& shutdown) {
    std::vector<InstalledSkill> skills;
    if (place.held) {
        auto found = TRY(held_skills_in(*place.held, shutdown));
        std::ranges::stable_sort(found, path_less, &HeldSkill::relative);
        for (const auto& skill : found)
            if (auto record = record_of(skill))
                skills.push_back(std::move(*record));
        return skills;
    }
    std::vector<fs::path> folders;
    TRY(collect_skill_folders(place.path, folders, shutdown));
    std::ranges::stable_sort(folders, path_less);
    for (const auto& folder : folders) {
        TRY(shutdown.status());
        if (auto skill = read_installed_skill(folder))
            skills.push_back(std::move(*skill));
    }
    return skills;
}

// The skill's file under a held root (shown as `shown`): the folder of that name, else the first
// skill folder of that name found by the walk, whose file alone is read.
std::optional<Result<CountedText>> read_from_held(const Folder& root, const fs::path& shown,
                                                  const std::string& skill_folder,
                                                  const ShutdownCheck& shutdown) {
    if (auto folder = root.open_folder_if_real(skill_folder.c_str()); folder && *folder)
        if (auto text = read_held_skill_file(**folder, shown / skill_folder, shutdown))
            return text;
    auto found = held_skills_in(root, shutdown, HeldText::Nothing);
    if (!found)
        return std::unexpected(std::move(found).error());
    for (auto& skill : *found) {
        auto name = skill.relative.empty() ? fs::path("skills") : skill.relative.filename();
        if (!is_valid_utf8(name.native()) || name.native() != skill_folder)
            continue;
        // Found by the walk: opened again the same way, never through a link.
        auto folder = held_folder_at(root, skill.relative);
        if (!folder)
            continue;
        if (auto text = read_held_skill_file(*folder, shown / skill.relative, shutdown))
            return text;
    }
    return std::nullopt;
}

// The skill's file under one root: the folder of that name, else the first skill folder of that
// name found by the scan.
std::optional<Result<CountedText>> read_from_root(const SkillsPlace& place,
                                                  const std::string& skill_folder,
                                                  const ShutdownCheck& shutdown) {
    if (place.held)
        return read_from_held(*place.held, place.path, skill_folder, shutdown);
    if (auto file = find_skill_md(place.path / skill_folder))
        return read_skill_file(*file, shutdown);
    std::vector<fs::path> folders;
    if (auto collected = collect_skill_folders(place.path, folders, shutdown); !collected)
        return std::unexpected(std::move(collected).error());
    for (const auto& folder : folders) {
        auto last = last_component(folder);
        if (!last || !is_valid_utf8(last->native()) || last->native() != skill_folder)
            continue;
        if (auto file = find_skill_md(folder))
            return read_skill_file(*file, shutdown);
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
    if (auto place = TRY(open_skills_place(backend, project_path)))
        status.skill_count = TRY(skill_count_of(*place, backend.shutdown_check()));
    status.installed = status.skill_count > 0;
    return status;
}

Result<std::vector<InstalledSkill>>
list_installed_skills(const Backend& backend, const std::optional<std::string>& project_path) {
    TRY(check_project_path(project_path));
    auto place = TRY(open_skills_place(backend, project_path));
    if (!place)
        return std::vector<InstalledSkill>();
    auto skills = TRY(skills_of(*place, backend.shutdown_check()));
    std::ranges::stable_sort(
        skills, [](const InstalledSkill& a, const InstalledSkill& b) { return a.name < b.name; });
    return skills;
}

Result<CountedText> get_skill_content(const Backend& backend, const std::string& skill_folder,
                                      const std::optional<std::string>& project_path) {
    TRY(check_project_path(project_path));
    if (!is_plain_folder_name(skill_folder))
        return failure("Invalid skill folder name");
    auto shutdown = backend.shutdown_check();
    std::vector<std::optional<std::string>> roots;
    if (project_path)
        roots.push_back(project_path);
    roots.push_back(std::nullopt);
    for (const auto& root : roots) {
        auto place = TRY(open_skills_place(backend, root));
        if (!place)
            continue;
        if (auto found = read_from_root(*place, skill_folder, shutdown))
            return std::move(*found);
    }

    auto client = download_client_with_proxy(45, nullptr);
    if (!client)
        return failure("Failed to create GitHub client: " + client.error());
    std::string last_error;
    for (const auto& base : skill_raw_bases(process_environment())) {
        for (const char* file_name : {"SKILL.md", "skill.md"}) {
            auto address =
                fmt::format("{}/{}/{}", base, http::encode_path_segment(skill_folder), file_name);
            auto text = fetch_remote(*client, address, shutdown);
            if (text) {
                // Within the body's bound: counted as it stands, beside what else is counted.
                CountedText counted;
                counted.charge =
                    MemoryAccount::process().count(text->capacity(), MemoryAccount::Kind::Answer);
                counted.text = std::move(*text);
                return counted;
            }
            TRY(shutdown.status());
            last_error = std::move(text.error());
        }
    }
    return failure(fmt::format("Skill '{}' not found. Last error: {}", skill_folder, last_error));
}

} // namespace quillora
