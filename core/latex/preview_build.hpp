#pragma once

#include "core/latex/compiler_process.hpp"
#include "core/latex/latex_service.hpp"
#include "core/latex/tex_tools.hpp"
#include "platform/json/byte_array.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <filesystem>
#include <string>

namespace quillora {

struct PreviewOptions {
    // One deadline for every tool run of the build, counted once the permit is held; a run past
    // it fails with "Preview compilation timed out (60 seconds)" whatever the value.
    std::chrono::steady_clock::duration time_limit = std::chrono::seconds(60);
    TexSearch search = TexSearch::from_environment();
};

// Compiles `main_file` (relative to `work_dir`, "/" separators) of a work folder the caller has
// filled, and returns the bytes of <stem>.pdf read from the top of `work_dir`. `source` is the
// main document's text, read only to choose the engine. Waits for one of the compile permits
// that "compile_latex" shares (unlike it, it queues), racing the wait against `shutdown`.
// Failures: "Backend is shutting down", "Invalid main document", the system's text for a stale
// PDF that cannot be deleted, the passes' texts (with "Cannot start" for a failed start and the
// preview time-out text), "No preview PDF generated: <error>", "Compiler generated an invalid
// preview PDF". The work folder keeps everything the passes wrote, never an earlier build's PDF.
// Blocking; used by visual review builds and template previews, each with its own work folder.
[[nodiscard]] Result<Bytes> run_preview_build(const std::filesystem::path& work_dir,
                                              const std::string& main_file,
                                              const std::string& source,
                                              WatchReceiver<bool> shutdown, LatexService& latex,
                                              const PreviewOptions& options = {});

// The body of a preview build once its permit is held: everything after the permit wait above.
[[nodiscard]] Result<Bytes> check_preview_pdf(const std::filesystem::path& work_dir,
                                              const std::string& main_file,
                                              const std::string& source,
                                              const ToolRunLimits& limits, const TexSearch& search);

// run_preview_build for a caller that moves the PDF rather than holding it: answers with the path
// of <stem>.pdf at the top of `work_dir` once its first bytes show a PDF, without reading the
// rest. The PDF is opened without following a link (a link there fails as "No preview PDF
// generated: <error>"), so the answer always names a regular file of the work folder. The same
// permit, deadline and failures as run_preview_build. Blocking.
[[nodiscard]] Result<std::filesystem::path>
run_preview_build_file(const std::filesystem::path& work_dir, const std::string& main_file,
                       const std::string& source, WatchReceiver<bool> shutdown, LatexService& latex,
                       const PreviewOptions& options = {});

} // namespace quillora
