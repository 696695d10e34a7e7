/*
 * Finds the installed TeX engines by lookup alone, then runs only pdflatex, whose first output
 * line becomes the version.
 */
#include "core/latex/tex_detection.hpp"

#include "platform/process/child_process.hpp"
#include "platform/text/lossy_utf8.hpp"

namespace quillora {

OrderedJson TexEngineStatus::to_json() const {
    OrderedJson value = OrderedJson::object();
    value["available"] = available();
    value["engines"] = engines;
    value["version"] = version ? OrderedJson(*version) : OrderedJson(nullptr);
    return value;
}

std::optional<std::string> first_output_line(std::string_view output) {
    auto text = lossy_utf8(output);
    auto end = text.find('\n');
    if (end != std::string::npos) {
        text.resize(end);
        if (text.ends_with('\r'))
            text.pop_back();
    }
    // Nothing means no bytes at all; an empty first line that a line feed ends, as in "\nabc",
    // still gives an empty string.
    if (end == std::string::npos && text.empty())
        return std::nullopt;
    return text;
}

TexEngineStatus detect_tex_engines(const TexSearch& search, const WatchReceiver<bool>* cancel) {
    TexEngineStatus status;
    for (const char* engine : {"pdflatex", "xelatex", "lualatex"})
        if (find_tex_executable(engine, search))
            status.engines.emplace_back(engine);
    auto pdflatex = find_tex_executable("pdflatex", search);
    // The version rests on pdflatex alone: with just xelatex installed the status is available but
    // carries no version.
    if (!pdflatex)
        return status;
    ChildSpec probe{*pdflatex, {"--version"}, {}, {}};
    auto run = run_child(probe, std::chrono::steady_clock::now() + std::chrono::seconds(5), cancel);
    // What a probe printed before it was cut short is dropped.
    if (run.end == ChildRun::End::Finished)
        status.version = first_output_line(run.output.stdout_bytes);
    return status;
}

} // namespace quillora
