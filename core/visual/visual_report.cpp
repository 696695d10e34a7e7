/*
 * Runs the background report for a project and then clears its artifact store. Cleaning first
 * gathers the ids still referred to, then walks the store and removes artifact folders that are
 * neither named nor in use; those that stay lose only their work folders. Whenever it can't tell
 * what is still needed, it stops rather than remove on incomplete knowledge. The report runs
 * before the cleaning, and each takes its own locks, so visual_report_task must be called with
 * none of them held.
 */
#include "core/visual/visual_report.hpp"

#include "core/backend/state_store.hpp"
#include "core/review/review_coding.hpp"
#include "core/review/review_file.hpp"
#include "core/review/review_store.hpp"
#include "core/visual/artifact_build.hpp"
#include "core/visual/artifact_store.hpp"
#include "core/visual/path_use.hpp"
#include "core/visual/visual_operations.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/json/json_store.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <set>
#include <vector>

namespace quillora {

namespace {

// The artifact ids the project's stored review and latest.json refer to; none when the review
// exists but cannot be read.
std::optional<std::set<std::string>> kept_artifacts(const Backend& backend,
                                                    const std::string& project_id,
                                                    const std::filesystem::path& store) {
    // An empty set and no set mean different things to the caller: empty lets every unused folder
    // go, none stops the cleaning. A project without a review file is the first case, apart from
    // what latest.json names.
    std::set<std::string> keep;
    auto review_path = review_file_path(backend, project_id);
    if (!review_path)
        return std::nullopt;
    if (file_info(*review_path, Links::Follow)) {
        // A review that names its blobs is read without them: only its visual parts count.
        auto stored = load_stored_review_if_naming_blobs(*review_path);
        if (!stored)
            return std::nullopt;
        if (*stored) {
            // Earlier levels count too, since their artifacts are still referred to through the
            // chain.
            for (const StoredReview* level = &**stored; level; level = level->previous.get()) {
                if (!level->visual)
                    continue;
                if (level->visual->before)
                    keep.insert(*level->visual->before);
                if (level->visual->after)
                    keep.insert(*level->visual->after);
            }
        } else {
            // The file was read but does not name its blobs, so the whole review is loaded to
            // reach its visual parts.
            auto review = load_stored_review(*review_path, false);
            if (!review)
                return std::nullopt;
            collect_review_artifacts(*review, keep);
        }
    }
    if (auto text = read_file_text(store / "latest.json")) {
        if (auto latest = parse_json(*text); latest && latest->is_string())
            keep.insert(latest->get<std::string>());
    }
    return keep;
}

struct StoreEntry {
    std::string name;
    EntryType type;
};

// Collects the entries before the caller removes any, so the folder is not changed while it is
// being read. A read error ends the list early, which only means that fewer entries are handled.
std::vector<StoreEntry> list_entries(Folder& folder) {
    std::vector<StoreEntry> entries;
    for (;;) {
        auto entry = folder.next();
        if (!entry || !*entry)
            break;
        entries.push_back({(*entry)->name, (*entry)->type});
    }
    return entries;
}

void remove_work_folders(const std::filesystem::path& artifact) {
    auto folder = Folder::open(artifact, Links::NoFollow);
    if (!folder)
        return;
    for (const auto& child : list_entries(*folder))
        if (lossy_utf8(child.name).starts_with("build-"))
            (void)remove_tree(artifact / child.name);
}

} // namespace

void clean_visual_artifacts(const Backend& backend, const std::string& project_id) {
    // Code that needs both locks must take them in this order, or two threads could each wait for
    // the other.
    auto build_lock = visual_build_lock().lock();
    auto projects = lock_projects(backend);
    if (!projects)
        return;
    auto store = visual_reviews_dir(backend, project_id);
    if (!store)
        return;
    auto keep = kept_artifacts(backend, project_id, *store);
    if (!keep)
        return;
    auto folder = Folder::open(*store);
    if (!folder)
        return;
    for (const auto& entry : list_entries(*folder)) {
        // The ids are compared with the lossy text, but the path keeps the raw name, so a removal
        // reaches the folder actually listed.
        auto name = lossy_utf8(entry.name);
        auto path = *store / entry.name;
        // If use can't be determined, the whole cleaning ends; folders removed before this one
        // stay removed.
        auto in_use = path_in_use(path);
        if (!in_use)
            return;
        // A link is left as it is, whatever it points to.
        if (entry.type != EntryType::Folder)
            continue;
        if (!keep->contains(name) && !*in_use) {
            (void)remove_tree(path);
            continue;
        }
        remove_work_folders(path);
    }
}

void visual_report_task(const Backend& backend, const std::string& project_id, bool run_report,
                        OperationGuard guard) {
    // Lives until the cleaning below has returned, not just the report.
    OperationGuard held = std::move(guard);
    if (run_report) {
        (void)run_visual_operation(backend, project_id, "visual_report", Json::object());
        (void)emit_project_review(backend, Json{{"projectId", project_id}});
    }
    clean_visual_artifacts(backend, project_id);
}

} // namespace quillora
