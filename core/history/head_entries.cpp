/*
 * Collects HEAD's document files from a git tree and, separately, reads HEAD's tree into an index
 * while other work goes on. The walk appends each path to one shared character block and remembers
 * offsets; views are made only once the walk has ended. The index read begins with start, which
 * leaves either a task or a finished result, and finish passes a good index on to the observed
 * files. A failed read leaves those files untouched.
 */
#include "core/history/head_entries.hpp"

#include "core/history/recording.hpp"

#include <algorithm>
#include <cstring>

namespace quillora {

namespace {

// The walk of a tree into HeadFiles: the paths' offsets are kept until the block stops growing.
struct HeadWalk {
    std::string_view prefix; // with its slash, or empty
    std::vector<char>& paths;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::vector<HeadFile>& files;
    std::string path; // the entry's repository path, reused
    std::vector<std::string>& gitlinks;
};

int walk_head_entry(const char* root, const git_tree_entry* entry, void* payload) {
    auto& walk = *static_cast<HeadWalk*>(payload);
    auto type = git_tree_entry_type(entry);
    // A subtree gets 0 here as well, which in a pre-order walk means go on into it, so its entries
    // arrive later with their folder in root.
    if (type != GIT_OBJECT_BLOB && type != GIT_OBJECT_COMMIT)
        return 0;
    walk.path.assign(root ? root : "");
    walk.path += git_tree_entry_name(entry);
    std::string_view relative = walk.path;
    if (!walk.prefix.empty()) {
        // With the prefix "app/", "app/doc.md" becomes "doc.md", while "apple/doc.md" is passed
        // over because the prefix carries its slash.
        if (relative.size() <= walk.prefix.size() || !relative.starts_with(walk.prefix))
            return 0;
        relative.remove_prefix(walk.prefix.size());
    }
    if (in_excluded_folder(relative) || !can_hold_document_path(relative))
        return 0;
    if (type == GIT_OBJECT_COMMIT) {
        walk.gitlinks.emplace_back(relative);
        return 0;
    }
    // The block may move when it grows, so only the offset is kept: after "a.md", the path
    // "b/c.md" is noted as (4, 6).
    std::size_t at = walk.paths.size();
    walk.paths.insert(walk.paths.end(), relative.begin(), relative.end());
    walk.spans.emplace_back(at, relative.size());
    walk.files.push_back(HeadFile{
        {}, *git_tree_entry_id(entry), static_cast<std::uint32_t>(git_tree_entry_filemode(entry))});
    return 0;
}

} // namespace

Result<HeadFiles> head_files_of(const std::string& prefix, git_tree* tree) {
    HeadFiles head;
    if (!tree)
        return head;
    std::string below = prefix.empty() ? std::string() : prefix + "/";
    HeadWalk walk{below, head.m_paths, {}, head.m_files, {}, head.m_gitlinks};
    int code = git_tree_walk(tree, GIT_TREEWALK_PRE, walk_head_entry, &walk);
    std::sort(head.m_gitlinks.begin(), head.m_gitlinks.end());
    if (code < 0 && code != GIT_EUSER)
        return failure(git_error_text(code));
    // Spans and files pair by index, so the views must be set before sorting reorders the files.
    for (std::size_t i = 0; i < head.m_files.size(); ++i)
        head.m_files[i].path =
            std::string_view(head.m_paths.data() + walk.spans[i].first, walk.spans[i].second);
    // A tree's walk gives its paths nearly in order (a folder sorts as its name and a slash);
    // two paths are never one, but the order is made sure of.
    auto before = [](const HeadFile& a, const HeadFile& b) { return a.path < b.path; };
    // Equal neighbours count as out of order too, so a duplicate also leads to the sort and to the
    // removal that keeps the first one walked.
    auto out_of_order = [](const HeadFile& a, const HeadFile& b) { return !(a.path < b.path); };
    if (std::adjacent_find(head.m_files.begin(), head.m_files.end(), out_of_order) !=
        head.m_files.end()) {
        std::stable_sort(head.m_files.begin(), head.m_files.end(), before);
        auto same = [](const HeadFile& a, const HeadFile& b) { return a.path == b.path; };
        head.m_files.erase(std::unique(head.m_files.begin(), head.m_files.end(), same),
                           head.m_files.end());
    }
    // Moving a vector hands over its heap block, so the views stay valid in the returned value.
    return head;
}

HeadIndexRead::~HeadIndexRead() {
    if (m_task)
        (void)m_task->join();
}

void HeadIndexRead::start(const std::filesystem::path& project, const RepositoryPlace& place,
                          std::string path, std::optional<git_oid> head) {
    m_path = std::move(path);
    m_head = head;
    // Everything is captured by value, since the task may outlive the arguments of start.
    auto read = [project, place, path = m_path, head]() -> Result<IndexHandle> {
        auto repo = TRY(open_history_repo(project));
        TRY(check_repository_place(place, repo.get()));
        TRY(hold_repository_objects(place, repo.get()));
        CommitHandle commit;
        if (head)
            commit = TRY(git_make<CommitHandle>(
                [&](git_commit** out) { return git_commit_lookup(out, repo.get(), &*head); }));
        return open_index_of_commit(path, commit.get());
    };
    if (runtime_available())
        m_task = try_spawn(read);
    // No thread for it: read here.
    if (!m_task)
        m_done.emplace(read());
}

void HeadIndexRead::finish(ObservedFiles& observed) {
    std::optional<Result<IndexHandle>> read = std::move(m_done);
    if (auto joined = join_value(m_task))
        read = std::move(*joined);
    if (!read || !*read)
        return;
    observed.head_index = std::move(**read);
    observed.head_index_path = m_path;
    observed.head_commit = m_head;
}

} // namespace quillora
