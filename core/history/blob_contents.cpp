#include "core/history/blob_contents.hpp"

#include "core/backend/counted_read.hpp"
#include "core/history/storage/git_support.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/guarded_opens.hpp"
#include "platform/hash.hpp"

#include <zlib.h>

#include <charconv>
#include <filesystem>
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

// A failure to find or open the blob of `shown`, named: "<shown>: <its text>".
template <class T> Result<T> naming_blob(const std::string& shown, Result<T> result) {
    if (!result)
        return failure(shown + ": " + result.error());
    return result;
}

// The loose object file of `id` in the repository's own object folder, opened to be read a piece
// at a time (its size is no bound then); nothing when it is not there (packed, or in another
// object folder).
Result<std::optional<File>> open_loose_object(git_repository* repo, const git_oid& id) {
    const char* common = git_repository_commondir(repo);
    if (!common)
        return std::nullopt;
    char hex[GIT_OID_HEXSZ + 1];
    git_oid_tostr(hex, sizeof hex, &id);
    auto folder = std::filesystem::path(common) / "objects" / std::string(hex, 2);
    // A fan-out folder that is a link or a file is left to libgit2's reading, which refuses it.
    auto fan_out = TRY(file_info_if_present(folder, Links::NoFollow));
    if (!fan_out || fan_out->type != EntryType::Folder)
        return std::nullopt;
    auto path = folder / (hex + 2);
    if (!TRY(file_info_if_present(path, Links::NoFollow)))
        return std::nullopt;
    LoosePieceReads pieces;
    return std::optional<File>(TRY(open_regular_file(path, Links::NoFollow)));
}

// A loose object's content as it is inflated: its header ("blob <size>", a zero byte) taken
// first, then the content handed to the sink, hashed as it goes.
class LooseBlob {
  public:
    LooseBlob(const std::string& shown, const ByteSink& sink) : m_shown(shown), m_sink(sink) {}

    Status take(const std::uint8_t* data, std::size_t count) {
        while (count > 0 && !m_size) {
            if (*data == 0) {
                TRY(read_header());
                m_hash.update(m_header.data(), m_header.size() + 1);
            } else if (m_header.size() < 32) {
                m_header.push_back(static_cast<char>(*data));
            } else {
                return failure(damaged(m_shown));
            }
            ++data;
            --count;
        }
        if (count == 0)
            return {};
        m_done += count;
        if (m_done > *m_size)
            return failure(damaged(m_shown));
        m_hash.update(data, count);
        return m_sink(std::string_view(reinterpret_cast<const char*>(data), count));
    }

    // Whether what came is the whole blob `id`.
    Status finish(const git_oid& id) {
        char hex[GIT_OID_HEXSZ + 1];
        git_oid_tostr(hex, sizeof hex, &id);
        if (!m_size || m_done != *m_size || m_hash.finish_hex() != hex)
            return failure(damaged(m_shown));
        return {};
    }

  private:
    Status read_header() {
        std::string_view header(m_header);
        if (!header.starts_with("blob "))
            return failure(damaged(m_shown));
        std::uint64_t size = 0;
        auto digits = header.substr(5);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
        if (error != std::errc() || end != digits.data() + digits.size())
            return failure(damaged(m_shown));
        m_size = size;
        return {};
    }

    const std::string& m_shown;
    const ByteSink& m_sink;
    std::string m_header;
    std::optional<std::uint64_t> m_size;
    std::uint64_t m_done = 0;
    Sha1Stream m_hash;
};

// Inflates the loose object `file` of the blob `id` a piece at a time into `sink`.
Status stream_loose_blob(File& file, const git_oid& id, const std::string& shown,
                         const ByteSink& sink) {
    z_stream inflater{};
    if (inflateInit(&inflater) != Z_OK)
        return failure(shown + ": the stored object cannot be read");
    std::unique_ptr<z_stream, int (*)(z_stream*)> ended(&inflater, inflateEnd);
    std::vector<std::uint8_t> in(k_blob_piece);
    std::vector<std::uint8_t> out(k_blob_piece);
    LooseBlob blob(shown, sink);
    int code = Z_OK;
    while (code != Z_STREAM_END) {
        auto count = TRY(file.read_some(in));
        if (count == 0)
            return failure(damaged(shown));
        inflater.next_in = in.data();
        inflater.avail_in = static_cast<uInt>(count);
        do {
            inflater.next_out = out.data();
            inflater.avail_out = static_cast<uInt>(out.size());
            code = inflate(&inflater, Z_NO_FLUSH);
            if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR)
                return failure(damaged(shown));
            TRY(blob.take(out.data(), out.size() - inflater.avail_out));
        } while (inflater.avail_out == 0 && code != Z_STREAM_END);
    }
    return blob.finish(id);
}

} // namespace

Status check_blob_readable(git_repository* repo, const git_oid& id, const std::string& shown) {
    if (TRY(naming_blob(shown, open_loose_object(repo, id))))
        return {};
    auto opened = TRY(naming_blob(shown, open_blob(repo, id)));
    if (opened.stream)
        return {};
    return refuse_past_whole(opened.size, shown);
}

Status stream_blob(git_repository* repo, const git_oid& id, const std::string& shown,
                   const ByteSink& sink) {
    if (auto loose = TRY(naming_blob(shown, open_loose_object(repo, id))))
        return stream_loose_blob(*loose, id, shown, sink);
    auto opened = TRY(naming_blob(shown, open_blob(repo, id)));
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
    // A stream (a loose object of another object folder) is checked against its id as it goes:
    // the writer's temporary holds what came before a mismatch, and is dropped on the failure.
    Sha1Stream hash;
    const std::string header = "blob " + std::to_string(opened.size);
    hash.update(header.data(), header.size() + 1); // with its closing zero byte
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
        hash.update(piece.data(), static_cast<std::size_t>(count));
        TRY(sink(std::string_view(piece.data(), static_cast<std::size_t>(count))));
    }
    char hex[GIT_OID_HEXSZ + 1];
    git_oid_tostr(hex, sizeof hex, &id);
    if (done != opened.size || hash.finish_hex() != hex)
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
