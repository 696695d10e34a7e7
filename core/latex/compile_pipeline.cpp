#include "core/latex/compile_pipeline.hpp"

#include "core/latex/build_folder_entries.hpp"
#include "core/latex/build_mirror.hpp"
#include "core/latex/compile_diagnostics.hpp"
#include "core/latex/existing_pdf.hpp"
#include "core/latex/latex_passes.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/json/json_store.hpp"
#include "platform/runtime/diagnostics.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/runtime/thread_start.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>

namespace quillora {

namespace {

long long elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

bool metadata_readable(const std::filesystem::path& path) {
    return exists_following_links(path);
}

void remove_ignoring_errors(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

std::function<void()>& compile_mirrored_hook() {
    static std::function<void()> hook;
    return hook;
}

// remove_unsafe_entries over an opening of the build folder of its own.
Status settle_build_folder(const Folder& build) {
    auto listed = TRY(build.open_folder("."));
    return remove_unsafe_entries(listed);
}

// find_link_inside over an opening of the build folder of its own.
Result<std::optional<std::string>> find_build_link(const Folder& build) {
    auto listed = TRY(build.open_folder("."));
    return find_link_inside(listed);
}

} // namespace

void set_compile_mirrored_hook(std::function<void()> hook) {
    compile_mirrored_hook() = std::move(hook);
}

Result<Bytes> build_latex_project(LatexService& latex, TreeWriter& project, const std::string& root,
                                  const std::string& main_file, WatchReceiver<bool> shutdown,
                                  const CompileOptions& options) {
    auto permit = latex.compile_permits().try_acquire();
    if (!permit)
        return failure("Server busy, too many concurrent compilations");
    TRY(ShutdownCheck(shutdown).status());
    auto project_lock = latex.project_lock(root);
    auto build_guard = project_lock->lock_or_cancel(shutdown);
    if (!build_guard)
        return failure(k_shutting_down);

    auto start = std::chrono::steady_clock::now();
    auto stem = main_file_stem(main_file).value_or("document");
    std::filesystem::path root_path(root);
    auto build_dir = build_dir_path(root_path);
    // Looked at through the project's opening; a link there is answered by the mirror's check.
    auto present = project.enter_existing(build_dir.lexically_relative(root_path));
    bool reuse = present && *present;

    std::optional<Folder> held_build;
    auto mirrored =
        spawn([&]() -> Status {
            auto held = TRY(mirror_into_held_build_dir(
                project, root_path, reuse ? MirrorMode::Reuse : MirrorMode::FirstBuild));
            held_build.emplace(std::move(held));
            return {};
        }).join();
    if (!mirrored)
        return failure(task_failure("File sync", mirrored.error()));
    TRY(*mirrored);
    // From here on the build folder is named by its open handle: TeX starts in it and the PDF and
    // the log are read from it, so a link or another folder put at the project's or the build
    // folder's path since the mirror is never followed.
    const auto tool_dir = held_build->handle_path();
    if (compile_mirrored_hook())
        compile_mirrored_hook()();
    // A link or a second name of an outside file put into the build folder since the mirror
    // removed them would take TeX's outputs, written by name, out of the folder, and a pipe,
    // socket or device would block or fail TeX: they are removed again just before TeX starts,
    // and links are looked for once more after it ran.
    if (auto settled = settle_build_folder(*held_build); !settled)
        return failure(task_failure("File sync", settled.error()));
    write_diagnostic(fmt::format("[latex] +{}ms {} ({}, backend=texlive)", elapsed_ms(start),
                                 reuse ? "sync source files" : "full copy",
                                 reuse ? "reuse" : "first build"));

    auto pdf_path = tool_dir / (stem + ".pdf");
    remove_ignoring_errors(pdf_path);
    auto main_path = tool_dir / main_file;
    if (!metadata_readable(main_path))
        return failure(fmt::format("Compilation failed\n\nNo .tex file found: \"{}\". Create a "
                                   "document.tex or main.tex file to compile.",
                                   main_file));
    auto engine = engine_from_magic_comment(read_utf8_or_empty(main_path));
    auto backend_label = fmt::format("TeX Live/{}", engine_executable_name(engine));

    ToolRunLimits limits{start + options.time_limit, shutdown, k_compile_timeout_message,
                         ToolRunLimits::StartWording::FailedToLaunch};
    auto passes = spawn([&] {
                      return run_latex_passes(tool_dir, main_file, engine, limits, options.search);
                  }).join();
    if (!passes)
        return failure(task_failure("Compilation", passes.error()));
    if (auto found = find_build_link(*held_build); !found) {
        return failure(task_failure("Compilation", found.error()));
    } else if (*found) {
        // TeX may have written through it already: nothing of this build is answered.
        (void)settle_build_folder(*held_build);
        return failure(fmt::format("Unsafe build folder: {} became a link, or a second name of "
                                   "another file, while TeX ran; the build's outputs are not "
                                   "used, compile again",
                                   (build_dir / **found).string()));
    }
    // Its SyncTeX file is preloaded through the build folder held open.
    auto preload = held_build->open_folder(".");
    latex.record_build(root, BuildRecord{build_dir, stem},
                       preload ? std::optional<Folder>(std::move(*preload)) : std::nullopt);

    if (*passes && metadata_readable(pdf_path)) {
        auto read = spawn([&] { return read_pdf_file(pdf_path, options.answer_memory); }).join();
        if (!read)
            return failure(task_failure("PDF read", read.error()));
        if (!*read) {
            // A stop that ended the wait for room is the shutdown's answer.
            if (read->error() == k_shutting_down)
                return failure(k_shutting_down);
            return failure("Failed to read PDF: " + read->error());
        }
        write_diagnostic(fmt::format("[latex] +{}ms total (reuse={}, backend={}) pdf_size={}KB",
                                     elapsed_ms(start), reuse, backend_label,
                                     (*read)->size() / 1024));
        return std::move(**read);
    }

    remove_ignoring_errors(pdf_path);
    if (!*passes && is_interruption(passes->error(), limits))
        return failure(passes->error());
    auto log = read_utf8_or_empty(tool_dir / (stem + ".log"));
    return failure(format_compile_failure(backend_label, *passes, log));
}

} // namespace quillora
