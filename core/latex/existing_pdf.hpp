#pragma once

#include "core/backend/shutdown_check.hpp"
#include "core/latex/latex_service.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/folder.hpp"
#include "platform/json/byte_array.hpp"
#include "platform/json/json_pieces.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace quillora {

// Where a PDF read for an answer counts its memory: with it, the PDF's size is reserved in the
// process's memory account before it is read (waiting for room, "Backend is shutting down" once
// `stop` is raised), and the charge left in `charge` for the answer to keep until it is written.
struct AnswerMemory {
    ShutdownCheck stop;
    KeptWhileWritten charge;
};

struct FoundPdf {
    std::filesystem::path path;
    Bytes bytes;
};

// The most recent usable PDF of `main_file` (project-relative): <root>/.orvel/build/<stem>.pdf or
// the main document's path with the extension "pdf", the newer by last-write time first (the
// build folder's at equal times), skipping files that do not begin with "%PDF-". The candidates
// are reached through `project`, the command's opening of the project folder whose path is
// `root` (the path names what is found; nothing is opened by it), one folder at a time, never
// through a link. Nothing when neither qualifies. Fails with the path rules' message by the text
// ("Expected a project-relative path", ...), "Symlink operations are not supported" for a link
// on the way of `main_file` or of a candidate (seen through `project` before the candidates are
// opened; one put there afterwards is passed over), "Invalid TeX filename", or the system's text
// for a candidate that exists but cannot be examined or read. Takes no lock; blocking.
[[nodiscard]] Result<std::optional<FoundPdf>> built_pdf_path(const Folder& project,
                                                             const std::filesystem::path& root,
                                                             const std::string& main_file,
                                                             AnswerMemory* memory = nullptr);

// The PDF at `path` (a link followed) read straight into bytes: what `memory` asks for reserved
// first. With `memory`, a PDF larger than what the whole lets one read hold is refused before
// a byte is read, "<path> (<size> bytes): larger than the <n> bytes the program may hold".
// Fails with the system's text. Blocking.
[[nodiscard]] Result<Bytes> read_pdf_file(const std::filesystem::path& path,
                                          AnswerMemory* memory = nullptr);

// The PDF of the open `file`, named `name` in messages, read as read_pdf_file reads it with
// `memory`: refused by name past the whole, else its size reserved before it is read and the
// charge left in `memory.charge` for the answer to keep. Blocking; holds no lock.
[[nodiscard]] Result<Bytes> read_counted_pdf(File& file, std::string_view name,
                                             AnswerMemory& memory);

// Installs a hook that built_pdf_path and built_pdf_revision call once the path rules are
// checked, before the candidates are looked at through the project's opening (tests only; null
// removes it).
void set_pdf_candidates_hook(std::function<void()> hook);

// The PDF that built_pdf_path would choose, with the SHA-1 (lower-case hex) of its bytes. A
// version already hashed (same path, size, last-write time and file identity) is not read again.
struct PdfRevision {
    std::filesystem::path path;
    std::string revision;
};
[[nodiscard]] Result<std::optional<PdfRevision>>
built_pdf_revision(const Folder& project, const std::filesystem::path& root,
                   const std::string& main_file);

// The body of "load_existing_pdf": built_pdf_path on the blocking pool; a PDF found is recorded
// in `latex`'s last builds under `root` (its folder and stem), so a later PDF-to-source lookup
// works without a compile; its SyncTeX file is preloaded through `project`. Nothing found gives
// nothing and records nothing. Blocking.
[[nodiscard]] Result<std::optional<Bytes>>
read_existing_pdf(LatexService& latex, const Folder& project, const std::string& root,
                  const std::string& main_file, AnswerMemory* memory = nullptr);

} // namespace quillora
