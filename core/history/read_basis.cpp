#include "core/history/read_basis.hpp"

#include "core/history/recording.hpp"

namespace quillora {

namespace {

// The path through which libgit2 reads the open file `file` itself, whatever its name names now.
std::string handle_path_of(const File& file) {
    return "/proc/self/fd/" + std::to_string(file.native_handle());
}

std::function<void()>& listing_hook() {
    static std::function<void()> hook;
    return hook;
}

std::function<void(std::size_t)>& wait_hook() {
    static std::function<void(std::size_t)> hook;
    return hook;
}

Result<TrackedFiles> list_tracked(const std::string& prefix, git_tree* tree) {
    if (auto& hook = listing_hook())
        hook();
    return TrackedFiles(TRY(head_files_of(prefix, tree)));
}

} // namespace

ReadBasis::~ReadBasis() {
    if (m_tracked_read)
        (void)m_tracked_read->join();
    if (m_cache_read)
        (void)m_cache_read->join();
}

Status ReadBasis::start(git_repository* repo, const RepositoryPlace& place,
                        const std::filesystem::path& project, const std::string& prefix,
                        ObservedFiles* observed) {
    m_prefix = prefix;
    // HEAD's objects are read through the git folder the step holds: a git folder swapped while
    // the project is walked changes nothing the read is judged by.
    TRY(hold_repository_objects(place, repo));
    std::optional<git_oid> head_id;
    if (auto head = head_commit(repo)) {
        head_id = *git_commit_id(head.get());
        git_tree* tree = nullptr;
        if (git_commit_tree(&tree, head.get()) == 0)
            m_tree.reset(tree);
    }
    // The index file is opened here: git may replace it while the project is walked, and the
    // read then judges by the one that was the index when it began, as a read made at once does.
    if (auto path = repository_index_path(repo)) {
        if (auto opened = open_regular_file(*path))
            m_index_file.emplace(std::move(*opened));
    }
    if (observed && !observed->operation_id.empty()) {
        if (auto path = operation_index_path(place, repo, observed->operation_id))
            m_index_read.start(project, place, path->native(), head_id);
    }
    bool threads = runtime_available();
    if (m_index_file && threads)
        m_cache_read =
            try_spawn([path = handle_path_of(*m_index_file)] { return StatCache::read_at(path); });
    // Last: from here the listing has the repository to itself.
    if (threads)
        m_tracked_read =
            try_spawn([prefix, tree = m_tree.get()] { return list_tracked(prefix, tree); });
    return {};
}

bool ReadBasis::ready() const {
    return (!m_tracked_read || m_tracked_read->is_finished()) &&
           (!m_cache_read || m_cache_read->is_finished());
}

Result<ReadBasis::Basis> ReadBasis::take(std::size_t held) {
    if (!ready()) {
        if (auto& hook = wait_hook())
            hook(held);
    }
    // A part that found no thread to run on (or failed there) is made here.
    auto tracked = join_value(m_tracked_read);
    if (!tracked)
        tracked.emplace(list_tracked(m_prefix, m_tree.get()));
    auto cache = join_value(m_cache_read);
    if (!cache)
        cache.emplace(m_index_file ? StatCache::read_at(handle_path_of(*m_index_file))
                                   : StatCache());
    m_index_file.reset();
    if (!*tracked)
        return std::unexpected(std::move(tracked->error()));
    Basis basis{std::move(**tracked), std::move(*cache)};
    basis.tracked.pair_index_entries(basis.cache.index(), m_prefix);
    return basis;
}

void set_head_listing_hook(std::function<void()> hook) {
    listing_hook() = std::move(hook);
}

void set_basis_wait_hook(std::function<void(std::size_t held)> hook) {
    wait_hook() = std::move(hook);
}

} // namespace quillora
