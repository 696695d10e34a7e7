#pragma once

#include "core/latex/latex_service.hpp"
#include "platform/json/byte_array.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace quillora {

struct FoundPdf {
    std::filesystem::path path;
    Bytes bytes;
};

// The most recent usable PDF of `main_file` (project-relative): <root>/.orvel/build/<stem>.pdf or
// the main document's path with the extension "pdf", the newer by last-write time first (the
// build folder's at equal times), skipping files that do not begin with "%PDF-". Nothing when
// neither qualifies. Fails with the path rules' message, "Invalid TeX filename", or the system's
// text for a candidate that exists but cannot be examined or read. Takes no lock; blocking.
[[nodiscard]] Result<std::optional<FoundPdf>> built_pdf_path(const std::filesystem::path& root,
                                                             const std::string& main_file);

// The PDF that built_pdf_path would find, with its revision (the SHA-1 of its bytes, in
// lower-case hexadecimal). The revision of each file is remembered while its size, modification
// time and identity stay the same, so a repeated call reads and hashes nothing.
struct PdfRevision {
    std::filesystem::path path;
    std::string sha1;
};
[[nodiscard]] Result<std::optional<PdfRevision>>
built_pdf_revision(const std::filesystem::path& root, const std::string& main_file);

// The body of "load_existing_pdf": built_pdf_path on the blocking pool; a PDF found is recorded
// in `latex`'s last builds under `root` (its folder and stem), so a later PDF-to-source lookup
// works without a compile. Nothing found gives nothing and records nothing. Blocking.
[[nodiscard]] Result<std::optional<Bytes>>
read_existing_pdf(LatexService& latex, const std::string& root, const std::string& main_file);

} // namespace quillora
