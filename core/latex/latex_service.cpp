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

void LatexService::record_build(const std::string& root, BuildRecord record,
                                std::optional<Folder> held) {
    // The first click after a build finds its SyncTeX file parsed already.
    if (!m_preloads_stop->current() && held)
        synctex::preload_held_synctex(std::move(*held), record.build_dir, record.stem,
                                      ShutdownCheck(m_preloads_stop->subscribe()));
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

void LatexService::stop_preloads() {
    m_preloads_stop->send(true);
}

void LatexService::clear_builds() {
    auto builds = m_last_builds->lock();
    builds->clear();
}

} // namespace quillora
