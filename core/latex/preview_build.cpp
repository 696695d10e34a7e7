/*
 * Compiles a prepared work folder and hands back the PDF, either as bytes or as a path. Both run
 * functions go through with_preview_permit, which waits for a permit, sets the deadline and moves
 * the work to a worker thread, and then through run_preview_passes, which clears the old PDF and
 * runs the tools. They differ at the end, where one reads the whole file and the other just its
 * first five bytes. check_preview_pdf takes no permit itself, so a direct caller must hold one.
 */
#include "core/latex/preview_build.hpp"

#include "core/latex/latex_passes.hpp"
#include "core/latex/tex_engine.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/json/json_store.hpp"
#include "platform/runtime/thread_pool.hpp"

#include <array>
#include <string_view>

namespace quillora {

namespace {

constexpr std::string_view k_pdf_magic = "%PDF-";

// Runs the passes into a work folder freed of an earlier build's PDF; answers where the PDF is
// to be found (it may be missing: the caller checks).
Result<std::filesystem::path> run_preview_passes(const std::filesystem::path& work_dir,
                                                 const std::string& main_file,
                                                 const std::string& source,
                                                 const ToolRunLimits& limits,
                                                 const TexSearch& search) {
    // The passes would fall back to the stem "document" for a name that has none, and the PDF path
    // formed here could then not match theirs, so such a name is refused first.
    auto stem = main_file_stem(main_file);
    if (!stem)
        return failure("Invalid main document");
    auto pdf_path = work_dir / (*stem + ".pdf");
    // A PDF left from before would pass for this build's result if the engine wrote none. Links
    // are not followed, so a link under this name is itself what gets removed, not its target.
    if (file_info(pdf_path, Links::NoFollow)) {
        std::error_code error;
        std::filesystem::remove(pdf_path, error);
        if (error)
            return failure(os_error_text(error));
    }
    TRY(run_latex_passes(work_dir, main_file, engine_from_magic_comment(source), limits, search));
    return pdf_path;
}

// Waits for a compile permit (or shutdown), then runs `body` on a blocking worker thread under
// the preview deadline.
template <class Body>
auto with_preview_permit(WatchReceiver<bool> shutdown, LatexService& latex,
                         const PreviewOptions& options, Body body)
    -> decltype(body(std::declval<const ToolRunLimits&>())) {
    // A shutdown already under way ends the build here, before it queues for a permit.
    TRY(ShutdownCheck(shutdown).status());
    auto permit = latex.compile_permits().acquire_or_cancel(shutdown);
    if (!permit)
        return failure(k_shutting_down);
    // The deadline is a fixed point in time shared by every tool run: with 60 seconds, a first
    // engine run of 50 leaves 10 for all the others together.
    ToolRunLimits limits{std::chrono::steady_clock::now() + options.time_limit, shutdown,
                         k_preview_timeout_message, ToolRunLimits::StartWording::CannotStart};
    // Joining at once keeps the captured references valid and the permit held until the body has
    // ended. The result has two layers: a failure of the job itself is returned below, and the
    // body's own result is unwrapped after it.
    auto job = spawn([&] { return body(limits); }).join();
    if (!job)
        return failure(job.error());
    return std::move(*job);
}

// Whether the regular file at `path` (never followed through a link) begins like a PDF.
Status check_pdf_header(const std::filesystem::path& path) {
    auto file = open_regular_file(path, Links::NoFollow);
    if (!file)
        return failure("No preview PDF generated: " + file.error());
    std::array<std::uint8_t, k_pdf_magic.size()> head{};
    std::size_t filled = 0;
    // One read may bring fewer bytes than asked for, say 3 and then 2, so reading goes on until
    // five are there or the file ends. A file of 3 bytes leaves `filled` at 3, and the shorter
    // view then fails the comparison.
    while (filled < head.size()) {
        auto count = file->read_some(std::span(head).subspan(filled));
        if (!count)
            return failure("No preview PDF generated: " + count.error());
        if (*count == 0)
            break;
        filled += *count;
    }
    if (std::string_view(reinterpret_cast<const char*>(head.data()), filled) != k_pdf_magic)
        return failure("Compiler generated an invalid preview PDF");
    return {};
}

} // namespace

Result<Bytes> check_preview_pdf(const std::filesystem::path& work_dir, const std::string& main_file,
                                const std::string& source, const ToolRunLimits& limits,
                                const TexSearch& search) {
    auto pdf_path = TRY(run_preview_passes(work_dir, main_file, source, limits, search));
    auto content = read_file_text(pdf_path);
    if (!content)
        return failure("No preview PDF generated: " + content.error());
    // An empty or very short file fails here too, as it cannot begin with the five bytes.
    if (!content->starts_with(k_pdf_magic))
        return failure("Compiler generated an invalid preview PDF");
    return Bytes(content->begin(), content->end());
}

Result<Bytes> run_preview_build(const std::filesystem::path& work_dir, const std::string& main_file,
                                const std::string& source, WatchReceiver<bool> shutdown,
                                LatexService& latex, const PreviewOptions& options) {
    return with_preview_permit(
        std::move(shutdown), latex, options, [&](const ToolRunLimits& limits) {
            return check_preview_pdf(work_dir, main_file, source, limits, options.search);
        });
}

Result<std::filesystem::path>
run_preview_build_file(const std::filesystem::path& work_dir, const std::string& main_file,
                       const std::string& source, WatchReceiver<bool> shutdown, LatexService& latex,
                       const PreviewOptions& options) {
    // The return type is written out because with_preview_permit takes its own from it, and the
    // body ends in a plain path although its steps can fail.
    return with_preview_permit(std::move(shutdown), latex, options,
                               [&](const ToolRunLimits& limits) -> Result<std::filesystem::path> {
                                   auto pdf_path = TRY(run_preview_passes(
                                       work_dir, main_file, source, limits, options.search));
                                   TRY(check_pdf_header(pdf_path));
                                   return pdf_path;
                               });
}

} // namespace quillora
