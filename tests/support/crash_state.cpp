/*
 * Takes a snapshot of a fixture's folders as JSON, compares snapshots, and searches the folders
 * for damage or debris. observable_state gathers file hashes, refs, commit counts and the
 * registry, and writes paths with "<root>" in place of the fixture's folder. The two
 * neither_old_nor_new checks then take such snapshots from before, after and now, while the
 * remaining checks walk the disk directly. Each check returns text naming what it found, and an
 * empty string means it found nothing. No state is kept between calls.
 */
#include "tests/support/crash_state.hpp"

#include "tests/core/history/git_oracle.hpp"
#include "tests/support/test_support.hpp"

#include <algorithm>
#include <regex>
#include <set>

namespace quillora::testing {

namespace fs = std::filesystem;

namespace {

// The folders of a project that hold the program's own records, not the user's files: checked as
// stores.
bool is_record_folder(const std::string& name) {
    return name == ".git" || name == ".codexorvel";
}

// Every file below `folder` (record folders left out), path to a hash of its bytes.
Json file_hashes(const fs::path& folder, const std::vector<std::string>& unstable) {
    // Only files get an entry, so an empty folder leaves no trace, and a missing `folder` gives
    // the same empty object as one without files.
    Json files = Json::object();
    std::error_code error;
    if (!fs::is_directory(folder, error))
        return files;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        auto name = it->path().filename().string();
        if (it->is_directory(error) && (is_record_folder(name) || is_program_temporary(name))) {
            // The `continue` still runs the increment, which then steps over this folder instead
            // of into it.
            it.disable_recursion_pending();
            continue;
        }
        // The link test is needed because is_regular_file follows links: a link to a file would
        // otherwise be hashed as a file of its own.
        if (it->is_symlink(error) || !it->is_regular_file(error) || is_program_temporary(name))
            continue;
        auto relative = it->path().lexically_relative(folder).generic_string();
        // An entry without a final slash matches a file name in whatever folder it lies; one such
        // as "logs/" matches everything below that folder, counted from `folder`.
        bool varies = std::any_of(unstable.begin(), unstable.end(), [&](const std::string& entry) {
            return entry == name || (entry.ends_with('/') && relative.starts_with(entry));
        });
        // std::hash promises equal results only within one run of a program, so these values are
        // for comparing and not for storing. An unstable file still has to exist.
        files[relative] = varies ? std::string("present")
                                 : std::to_string(std::hash<std::string>{}(read_text(it->path())));
    }
    return files;
}

std::string relative_text(const fs::path& path, const fs::path& root) {
    auto text = path.generic_string();
    auto prefix = root.generic_string();
    return text.starts_with(prefix) ? "<root>" + text.substr(prefix.size()) : text;
}

// Six items give "a, b, c, d and 2 more"; no items give the empty string that callers return as
// "nothing wrong".
std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size() && i < 4; ++i)
        text += (i ? ", " : "") + items[i];
    if (items.size() > 4)
        text += " and " + std::to_string(items.size() - 4) + " more";
    return text;
}

// A visual build's work folder or its PDF on its way into place, in an artifact folder of the
// data folder ("data/visual-reviews/<key>/<artifact>/").
bool is_build_leftover(const fs::path& path) {
    static const std::regex work_folder(
        R"(build-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
    auto name = path.filename().string();
    auto artifact = path.parent_path();
    // The place is tested as well as the name, since "output.tmp" alone could be anyone's file.
    // For data/visual-reviews/k/a/output.tmp, `artifact` is a, and two parents up is
    // visual-reviews.
    return artifact.parent_path().parent_path().filename() == "visual-reviews" &&
           artifact.parent_path().parent_path().parent_path().filename() == "data" &&
           (name == "output.tmp" || std::regex_match(name, work_folder));
}

} // namespace

Json registered_projects(const fs::path& root) {
    auto text = read_text(root / "data/projects.json");
    // With exceptions off, a text that does not parse becomes a discarded value, which is no
    // array, so a damaged registry reads as having no projects. unreadable_stores is the check
    // that reports the damage.
    auto list = Json::parse(text, nullptr, false);
    return list.is_array() ? list : Json::array();
}

