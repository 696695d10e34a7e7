#pragma once

#include "core/latex/latex_service.hpp"
#include "core/latex/tex_tools.hpp"
#include "platform/fs/tree_writer.hpp"
#include "platform/json/byte_array.hpp"
#include "platform/result.hpp"
#include "platform/runtime/watch.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace quillora {

struct AnswerMemory; // core/latex/existing_pdf.hpp

// Bounds of one "compile_latex" build.
struct CompileOptions {
    // For the whole compile, from the moment the project's build lock is held; a run past it ends
    // with "Compilation timed out (10 minutes)" whatever the value.
    std::chrono::steady_clock::duration time_limit = std::chrono::minutes(10);
    TexSearch search = TexSearch::from_environment();
    // When set, the PDF is read for an answer: its memory is reserved first (see AnswerMemory).
    AnswerMemory* answer_memory = nullptr;
};

// The body of "compile_latex": compiles `main_file` of the project at `root` in its build folder
// <root>/.orvel/build and returns the PDF's bytes. `project` is the command's opening of the
// project folder: the mirror reads the project and writes the build folder through it, and TeX
// runs in the build folder it holds, so nothing is reached by `root` again. `root` is the project
// root text (the registry record's root, also the key of the compile state, and the paths of the
// messages); `main_file` is project-relative with "/"
// separators and must already have passed resolve_project_path against `root`.
//
// Takes a compile permit without waiting ("Server busy, too many concurrent compilations"), then
// the project's build lock (builds of one project run one after another), mirrors the project,
// runs the passes and reads <stem>.pdf. Failures: the mirror's texts, the "No .tex file found"
// text, the compile failure text ("Compilation failed (TeX Live/<engine>)\n\n..." with the LaTeX
// log context), "Failed to read PDF: <error>", the "... task panicked: " texts ("Failed to start
// a thread: ..." when a task's thread could not start), and, when the
// shutdown signal is set or the time limit passes while TeX runs, "Backend is shutting down" or
// "Compilation timed out (10 minutes)" (the tools' process groups are killed). A failed build
// leaves no <stem>.pdf in the build folder. Every build whose passes ran records its folder and
// stem in `latex`'s last builds. Writes "[latex] +<ms>ms ..." timing lines to standard error.
// Blocking: call it from a task of the blocking pool; any number of threads at once.
[[nodiscard]] Result<Bytes> build_latex_project(LatexService& latex, TreeWriter& project,
                                                const std::string& root,
                                                const std::string& main_file,
                                                WatchReceiver<bool> shutdown,
                                                const CompileOptions& options = {});

// Installs a hook that build_latex_project calls once the project is mirrored into its build
// folder, before TeX is started there (tests only; null removes it).
void set_compile_mirrored_hook(std::function<void()> hook);

} // namespace quillora
