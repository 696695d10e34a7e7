#pragma once

#include "core/latex/compiler_process.hpp"
#include "core/latex/tex_engine.hpp"
#include "core/latex/tex_tools.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <string_view>

namespace quillora {

// The bibliography tool an engine run asks for: Biber when <stem>.bcf exists in `build_dir`,
// Bibtex when <stem>.aux or an auxiliary file it reaches through "\@input{...aux}" lines holds a
// "\bibdata{" line, None otherwise. Paths are formed under the project path rules (their message
// is returned); a missing auxiliary file is skipped, another read failure gives "Cannot read
// bibliography auxiliary file: <error>". Blocking.
[[nodiscard]] Result<BibliographyTool> scan_aux_for_bibliography(
    const std::filesystem::path& build_dir, std::string_view stem);

// Compiles `main_file` (project-relative, "/" separators) in `build_dir`: removes a stale
// <stem>.bcf, runs the engine, then biber or bibtex and two more engine runs, or one more engine
// run without a bibliography. Only the bibliography tool and the last engine run are judged by
// their exit status; a clean last run whose log shows an error fails with the log diagnostics.
// Every tool runs under `limits`; their failures (time-out, shutdown, a failed start) end the
// passes with the runner's text. Writes "[texlive] backend: <engine> (<path>)" to standard
// error once. Blocking; callers serialise runs per build folder.
[[nodiscard]] Status run_latex_passes(const std::filesystem::path& build_dir,
                                      std::string_view main_file, TexEngine engine,
                                      const ToolRunLimits& limits,
                                      const TexSearch& search = TexSearch::from_environment());

// Whether a failure of the passes is an interruption by the limits (time-out or shutdown) rather
// than a verdict on the document.
bool is_interruption(const std::string& failure_text, const ToolRunLimits& limits);

} // namespace quillora
