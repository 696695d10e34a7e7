#include "core/latex/preview_build.hpp"

#include "core/latex/latex_passes.hpp"
#include "core/latex/tex_engine.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/json/json_store.hpp"
#include "platform/runtime/thread_pool.hpp"


namespace quillora {

Result<Bytes> check_preview_pdf(const std::filesystem::path& work_dir,
                                const std::string& main_file, const std::string& source,
                                const ToolRunLimits& limits, const TexSearch& search) {
    auto stem = main_file_stem(main_file);
    if (!stem)
        return failure("Invalid main document");
    auto pdf_path = work_dir / (*stem + ".pdf");
    if (file_info(pdf_path, Links::NoFollow)) {
        std::error_code error;
        std::filesystem::remove(pdf_path, error);
        if (error)
            return failure(os_error_text(error));
    }
    TRY(run_latex_passes(work_dir, main_file, engine_from_magic_comment(source), limits, search));
    auto content = read_file_text(pdf_path);
    if (!content)
        return failure("No preview PDF generated: " + content.error());
    if (content->size() < 5 || !content->starts_with("%PDF-"))
        return failure("Compiler generated an invalid preview PDF");
    return Bytes(content->begin(), content->end());
}

Result<Bytes> run_preview_build(const std::filesystem::path& work_dir,
                                const std::string& main_file, const std::string& source,
                                WatchReceiver<bool> shutdown, LatexService& latex,
                                const PreviewOptions& options) {
    if (shutdown.current())
        return failure(k_shutting_down_message);
    auto permit = latex.compile_permits().acquire_or_cancel(shutdown);
    if (!permit)
        return failure(k_shutting_down_message);
    ToolRunLimits limits{std::chrono::steady_clock::now() + options.time_limit, shutdown,
                         k_preview_timeout_message, ToolRunLimits::StartWording::CannotStart};
    auto job = spawn([&] {
                   return check_preview_pdf(work_dir, main_file, source, limits, options.search);
               }).join();
    if (!job)
        return failure(job.error());
    return std::move(*job);
}

} // namespace quillora
