#pragma once

#include "core/backend/backend.hpp"
#include "core/latex/preview_build.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quillora {

// The one lock of the process under which visual-review builds (and the clean-up of old
// artifacts) run, one holder at a time, waiters admitted in arrival order.
AsyncMutex<>& visual_build_lock();

struct VisualBuildOptions {
    PreviewOptions preview;
    // Called after output.tmp is written and before it becomes output.pdf (tests stop there).
    std::function<void()> before_output_rename;
    // Called on the building thread once a compile has produced its PDF, with the PDF's size in
    // bytes, before the SyncTeX mapping and the outputs: a caller that will read the PDF can get
    // ready for it meanwhile. Not called when the artifact is reused.
    std::function<void(std::uint64_t pdf_size)> on_pdf_ready;
};

// The build's step that writes `artifact`/locations.json (as write_json_store writes a list of
// boxes, box by box, never whole in memory) from the SyncTeX file "<stem of main>.synctex.gz"
// of the work folder `work` (an empty list without one), with the compressed file copied to
// `artifact`/output.synctex.gz; yields the number of boxes. The file is held to the bound of the
// SyncTeX lookups: its text to k_max_synctex_text, and its index, the inputs resolved against
// `work` and the table that drops repeated boxes together to synctex_index_budget of the text.
// Past either it fails with "Failed to read synctex.gz: SyncTeX file too large"; once `stop` is
// raised, with "Backend is shutting down"; else with "Invalid root" or the system's text.
// Blocking; any thread.
[[nodiscard]] Result<std::size_t> store_artifact_locations(const std::filesystem::path& artifact,
                                                           const std::filesystem::path& work,
                                                           const std::string& main,
                                                           const ShutdownCheck& stop = {});

// Builds a captured artifact once: registers its folder as in use, waits for visual_build_lock
// (raced against shutdown), removes what killed builds of it left (remove_build_leftovers),
// reuses an existing output.pdf, else checks and copies the captured inputs into a fresh work
// folder (its lock held while it runs), compiles it with the preview build and stores
// output.synctex.gz, locations.json and output.pdf (through output.tmp); then records the artifact
// in the key's latest.json. Fails with the artifact store's texts, "Backend is shutting down", the
// manifest reader's text, "Captured build input is corrupt", "Invalid input path", "Invalid root",
// the preview build's texts or the system's text. The work folder is always removed (never through
// a link), then the lock and the registration are released. Blocking; any thread.
[[nodiscard]] Status build_visual_review(const Backend& backend, std::string_view key,
                                         std::string_view artifact_id,
                                         const VisualBuildOptions& options = {});

} // namespace quillora
