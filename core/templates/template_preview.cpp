/*
 * Answers a template preview from a cache of PDFs on disk, building the PDF when the cache has
 * none to give. The cache key hashes the template's id, its revision and a fingerprint of the TeX
 * tools, so a change in any of them leads to another file. A build runs in a folder of its own,
 * and its PDF is renamed into the cache and read back from there, so cached and fresh answers take
 * the same reading path. The template's revision is checked at the start and again before a cached
 * PDF is answered or a new one stored.
 */
#include "core/templates/template_preview.hpp"

#include "core/latex/compiler_process.hpp"
#include "core/latex/existing_pdf.hpp"
#include "core/latex/preview_build.hpp"
#include "core/latex/tex_detection.hpp"
#include "core/templates/template_project.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/hash.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/uuid.hpp"

#include <cerrno>

namespace quillora {

namespace {

constexpr std::string_view k_pdf_magic = "%PDF-";
constexpr const char* k_not_utf8_stream = "stream did not contain valid UTF-8";

// The size comparison comes first because the view spans five bytes, which a shorter file does not
// have. Nothing after those bytes is looked at.
bool looks_like_pdf(const Bytes& bytes) {
    return bytes.size() >= k_pdf_magic.size() &&
           std::string_view(reinterpret_cast<const char*>(bytes.data()), k_pdf_magic.size()) ==
               k_pdf_magic;
}

std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Gives the first line of the tool's standard output, or an empty string when there is none, so a
// silent tool still gets a fingerprint entry. The five seconds count for each tool separately.
Result<std::string> probe_version(const std::filesystem::path& tool,
                                  const WatchReceiver<bool>& shutdown) {
    ToolRunLimits limits{std::chrono::steady_clock::now() + std::chrono::seconds(5), shutdown,
                         tool.string() + " --version timed out (5 seconds)",
                         ToolRunLimits::StartWording::CannotStart};
    auto output =
        TRY(run_tex_tool(tool, {"--version"}, std::filesystem::temp_directory_path(), limits));
    // Standard error must be valid too, although only standard output supplies the line.
    if (!is_valid_utf8(output.stdout_bytes) || !is_valid_utf8(output.stderr_bytes))
        return failure(k_not_utf8_stream);
    return first_output_line(output.stdout_bytes).value_or("");
}

// Moves the built PDF (a file of the work folder, inside the cache folder) into the cache under
// `cache_path` through a temporary name beside it: the PDF is never held in memory to be stored.
Status store_in_cache(const std::filesystem::path& cache_folder,
                      const std::filesystem::path& cache_path, const std::string& key,
                      const std::filesystem::path& pdf) {
    // The random part keeps the name from meeting another temporary of the same key. Being in the
    // cache folder, the file reaches its final name by a rename within one folder, so no
    // half-written PDF appears there.
    auto temporary = cache_folder / (key + "." + new_uuid_v4() + ".tmp");
    std::error_code error;
    std::filesystem::rename(pdf, temporary, error);
    if (error)
        return failure(os_error_text(error));
    // Looked at without following links, so a link at this name is itself removed and its target
    // left alone. A folder that still has entries cannot be removed, and that fails the store.
    if (file_info(cache_path, Links::NoFollow)) {
        std::filesystem::remove(cache_path, error);
        if (error)
            return failure(os_error_text(error));
    }
    std::filesystem::rename(temporary, cache_path, error);
    if (error)
        return failure(os_error_text(error));
    return {};
}

// The cached PDF at `cache_path` (never through a link), read for the answer through the
// process's memory account (read_counted_pdf: refused by name past the whole, its size reserved
// before it is read); nothing when there is none or it does not begin like a PDF.
Result<std::optional<PdfAnswer>> read_cached_pdf(const Backend& backend,
                                                 const std::filesystem::path& cache_path) {
    // A file that cannot be opened counts as a miss and leads to a build, whereas a failed or
    // refused read below is returned as an error.
    auto file = open_regular_file(cache_path, Links::NoFollow);
    if (!file)
        return std::optional<PdfAnswer>();
    AnswerMemory memory{backend.shutdown_check(), {}};
    auto bytes = TRY(read_counted_pdf(*file, lossy_path_text(cache_path), memory));
    if (!looks_like_pdf(bytes))
        return std::optional<PdfAnswer>();
    // The charge travels with the bytes, so the memory stays accounted for as long as the answer
    // keeps both.
    return PdfAnswer{std::move(bytes), std::move(memory.charge)};
}

// Holds references and views only, so it must not outlive the build_template_preview call whose
// arguments and locals it names.
struct PreviewJob {
    const Backend& backend;
    std::string_view id;
    std::string_view revision;
    const ResolvedTemplate& resolved;
    const std::string& main_text;
    const WatchReceiver<bool>& shutdown;
    const TemplatePreviewOptions& options;
};

// Builds in `work_folder` (created and later removed by the caller), stores the PDF in the cache
// and answers it read back from there.
Result<PdfAnswer> build_in(const PreviewJob& job, const std::filesystem::path& work_folder,
                           const std::filesystem::path& cache_folder,
                           const std::filesystem::path& cache_path, const std::string& key) {
    TRY(write_template_files(job.resolved, work_folder, ShutdownCheck(job.shutdown)));
    PreviewOptions build_options;
    build_options.search = job.options.search;
    auto pdf = TRY(run_preview_build_file(work_folder, job.resolved.main_file, job.main_text,
                                          job.shutdown, job.backend->latex, build_options));
    // A template edited during the build is never cached under the old revision.
    TRY(check_template_revision(job.backend, job.id, job.revision, TemplateContent::Hash));
    TRY(store_in_cache(cache_folder, cache_path, key, pdf));
    // The look at the first bytes comes after storing. A file that fails it stays in the cache but
    // counts as a miss, so the next request builds again and replaces it.
    auto stored = TRY(read_cached_pdf(job.backend, cache_path));
    if (!stored)
        return failure("Compiler generated an invalid preview PDF");
    return std::move(*stored);
}

} // namespace

Result<std::string> toolchain_fingerprint(std::string_view main_document,
                                          const WatchReceiver<bool>& shutdown,
                                          const TexSearch& search) {
    auto tools = TRY(resolve_tex_toolchain(main_document, search));
    std::string fingerprint;
    for (const auto& tool : tools) {
        if (!tool.path) {
            // A missing tool is part of the fingerprint too: once biber is installed,
            // "biber:unavailable;" gives way to its path and version, and the key changes.
            fingerprint += tool.name + ":unavailable;";
            continue;
        }
        auto line = TRY(probe_version(*tool.path, shutdown));
        fingerprint += tool.path->string() + ":" + line + ";";
    }
    return fingerprint;
}

Result<PdfAnswer> build_template_preview(const Backend& backend, std::string_view id,
                                         std::string_view revision, bool retry,
                                         const TemplatePreviewOptions& options) {
    auto shutdown = backend.subscribe_shutdown();
    TRY(ShutdownCheck(shutdown).status());
    // Held until the function returns, so one preview at a time looks up, builds and replaces
    // cache files. The shutdown is asked about again afterwards because it may have begun during
    // the wait.
    auto guard = TRY(select_build_or_shutdown(backend->template_preview_lock, shutdown));
    TRY(ShutdownCheck(shutdown).status());

    auto resolved = TRY(check_template_revision(backend, id, revision));
    // Relies on main_file naming an entry of files; at() throws otherwise.
    const auto& main_bytes = resolved.files.at(resolved.main_file);
    if (!is_valid_utf8(as_text(main_bytes)))
        return failure("Main document must be UTF-8");
    std::string main_text(as_text(main_bytes));

    auto fingerprint =
        TRY(toolchain_fingerprint(main_text, backend.subscribe_shutdown(), options.search));
    // Hashing "preview-v1:<id>:<revision>:<fingerprint>" gives a short file name free of the
    // separators in the tool paths. Changing the prefix makes every PDF stored before a miss.
    auto key =
        sha1_hex("preview-v1:" + std::string(id) + ":" + std::string(revision) + ":" + fingerprint);
    auto cache_folder = backend->data / "template-previews";
    TRY(create_folders(cache_folder));
    auto cache_path = cache_folder / (key + ".pdf");

    // A retry skips only this lookup: its build has the same key and replaces the PDF stored
    // there.
    if (!retry) {
        auto cached = TRY(read_cached_pdf(backend, cache_path));
        if (cached) {
            // The template may have changed since the first check, while the tools were probed and
            // the PDF read; a mismatch is an error, not a reason to build.
            TRY(check_template_revision(backend, id, revision, TemplateContent::Hash));
            return std::move(*cached);
        }
    }

    auto work_folder = cache_folder / ("work-" + new_uuid_v4());
    std::error_code error;
    // create_directory returns false without an error when the folder already exists, which is
    // reported as EEXIST. Past this point the folder is new, so removing it later takes nobody
    // else's files.
    if (!std::filesystem::create_directory(work_folder, error) || error)
        return failure(os_error_text(error ? error.value() : EEXIST));
    PreviewJob job{backend, id, revision, resolved, main_text, shutdown, options};
    // Kept as a result instead of returned early, so the work folder is removed after a failed
    // build as well. After a good one the PDF has already been moved out and read.
    auto built = build_in(job, work_folder, cache_folder, cache_path, key);
    (void)remove_tree(work_folder);
    return built;
}

} // namespace quillora
