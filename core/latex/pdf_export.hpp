#pragma once

#include "platform/result.hpp"
#include "platform/runtime/watch.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// The reply of an optimised export: the smaller of the input and Ghostscript's output.
struct PdfExport {
    std::string pdf_base64;
    std::size_t original_bytes = 0;
    std::size_t export_bytes = 0;
    bool reduced = false; // Ghostscript's output is strictly shorter than the input

    // {"pdfBase64", "originalBytes", "exportBytes", "reduced"} written straight to JSON text.
    std::string to_json_text() const;
};

struct PdfExportOptions {
    // Ghostscript's run; past it the export fails with "PDF optimization timed out (60 seconds)"
    // whatever the value.
    std::chrono::steady_clock::duration time_limit = std::chrono::seconds(60);
    // Tried in order: a bare name on PATH, a path as it stands.
    std::vector<std::string> ghostscript_candidates = {
        "gs", "gswin64c", "gswin32c", "/opt/homebrew/bin/gs", "/usr/local/bin/gs", "/usr/bin/gs"};
};

// The first Ghostscript candidate found, or "Ghostscript is not installed. Install Ghostscript
// (gs) or choose Original PDF.". Looks afresh on every call.
[[nodiscard]] Result<std::filesystem::path> find_ghostscript(
    const std::vector<std::string>& candidates);

// The body of "optimize_pdf": decodes the strict Base64 PDF (at most 140,000,000 characters and
// 100,000,000 bytes), rewrites it with Ghostscript's pdfwrite at its "ebook" settings in a fresh
// "pdf-export-<uuid>" folder under `temp_folder`, and returns the smaller PDF. The folder is
// removed on every way out. Ghostscript runs with a deadline and ends (with its process group)
// when `shutdown` is set ("Backend is shutting down"). Failures are the fixed texts of the export
// ("Invalid PDF data", the too-large and not-installed advice, ...), the system's text for the
// work folder, and the runner's texts with "PDF optimization" for "Preview compilation".
// Takes no lock and no compile permit. Blocking; any thread.
[[nodiscard]] Result<PdfExport> optimize_pdf(const std::filesystem::path& temp_folder,
                                             WatchReceiver<bool> shutdown,
                                             std::string_view pdf_base64,
                                             const PdfExportOptions& options = {});

} // namespace quillora
