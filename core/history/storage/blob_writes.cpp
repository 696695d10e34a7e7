#include "core/history/storage/blob_writes.hpp"

#include "core/history/storage/object_staging.hpp"

#include "core/history/storage/git_support.hpp"
#include "platform/runtime/run_spread.hpp"

namespace quillora {

namespace {

std::function<Status(std::size_t)>& blob_write_hook() {
    static std::function<Status(std::size_t)> hook;
    return hook;
}

using OdbStreamHandle = GitHandle<git_odb_stream, git_odb_stream_free>;

// One blob through a write stream of its own, as git_blob_create_from_buffer writes it; the
// library's text is taken on this thread, where libgit2 keeps it.
Status write_blob(git_odb* odb, const Bytes& content, git_oid& id) {
    auto stream = TRY(git_make<OdbStreamHandle>([&](git_odb_stream** out) {
        return git_odb_open_wstream(out, odb, content.size(), GIT_OBJECT_BLOB);
    }));
    auto data = reinterpret_cast<const char*>(content.data());
    if (int code = git_odb_stream_write(stream.get(), data, content.size()); code < 0)
        return failure(git_error_text(code));
    if (int code = git_odb_stream_finalize_write(&id, stream.get()); code < 0)
        return failure(git_error_text(code));
    return {};
}

} // namespace

void set_blob_write_hook(std::function<Status(std::size_t)> hook) {
    blob_write_hook() = std::move(hook);
}

Result<std::vector<git_oid>>
write_blobs(git_repository* repo, const std::vector<const Bytes*>& contents, HistoryStop stop) {
    auto odb =
        TRY(git_make<OdbHandle>([&](git_odb** out) { return git_repository_odb(out, repo); }));
    std::vector<git_oid> ids(contents.size());
    // A library built without threads guards nothing: everything is then written here in turn.
    static const bool shared_odb = (git_libgit2_features() & GIT_FEATURE_THREADS) != 0;
    // Every thread writes where the step's own thread would (object_staging.hpp).
    auto stagings = current_object_stagings();
    TRY(run_spread(
        contents.size(),
        [&](std::size_t i) { return shared_odb ? contents[i]->size() : std::size_t{0}; },
        [&](std::size_t i) -> Status {
            AdoptedObjectStagings adopted(stagings);
            TRY(check_not_stopped(stop));
            if (auto& hook = blob_write_hook())
                TRY(hook(i));
            return write_blob(odb.get(), *contents[i], ids[i]);
        }));
    return ids;
}

} // namespace quillora
