#include "core/history/head_entries.hpp"

#include "core/history/recording.hpp"

namespace quillora {

namespace {

// HEAD's files in the project as collect_tree_ids gives them (submodules left out, a link
// refused), from the index `index` holds HEAD's tree in, below `prefix`.
Result<TreeEntryIds> tree_ids_of_index(git_index* index, const std::string& prefix) {
    TreeEntryIds ids;
    for (std::size_t i = 0, count = git_index_entrycount(index); i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        if (entry->mode == GIT_FILEMODE_COMMIT)
            continue;
        auto relative = strip_document_prefix(prefix, entry->path);
        if (!relative || in_excluded_folder(*relative))
            continue;
        if (entry->mode == GIT_FILEMODE_LINK)
            return failure("History does not modify tracked symbolic links");
        // In path order: each is placed at the end.
        ids.emplace_hint(ids.end(), std::move(*relative), TreeEntryId{entry->id, entry->mode});
    }
    return ids;
}

} // namespace

Result<TreeEntryIds> head_entries(git_repository* repo, const RepositoryPlace& place,
                                  const std::filesystem::path& project, ObservedFiles* observed) {
    if (observed && !observed->operation_id.empty()) {
        auto head = head_commit(repo);
        auto prefix = TRY(document_prefix(repo, project));
        auto path = operation_index_path(place, repo, observed->operation_id);
        auto index = path ? open_index_of_commit(path->native(), head.get())
                          : Result<IndexHandle>(std::unexpected(path.error()));
        if (index) {
            auto ids = TRY(tree_ids_of_index(index->get(), prefix));
            observed->head_index = std::move(*index);
            observed->head_index_path = path->native();
            observed->head_commit =
                head ? std::optional<git_oid>(*git_commit_id(head.get())) : std::nullopt;
            return ids;
        }
    }
    auto tree = head_tree(repo);
    return collect_tree_ids(repo, project, tree.get());
}

} // namespace quillora
