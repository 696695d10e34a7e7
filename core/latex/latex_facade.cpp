/*
 * Hands each LaTeX request to the code that does the work, adding what that needs from the
 * backend: its LaTeX service, temporary storage or shutdown signal. The two calls that answer with
 * a counted PDF lend a local memory record to the reading code, then move the charge left there
 * into the answer beside the bytes.
 */
#include "core/latex/latex_facade.hpp"

#include "core/latex/compile_pipeline.hpp"
#include "core/latex/existing_pdf.hpp"
#include "core/latex/preview_build.hpp"
#include "core/latex/tex_detection.hpp"

namespace quillora {

OrderedJson backend_detect_texlive(const Backend& backend) {
    auto shutdown = backend.subscribe_shutdown();
    // A signal already raised is withheld by passing null, since it would otherwise cut the
    // version probe short.
    bool stopping = ShutdownCheck(shutdown).raised();
    return detect_tex_engines(TexSearch::from_environment(), stopping ? nullptr : &shutdown)
        .to_json();
}

Result<PdfAnswer> compile_latex(const Backend& backend, TreeWriter& project,
                                const std::string& root, const std::string& main_file) {
    AnswerMemory memory{backend.shutdown_check(), {}};
    CompileOptions options;
    // The options only point at `memory`, which must stay alive until the build returns.
    options.answer_memory = &memory;
    auto bytes = TRY(build_latex_project(backend->latex, project, root, main_file,
                                         backend.subscribe_shutdown(), options));
    return PdfAnswer{std::move(bytes), std::move(memory.charge)};
}

Result<std::optional<PdfAnswer>> load_existing_pdf(const Backend& backend, const Folder& project,
                                                   const std::string& root,
                                                   const std::string& main_file) {
    AnswerMemory memory{backend.shutdown_check(), {}};
    auto bytes = TRY(read_existing_pdf(backend->latex, project, root, main_file, &memory));
    // The search has already emptied the charge when it finds no PDF, so none is handed on.
    if (!bytes)
        return std::optional<PdfAnswer>();
    return std::optional<PdfAnswer>(PdfAnswer{std::move(*bytes), std::move(memory.charge)});
}

Result<PdfExport> export_optimized_pdf(const Backend& backend, std::string_view pdf_base64) {
    return optimize_pdf(backend->temp, backend.subscribe_shutdown(), pdf_base64);
}

Result<Bytes> build_preview(const Backend& backend, const std::filesystem::path& work_dir,
                            const std::string& main_file, const std::string& source) {
    return run_preview_build(work_dir, main_file, source, backend.subscribe_shutdown(),
                             backend->latex);
}

} // namespace quillora
