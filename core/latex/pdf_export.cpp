/*
 * Shrinks a Base64 PDF by running Ghostscript on it in a private work folder, and answers with the
 * rewritten file only when that is shorter than the input. The size, encoding and header checks
 * and the search for the tool all come before anything is written to disk. The tool's exit status
 * and the header of its output are then checked before the sizes are compared.
 */
#include "core/latex/pdf_export.hpp"

#include "core/latex/compiler_process.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/json/json_store.hpp"
#include "platform/process/executable_file.hpp"
#include "platform/process/find_executable.hpp"
#include "platform/text/base64.hpp"
#include "platform/uuid.hpp"

#include <fmt/format.h>


namespace quillora {

namespace {

// 100,000,000 bytes encode to 133,333,336 characters, so this first limit turns away no PDF of
// allowed size. 140,000,000 characters can still decode to about 105,000,000 bytes, which is why
// the decoded size is checked as well.
constexpr std::size_t k_max_base64_length = 140'000'000;
constexpr std::size_t k_max_pdf_bytes = 100'000'000;
constexpr const char* k_too_large_message =
    "PDF is too large for optimized export (100 MB limit). Choose Original PDF.";

bool is_pdf(std::string_view bytes) { return bytes.size() >= 5 && bytes.starts_with("%PDF-"); }

// Removes the work folder on every way out of the export.
class WorkFolder {
public:
    explicit WorkFolder(std::filesystem::path path) : m_path(std::move(path)) {}
    ~WorkFolder() { remove_quietly(m_path); }
    // A copy would delete the folder at the end of its own life, while the other object still used
    // it.
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    auto file = TRY(open_file(path, OpenOptions{Access::Write, Creation::CreateOrTruncate,
                                                Links::Follow, Blocking::Wait, 0600}));
    TRY(file.write_all(bytes));
    // Closing by hand passes on an error that shows up only at the close, which would otherwise be
    // lost.
    return file.close();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a `to` that contains `from` cannot loop
    // forever. `from` must not be empty, since it would match at every position and the loop would
    // not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

std::string PdfExport::to_json_text() const {
    std::string text;
    // The fixed text takes at most 64 characters and two nine-digit sizes add 18, so 96 spare ones
    // keep the long Base64 text from being copied again as the string grows.
    text.reserve(pdf_base64.size() + 96);
    text += "{\"pdfBase64\":\"";
    text += pdf_base64; // the Base64 alphabet needs no escaping
    text += fmt::format("\",\"originalBytes\":{},\"exportBytes\":{},\"reduced\":{}}}",
                        original_bytes, export_bytes, reduced);
    return text;
}

Result<std::filesystem::path> find_ghostscript(const std::vector<std::string>& candidates) {
    for (const auto& candidate : candidates) {
        // A slash marks a path, which is tested where it stands; a name without one is searched
        // for. A candidate that fails either test just gives way to the next.
        if (candidate.find('/') != std::string::npos) {
            if (is_executable_file(candidate))
                return std::filesystem::path(candidate);
        } else if (auto found = find_executable(candidate)) {
            return *found;
        }
    }
    return failure("Ghostscript is not installed. Install Ghostscript (gs) or choose Original PDF.");
}

Result<PdfExport> optimize_pdf(const std::filesystem::path& temp_folder,
                               WatchReceiver<bool> shutdown, std::string_view pdf_base64,
                               const PdfExportOptions& options) {
    if (pdf_base64.size() > k_max_base64_length)
        return failure(k_too_large_message);
    auto decoded = decode_base64(pdf_base64);
    if (!decoded)
        return failure("Invalid PDF data");
    if (decoded->size() > k_max_pdf_bytes)
        return failure(k_too_large_message);
    // A view into `decoded`, which has to stay alive and unchanged: it is written out below and is
    // also the reply when nothing was gained.
    std::string_view input(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    if (!is_pdf(input))
        return failure("Invalid PDF data");
    auto ghostscript = TRY(find_ghostscript(options.ghostscript_candidates));

    // The guard exists before the folder does, so a creation that fails halfway is cleaned up too.
    WorkFolder work(temp_folder / ("pdf-export-" + new_uuid_v4()));
    TRY(create_private_folder(work.path()));
    TRY(write_new_file(work.path() / "input.pdf", input));

    // The time limit starts here, so decoding and writing the input do not count towards it. The
    // bare file names resolve inside the work folder, which is the tool's working directory.
    auto run = run_compiler_process(
        std::chrono::steady_clock::now() + options.time_limit, ghostscript,
        {"-dSAFER", "-dBATCH", "-dNOPAUSE", "-dQUIET", "-sDEVICE=pdfwrite",
         "-dPDFSETTINGS=/ebook", "-dCompatibilityLevel=1.5", "-dAutoRotatePages=/None",
         "-sOutputFile=output.pdf", "input.pdf"},
        work.path(), std::move(shutdown));
    if (!run)
        return failure(replace_all(run.error(), "Preview compilation", "PDF optimization"));
    if (run->status.kind != ChildStatus::Kind::Exited || run->status.value != 0)
        return failure("Ghostscript could not optimize this PDF. Choose Original PDF or check "
                       "that the PDF opens correctly.");
    auto output = read_file_text(work.path() / "output.pdf");
    if (!output)
        return failure("Cannot read optimized PDF: " + output.error());
    if (!is_pdf(*output))
        return failure("Ghostscript did not produce a valid PDF. Choose Original PDF or retry.");

    PdfExport reply;
    reply.original_bytes = decoded->size();
    // Equal sizes count as not reduced: 5,000 bytes in and 5,000 out return the input's own bytes.
    reply.reduced = output->size() < decoded->size();
    if (reply.reduced) {
        reply.export_bytes = output->size();
        reply.pdf_base64 = encode_base64(std::span(
            reinterpret_cast<const std::uint8_t*>(output->data()), output->size()));
    } else {
        reply.export_bytes = decoded->size();
        reply.pdf_base64 = encode_base64(*decoded);
    }
    return reply;
}

} // namespace quillora
