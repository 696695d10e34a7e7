/*
 * Keeps two process-wide tables keyed by folder path: how many history steps run there, and which
 * folders are being renamed. Both begin functions enter a key under one mutex, and the guard they
 * return takes it out when destroyed. No key is in both tables at once, because each function
 * checks the other table before adding.
 */
#include "core/projects/project_steps.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace quillora {

namespace {

struct StepRegistry {
    std::mutex mutex;
    std::condition_variable renamed;
    std::map<std::string, int> steps;
    std::set<std::string> renaming;
};

StepRegistry& registry() {
    static StepRegistry instance;
    return instance;
}

// Only the text is normalised, no link is resolved: "/p/./a" and "/p/x/../a" both give "/p/a".
std::string key_of(const std::filesystem::path& root) {
    return root.lexically_normal().string();
}

} // namespace

ProjectStepGuard::ProjectStepGuard(ProjectStepGuard&& other) noexcept
    : m_key(std::exchange(other.m_key, std::string())), m_kind(other.m_kind) {}

ProjectStepGuard::~ProjectStepGuard() {
    if (m_key.empty())
        return;
    auto& shared = registry();
    std::lock_guard lock(shared.mutex);
    if (m_kind == Kind::Rename) {
        shared.renaming.erase(m_key);
        // Waiters may be waiting for different folders, so all wake and each tests its own key.
        shared.renamed.notify_all();
        return;
    }
    // With two steps the count goes 2, 1, 0. The entry must go at 0, since a rename takes its mere
    // presence as a running step.
    if (auto it = shared.steps.find(m_key); it != shared.steps.end() && --it->second == 0)
        shared.steps.erase(it);
}

ProjectStepGuard begin_project_step(const std::filesystem::path& root) {
    auto key = key_of(root);
    auto& shared = registry();
    std::unique_lock lock(shared.mutex);
    shared.renamed.wait(lock, [&] { return !shared.renaming.contains(key); });
    ++shared.steps[key];
    return ProjectStepGuard(std::move(key), ProjectStepGuard::Kind::Step);
}

Result<ProjectStepGuard> begin_project_rename(const std::filesystem::path& root) {
    auto key = key_of(root);
    auto& shared = registry();
    std::lock_guard lock(shared.mutex);
    if (shared.steps.contains(key) || shared.renaming.contains(key))
        return failure("History step in progress; rename the project when it finishes");
    shared.renaming.insert(key);
    return ProjectStepGuard(std::move(key), ProjectStepGuard::Kind::Rename);
}

} // namespace quillora
