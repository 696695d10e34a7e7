#pragma once

#include "core/latex/latex_facade.hpp"
#include "core/latex/tex_tools.hpp"
#include "core/templates/template_library.hpp"
#include "platform/json/byte_array.hpp"

#include <string>
#include <string_view>

namespace quillora {

struct TemplatePreviewOptions {
    // Where the engine, bibtex and biber are looked for.
    TexSearch search = TexSearch::from_environment();
};

// The toolchain part of a preview's cache key: for the engine the main document asks for, then
// bibtex, then biber, "<path>:<first line of its --version output>;" or "<name>:unavailable;".
// Fails with the engine's not-found text, a probe's start failure, "<path> --version timed out
// (5 seconds)", "Backend is shutting down", or the text of output that is not UTF-8. Blocking.
[[nodiscard]] Result<std::string> toolchain_fingerprint(std::string_view main_document,
                                                        const WatchReceiver<bool>& shutdown,
                                                        const TexSearch& search);

// The rendered PDF of a private template at `revision`: from the cache folder
// "template-previews" of the data folder when it holds a PDF under the preview key (unless
// `retry`), else built in a work folder of its own and moved into the cache under the key once
// the template is found unchanged after the build. The PDF is read from the cache through the
// process's memory account: its size is reserved before it is read, the charge comes with the
// bytes for the answer to keep until it is written, and a cached PDF larger than the whole lets
// one read hold is refused before a byte is read, "<path> (<size> bytes): larger than the <n>
// bytes the program may hold". Holds `template_preview_lock` (arrival order, raced against
// shutdown) for the whole call. Fails with "Backend is shutting down", the revision check's
// texts, "Main document must be UTF-8", the fingerprint's texts, the preview build's texts or
// the system's text for the cache files. Blocking; any thread.
[[nodiscard]] Result<PdfAnswer> build_template_preview(const Backend& backend, std::string_view id,
                                                       std::string_view revision, bool retry,
                                                       const TemplatePreviewOptions& options = {});

} // namespace quillora
