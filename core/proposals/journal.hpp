#pragma once

#include "core/backend/counted_read.hpp"
#include "core/history/content_file.hpp"
#include "core/proposals/proposal_record.hpp"
#include "core/review/review.hpp"
#include "platform/fs/tree_writer.hpp"
#include "platform/json/json_cursor.hpp"
#include "platform/json/pretty_writer.hpp"
#include "platform/json/record_fields.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// The record of a proposal application in progress ("application.json"): the proposal as the
// application began, the project's files before and after it, and the Git target it expects.
// What undoing the application needs beyond the contents comes last: the permission bits of each
// changed file that existed before (`modes`), and the folders the application creates
// (`created_folders`, parents before their children), both by project-relative path. Journals
// written by earlier versions have neither: they read as empty.
struct Journal {
    Proposal proposal;
    FileMap before;
    FileMap after;
    std::optional<std::string> target;
    std::map<std::string, std::uint32_t> modes;
    std::vector<std::string> created_folders;
    // The contents too large to hold whole, by side: their entries in `before` and `after` are
    // stand-ins (content_stand_in), the bytes kept in the files named here. Never stored as such:
    // the journal's file names them among its contents, as it names the others.
    ContentFiles kept_before;
    ContentFiles kept_after;
};

// The inline stored form: the four keys of the record in order, then "modes" and
// "createdFolders". Only the paths the application changes are written under "before" and "after"
// (every reader needs only those), each as its list of bytes; the maps in memory may be full.
// Journals of earlier versions have this form, and read_journal_file still reads it.
[[nodiscard]] Result<std::string> serialize_journal(const Journal& journal);

// The folder beside the journal file `journal_file` that holds the contents its file names
// ("<stem>.contents"): each content once, as a file named by the SHA-1 of its bytes.
[[nodiscard]] std::filesystem::path
journal_contents_folder(const std::filesystem::path& journal_file);

// Writes the journal to the file `target`: the contents of the paths it changes first, each as a
// file of journal_contents_folder(target) (one left there by an earlier write is kept only when
// its bytes are found to be the content's, else written again), all flushed; then the record,
// atomically (a temporary beside it, flushed once, renamed over it), with "before" and "after"
// empty and each content named by its id under "beforeContents" and "afterContents". No text of
// the record holds a content, so it stays small whatever the files are. Contents that
// read_journal_file could never hold at once (check_counted_size) are refused before anything is
// written, naming their size and the bound. A failure leaves `target` as it was and returns that
// text, the system's or the serialiser's.
// A content kept on disk (`kept_before`, `kept_after`) is copied into that folder a piece at a
// time, never held; its size is not among those refused. Every kept content must name its file
// (copy_kept_project_contents).
[[nodiscard]] Status write_journal_file(const std::filesystem::path& target,
                                        const Journal& journal);

// Copies each content of `journal.kept_before` that is still the project's own file (an empty
// `file`) into the contents folder of the journal file `target`, a piece at a time, through
// `project` (the project folder `root` as the command opened it, read as a scan reads it), and
// names the copy in its `file`; all are flushed. A file gone, or no longer holding the content it
// was found with, fails with "Main document changed during acceptance; retry". `stop` is heard
// between pieces (k_shutting_down). Fails with the system's text.
[[nodiscard]] Status copy_kept_project_contents(const std::filesystem::path& target,
                                                Journal& journal, TreeWriter& project,
                                                const std::filesystem::path& root,
                                                const ShutdownCheck& stop);

// Reads a stored journal of the inline form: one JSON object, nothing after it; unknown keys
// skipped; a known key twice, a missing required key or a value of another kind fails with a
// message and the place. A journal that names its contents in a folder beside it fails too
// (only read_journal_file reads those).
[[nodiscard]] Result<Journal> deserialize_journal(std::string_view text);

// A journal read from its file and the room its contents hold in the process's memory account,
// given back when this goes (or the charge is let go).
struct CountedJournal {
    Journal journal;
    MemoryAccount::Charge charge;
};

// Reads the journal file `path` in either form through the memory account: its text as
// read_counted_file reads it (refused past k_content_record_bytes, or past what the whole lets
// it hold), then each content it names from its folder beside it, room for all of them added at
// once to the record's own (waiting for it as `wait` says, k_shutting_down once `stop` is raised)
// before the first is read, each byte counted once. A content that is missing, or whose bytes are
// not its id's, fails naming the path. A content past k_whole_read_bytes is not read: it stays in
// its file, named in `kept_before` or `kept_after`, and its entry stands in for it.
[[nodiscard]] Result<CountedJournal> read_journal_file(const std::filesystem::path& path,
                                                       const ShutdownCheck& stop, RoomWait wait);

// Removes the journal file `path` (a link there as a link), then its contents folder as
// remove_journal_contents_left does. A journal already gone is no failure; a failure to remove
// the file returns the system's text, while contents left behind (never read without their
// record) are removed by the next removal or start-up.
[[nodiscard]] Status remove_journal_file(const std::filesystem::path& path);

// Removes the contents folder beside the journal file `path` when no journal file is there (what
// a removal or a write of the journal cut short left, which nothing reads), once the journal's
// absence is on disk (its folder flushed): a power cut never brings back a journal without its
// contents. Call it holding the projects lock, under which every journal is written, or on a
// proposal in a final state. Failures are left for the next call.
void remove_journal_contents_left(const std::filesystem::path& path);

} // namespace quillora
