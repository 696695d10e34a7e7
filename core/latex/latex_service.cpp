/*
 * Keeps two maps keyed by project root, one of build locks and one of last builds, each behind its
 * own mutex that is held only for a short lookup or change. Recording a build may also start a
 * background parse, which stop_preloads cancels through a shared flag and wait_preloads waits out.
 */
#include "core/latex/latex_service.hpp"

#include "core/latex/synctex_cache.hpp"

namespace quillora {

std::shared_ptr<AsyncMutex<>> LatexService::project_lock(const std::string& root) {
    auto locks = m_build_locks->lock();
    auto& entry = (*locks)[root];
    // A new root starts as a null pointer. It is filled while the map is still locked, so two
    // first callers get the same mutex.
    if (!entry)
        entry = std::make_shared<AsyncMutex<>>();
    return entry;
}

void LatexService::record_build(const std::string& root, BuildRecord record,
                                std::optional<Folder> held) {
    // The first click after a build finds its SyncTeX file parsed already.
    if (!m_preloads_stop->current() && held) {
        // Must come before the record is moved into the map below, as it reads the record's folder
        // and stem.
        auto preload =
            synctex::held_synctex_preload(std::move(*held), record.build_dir, record.stem,
                                          ShutdownCheck(m_preloads_stop->subscribe()));
        if (preload)
            (void)m_preloads.start(std::move(*preload));
    }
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

bool LatexService::wait_preloads(std::chrono::steady_clock::time_point deadline) const {
    return m_preloads.wait_until(deadline);
}

void LatexService::wait_preloads() const {
    m_preloads.wait();
}

void LatexService::clear_builds() {
    auto builds = m_last_builds->lock();
    builds->clear();
}

} // namespace quillora