std::vector<fs::path> repositories(const fs::path& root) {
    std::vector<fs::path> found;
    std::error_code error;
    if (!fs::is_directory(root / "projects", error))
        return found;
    for (auto it = fs::recursive_directory_iterator(root / "projects", error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().filename() == ".git") {
            found.push_back(it->path().parent_path());
            // Entries directly in projects have depth 0, so the walk enters folders down to depth
            // 2: projects/a/b/c/.git is found, projects/a/b/c/d/.git is not.
            it.disable_recursion_pending();
        } else if (it.depth() > 2) {
            it.disable_recursion_pending();
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

Json observable_state(const fs::path& root, const std::vector<std::string>& unstable) {
    Json repos = Json::object();
    for (const auto& repository : repositories(root)) {
        // Only the names of refs are kept, so a branch that moved shows through the commit count,
        // not here.
        auto refs = git(repository, {"for-each-ref", "--format=%(refname)"});
        // The number alone, as a repository absent from a state counts its commits ("0"): git
        // ends it with a line feed.
        auto count = git(repository, {"rev-list", "--all", "--count"}).output;
        count.erase(count.find_last_not_of(" \n") + 1);
        repos[relative_text(repository, root)] = {{"refs", refs.output}, {"commits", count}};
    }
    Json registry = Json::array();
    for (const auto& project : registered_projects(root))
        registry.push_back(
            {project.value("name", ""), relative_text(project.value("root", ""), root)});
    // Sorted so that the order of projects in the registry file does not count as a difference.
    std::sort(registry.begin(), registry.end());
    return {{"files", file_hashes(root / "projects", unstable)},
            {"repos", repos},
            {"registry", registry},
            {"home", file_hashes(root / "home", unstable)},
            {"codex_path", read_text(root / "data/codex-path.txt")}};
}

std::string files_neither_old_nor_new(const Json& before, const Json& after, const Json& now) {
    // The union of all three states, so that a file that vanished and a file that belongs to
    // neither state are both looked at.
    std::set<std::string> paths;
    for (const auto* state : {&before, &after, &now})
        for (const auto& [path, hash] : (*state)["files"].items())
            paths.insert(path);
    std::vector<std::string> wrong;
    for (const auto& path : paths) {
        // An absent file reads as null. A file the operation deletes is null in `after`, so its
        // absence now passes; if both states have it, it is reported as missing. Each file is
        // judged alone, so a mix of old and new files passes.
        auto value = [&](const Json& state) { return state["files"].value(path, Json()); };
        if (value(now) != value(before) && value(now) != value(after))
            wrong.push_back(path + (value(now).is_null() ? " (missing)" : ""));
    }
    return wrong.empty() ? "" : "neither old nor new: " + joined(wrong);
}

std::string commits_neither_old_nor_new(const Json& before, const Json& after, const Json& now) {
    std::vector<std::string> wrong;
    for (const auto& [repository, record] : now["repos"].items()) {
        auto count = record["commits"];
        // A repository absent from a state counts as "0": with 0 before and 3 after, holding 1 now
        // is reported.
        auto old_count = before["repos"].value(repository, Json::object()).value("commits", "0");
        auto new_count = after["repos"].value(repository, Json::object()).value("commits", "0");
        if (count != old_count && count != new_count)
            wrong.push_back(repository + " holds " + count.get<std::string>() + " commits (" +
                            old_count + " before, " + new_count + " after)");
    }
    return joined(wrong);
}

std::string unreadable_stores(const fs::path& root) {
    std::vector<std::string> wrong;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        auto text = relative_text(it->path(), root);
        // Matches on the text relative_text produces, so the "<root>" spelling must stay the same
        // in both places.
        bool store = text.starts_with("<root>/data/") || text.find("/.codexorvel/") != text.npos;
        if (store && it->is_regular_file(error) && it->path().extension() == ".json" &&
            !Json::accept(read_text(it->path())))
            wrong.push_back(text);
    }
    return joined(wrong);
}

std::string missing_registered_folders(const fs::path& root) {
    std::vector<std::string> wrong;
    for (const auto& project : registered_projects(root)) {
        std::error_code error;
        fs::path folder = project.value("root", "");
        if (!fs::is_directory(folder, error))
            wrong.push_back(project.value("name", "") + " at " + relative_text(folder, root));
    }
    return joined(wrong);
}

bool is_program_temporary(const std::string& name) {
    // The whole name must match: "notes.md.<uuid>.tmp" does, "notes.tmp" does not. A shape added
    // here is both left out of file_hashes and reported by leftover_temporaries. The "|" ending a
    // piece separates it from the next.
    static const std::regex shapes(
        R"(.*\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.tmp|)"
        R"(\.skills-installing-.*|quillora-.*\.zip|tmp_object_git2_.*|index\.orvel-.*|)"
        R"(\.quillora-backup-.*|\.quillora-staging-.*|quillora-step-.*|quillora-objects-.*)");
    return std::regex_match(name, shapes);
}

std::string leftover_temporaries(const fs::path& root) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        auto name = it->path().filename().string();
        // A ".lock" name counts only inside a git folder, as a project may have lock files of its
        // own.
        bool in_git = it->path().generic_string().find(".git/") != std::string::npos;
        if (is_program_temporary(name) || (in_git && name.ends_with(".lock")) ||
            is_build_leftover(it->path()))
            found.push_back(relative_text(it->path(), root));
    }
    return joined(found);
}

std::string leftover_step_markers(const fs::path& root) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        if (it->path().filename().string().starts_with("quillora-step-"))
            found.push_back(relative_text(it->path(), root));
    return joined(found);
}

// `from` must not be empty and must differ from `to`: the search resumes at the place just
// replaced, so it would otherwise find the same match forever.
void rename_root_in_files(const fs::path& root, const std::string& from, const std::string& to) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // Links are skipped, so a file outside `root` is not rewritten through one.
        if (it->is_symlink(error) || !it->is_regular_file(error))
            continue;
        auto text = read_text(it->path());
        bool changed = false;
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
            text.replace(at, from.size(), to);
            changed = true;
        }
        if (changed)
            write_text(it->path(), text);
    }
}

} // namespace quillora::testing
