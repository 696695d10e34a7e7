/*
 * Writes records to temporaries and turns them into the final files with two rounds of flushing.
 * stage_record writes and closes a temporary and hands it to the batch's m_staged; place flushes
 * those, renames them and fills m_named_folders; flush_names empties that set and syncs its
 * folders. Staging comes before place, and place before flush_names, since each works on what the
 * one before left in the batch. A temporary that does not get its name is unlinked by
 * stage_record, place or the destructor.
 */
#include "platform/fs/record_batch.hpp"

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/linux_support.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/runtime/run_spread.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <span>
#include <unistd.h>
#include <utility>

namespace quillora {

namespace fs = std::filesystem;

namespace {

std::function<void(RecordBatchStep, const fs::path&)>& record_batch_hook() {
    static std::function<void(RecordBatchStep, const fs::path&)> hook;
    return hook;
}

void reach(RecordBatchStep step, const fs::path& path) {
    if (auto& hook = record_batch_hook())
        hook(step, path);
}

// Resets the descriptor to -1, so a second call does nothing instead of closing a number the
// process may have reused.
void close_held(int& held) {
    if (held >= 0)
        ::close(held);
    held = -1;
}

} // namespace

// Stands outside the unnamed namespace because RecordBatch's friend declaration names
// quillora::RecordStaging; a struct in there would be another type, without access.
struct RecordStaging {
    static FlushBatch& files(RecordBatch& batch) { return batch.m_files; }
    static void add(RecordBatch& batch, fs::path temporary, const fs::path& target, int held,
                    RecordBatch::Named named) {
        batch.m_staged.push_back({std::move(temporary), target, held, std::move(named)});
    }
};

void set_record_batch_hook(std::function<void(RecordBatchStep, const fs::path&)> hook) {
    record_batch_hook() = std::move(hook);
}

Status stage_record(RecordBatch& batch, const fs::path& target, std::string_view text,
                    RecordBatch::Named named) {
    auto temporary = atomic_temporary_path(target);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return failure(os_error_text(errno));
    // Marked as a write in progress until it is renamed or removed, as write_file_atomic's is.
    int held = hold_atomic_temporary(fd);
    // Takes the error number as an argument, so errno is read before unlinkat and close can
    // overwrite it.
    auto abandon = [&](int error_number) {
        ::unlinkat(AT_FDCWD, temporary.c_str(), 0);
        close_held(held);
        return failure(os_error_text(error_number));
    };
    auto written =
        write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!written) {
        ::close(fd);
        ::unlinkat(AT_FDCWD, temporary.c_str(), 0);
        close_held(held);
        return failure(written.error());
    }
    // close can report a write error that write_all did not see, so its failure drops the record
    // too.
    if (::close(fd) != 0)
        return abandon(errno);
    // Its write-back starts now; the batch's flush waits for it with the others.
    if (auto noted = RecordStaging::files(batch).note_without_folder(temporary); !noted) {
        ::unlinkat(AT_FDCWD, temporary.c_str(), 0);
        close_held(held);
        return noted;
    }
    RecordStaging::add(batch, std::move(temporary), target, held, std::move(named));
    return {};
}

RecordBatch::~RecordBatch() {
    abandon(0);
}

void RecordBatch::abandon(std::size_t from) {
    for (std::size_t at = from; at < m_staged.size(); ++at) {
        ::unlinkat(AT_FDCWD, m_staged[at].temporary.c_str(), 0);
        close_held(m_staged[at].held);
    }
    m_staged.clear();
}

Status RecordBatch::place(const FlushBatch::Flushed& flushed) {
    std::set<fs::path> temporaries;
    for (const auto& staged : m_staged)
        temporaries.insert(staged.temporary);
    // Files that are staged temporaries are dropped here; their records are reported under their
    // own paths once the whole flush has succeeded.
    auto on_disk = m_files.flush([&](const fs::path& path, FlushedEntry entry) {
        if (entry == FlushedEntry::File && temporaries.contains(path))
            return;
        if (entry == FlushedEntry::File)
            reach(RecordBatchStep::FileFlushed, path);
        if (flushed)
            flushed(path, entry);
    });
    if (!on_disk) {
        abandon(0);
        return on_disk;
    }
    for (const auto& staged : m_staged)
        reach(RecordBatchStep::RecordFlushed, staged.target);
    for (std::size_t at = 0; at < m_staged.size(); ++at) {
        auto& staged = m_staged[at];
        if (::renameat(AT_FDCWD, staged.temporary.c_str(), AT_FDCWD, staged.target.c_str()) != 0) {
            int error_number = errno;
            // With four records staged and the third failing, `at` is 2: the first two stay
            // renamed and their folders stay in m_named_folders, while the last two temporaries
            // are unlinked.
            abandon(at);
            return failure(os_error_text(error_number));
        }
        // Released only after the rename: remove_abandoned_temporary leaves a held temporary
        // alone, so closing earlier would let a cleanup remove it first.
        close_held(staged.held);
        // A set, so three records in one folder cost one fsync in flush_names.
        m_named_folders.insert(staged.target.parent_path());
        reach(RecordBatchStep::RecordNamed, staged.target);
        if (staged.named)
            staged.named();
    }
    m_staged.clear();
    return {};
}

Status RecordBatch::flush_names() {
    std::vector<fs::path> folders(m_named_folders.begin(), m_named_folders.end());
    m_named_folders.clear();
    // Each folder on a thread of its own: one file system commits their flushes together.
    TRY(run_spread(
        folders.size(), [](std::size_t) -> std::uint64_t { return 1; },
        [&](std::size_t at) -> Status {
            int fd = ::open(folders[at].c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                return failure(folders[at].string() + ": " + os_error_text(errno));
            int result = ::fsync(fd);
            int error_number = errno;
            ::close(fd);
            if (result != 0)
                return failure(folders[at].string() + ": " + os_error_text(error_number));
            return {};
        },
        2));
    // Reported after run_spread has returned without failure, so the hook runs on the calling
    // thread and not on the flushing ones.
    for (const auto& folder : folders)
        reach(RecordBatchStep::NamesFlushed, folder);
    return {};
}

Status RecordBatch::commit(const FlushBatch::Flushed& flushed) {
    TRY(place(flushed));
    return flush_names();
}

} // namespace quillora
