#include "core/latex/latex_service.hpp"

#include "core/latex/synctex_cache.hpp"

namespace quillora {

std::shared_ptr<AsyncMutex<>> LatexService::project_lock(const std::string& root) {
    auto locks = m_build_locks->lock();
    auto& entry = (*locks)[root];
    if (!entry)
        entry = std::make_shared<AsyncMutex<>>();
    return entry;
}

void LatexService::record_build(const std::string& root, BuildRecord record) {
    // The first click after a build finds the new SyncTeX file parsed already.
    (void)synctex::SynctexCache::shared().prepare(record.build_dir / (record.stem + ".synctex.gz"),
                                                  record.build_dir / (record.stem + ".synctex"));
    auto builds = m_last_builds->lock();
    (*builds)[root] = std::move(record);
}

std::optional<BuildRecord> LatexService::find_build(const std::string& root) {
    auto builds = m_last_builds->lock();
    auto found = builds->find(root);
    if (found == builds->end())
        return std::nullopt;
    return found->second;
}

void LatexService::clear_builds() {
    auto builds = m_last_builds->lock();
    builds->clear();
}

} // namespace quillora
