#include "core/history/blob_contents.hpp"

#include "core/backend/counted_read.hpp"
#include "core/history/storage/git_support.hpp"
#include "platform/hash.hpp"

#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace quillora {

namespace {

// The piece of a content held at once.
constexpr std::size_t k_blob_piece = std::size_t{1} << 18;

using OdbReadStream = std::unique_ptr<git_odb_stream, void (*)(git_odb_stream*)>;

// The blob `id` opened as a stream, with its size; nothing where the database gives none.
struct OpenedBlob {
    OdbReadStream stream{nullptr, git_odb_stream_free};
    std::uint64_t size = 0;
};

Result<OpenedBlob> open_blob(git_repository* repo, const git_oid& id) {
    auto odb =
        TRY(git_make<OdbHandle>([&](git_odb** out) { return git_repository_odb(out, repo); }));
    OpenedBlob opened;
    git_odb_stream* stream = nullptr;
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_BLOB;
    if (git_odb_open_rstream(&stream, &size, &type, odb.get(), &id) == 0) {
        opened.stream.reset(stream);
        opened.size = size;
        return opened;
    }
    git_error_clear();
    if (int code = git_odb_read_header(&size, &type, odb.get(), &id); code < 0)
        return failure(git_error_text(code));
    opened.size = size;
    return opened;
}

Status refuse_past_whole(std::uint64_t size, const std::string& shown) {
    return check_counted_size(size, shown + " (" + std::to_string(size) + " bytes)",
                              ReadCost::Text);
}

std::string damaged(const std::string& shown) {
    return shown + ": the stored object is damaged";
}

} // namespace

Status check_blob_readable(git_repository* repo, const git_oid& id, const std::string& shown) {
    auto opened = open_blob(repo, id);
    if (!opened || opened->stream)
        return {};
    return refuse_past_whole(opened->size, shown);
}

Status stream_blob(git_repository* repo, const git_oid& id, const std::string& shown,
                   const ByteSink& sink) {
    auto opened = TRY(open_blob(repo, id));
    if (!opened.stream) {
        // A packed object: read whole, counted while it is held. The restore holds the history
        // lock, which no holder of room waits for, but it is counted at once all the same.
        TRY(refuse_past_whole(opened.size, shown));
        MemoryAccount::Charge room;
        TRY(take_room(room, static_cast<std::size_t>(opened.size), ShutdownCheck{},
                      RoomWait::AtOnce, shown));
        auto blob = TRY(
            git_make<BlobHandle>([&](git_blob** out) { return git_blob_lookup(out, repo, &id); }));
        return sink(std::string_view(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                     static_cast<std::size_t>(git_blob_rawsize(blob.get()))));
    }
    std::vector<char> piece(k_blob_piece);
    std::uint64_t done = 0;
    for (;;) {
        int count = git_odb_stream_read(opened.stream.get(), piece.data(), piece.size());
        if (count < 0)
            return failure(git_error_text(count));
        if (count == 0)
            break;
        done += static_cast<std::uint64_t>(count);
        if (done > opened.size)
            return failure(damaged(shown));
        TRY(sink(std::string_view(piece.data(), static_cast<std::size_t>(count))));
    }
    if (done != opened.size)
        return failure(damaged(shown));
    return {};
}

Result<git_oid> hash_file_as_blob(File& file, std::uint64_t size, const std::string& shown) {
    Sha1Stream hash;
    std::string header = "blob " + std::to_string(size);
    hash.update(header.data(), header.size() + 1); // with its closing zero byte
    std::vector<std::uint8_t> piece(k_blob_piece);
    std::uint64_t done = 0;
    auto changed = [&shown] { return failure(shown + ": changed while it was read"); };
    for (;;) {
        auto count = TRY(file.read_some(piece));
        if (count == 0)
            break;
        done += count;
        if (done > size)
            return changed();
        hash.update(piece.data(), count);
    }
    if (done != size)
        return changed();
    git_oid id{};
    auto hex = hash.finish_hex();
    if (int code = git_oid_fromstr(&id, hex.c_str()); code < 0)
        return failure(git_error_text(code));
    return id;
}

} // namespace quillora
