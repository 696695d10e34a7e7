#pragma once

#include "core/backend/backend.hpp"
#include "core/latex/pdf_export.hpp"
#include "platform/fs/tree_writer.hpp"
#include "platform/json/byte_array.hpp"
#include "platform/json/json_pieces.hpp"
#include "platform/json/json_store.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// The LaTeX build as the rest of the core reaches it. Every function blocks: call it from a
// task of the blocking pool (the project service's spawned work), never from the UI thread,
// except backend_detect_texlive. None opens an operation; callers hold theirs.

// Facade method of `detect_texlive`: the TeX detection record {available, engines, version}.
// Opens no operation, so it answers also while and after the backend shuts down. A version probe
// that is running when the shutdown starts is cut short (the record then has no version); one
// started after it runs as before. Never fails.
OrderedJson backend_detect_texlive(const Backend& backend);

// "compile_latex": `project` is the command's opening of the project, `root` the project root
// text of the registry record, `main_file` the
// `mainFile` argument as sent, already checked with resolve_project_path against that root.
// Returns the PDF's bytes (send them with append_json_byte_array) or the failure text. Its tools
// end at the backend's shutdown ("Backend is shutting down") and after 10 minutes
// ("Compilation timed out (10 minutes)").
//
// The PDF of an answer: its bytes, and the charge of their memory in the process's memory account,
// to be kept until the answer is written.
struct PdfAnswer {
    Bytes bytes;
    KeptWhileWritten charge;
};
[[nodiscard]] Result<PdfAnswer> compile_latex(const Backend& backend, TreeWriter& project,
                                              const std::string& root,
                                              const std::string& main_file);

// "load_existing_pdf": the last usable PDF of `main_file` (arguments as for compile_latex, the
// project's folder opened once as `project`), or nothing (reply null). A PDF found becomes the
// project's last build for SyncTeX.
[[nodiscard]] Result<std::optional<PdfAnswer>> load_existing_pdf(const Backend& backend,
                                                                 const Folder& project,
                                                                 const std::string& root,
                                                                 const std::string& main_file);

// "optimize_pdf": the `pdfBase64` text of the arguments (the caller has looked the project up
// and read the text, "Missing PDF data" otherwise). Reply with PdfExport::to_json_text.
[[nodiscard]] Result<PdfExport> export_optimized_pdf(const Backend& backend,
                                                     std::string_view pdf_base64);

// A preview build (visual review, template previews): compiles `main_file` of a filled work
// folder under the shared compile permits (queuing for one), the 60-second deadline and the
// shutdown signal; see run_preview_build.
[[nodiscard]] Result<Bytes> build_preview(const Backend& backend,
                                          const std::filesystem::path& work_dir,
                                          const std::string& main_file, const std::string& source);

} // namespace quillora
