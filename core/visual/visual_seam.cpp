#include "core/visual/visual_seam.hpp"

namespace quillora {

Result<std::string> capture_build_manifest(const Backend&, const std::string&,
                                           const std::filesystem::path&, const FileMap&) {
    return failure(k_visual_unavailable);
}

std::optional<Task<void>> start_visual_report_task(OperationGuard, const Backend&,
                                                   const std::string&, bool) {
    return std::nullopt;
}

} // namespace quillora
