#include "core/backend/project_gates.hpp"

#include <utility>

namespace quillora {

namespace {

// The project whose start-up steps this thread runs; empty on every other thread.
thread_local std::string t_starting_project;

StartUpStepHook& step_hook() {
    static StartUpStepHook hook;
    return hook;
}

} // namespace

void ProjectGates::close(const std::string& project_id) {
    std::lock_guard lock(m_mutex);
    m_gates.try_emplace(project_id, std::make_shared<Latch>());
}

void ProjectGates::open(const std::string& project_id) {
    std::shared_ptr<Latch> gate;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_gates.find(project_id);
        if (found == m_gates.end())
            return;
        gate = std::move(found->second);
        m_gates.erase(found);
    }
    gate->open();
}

bool ProjectGates::wait_unless(std::string_view project_id, const WatchReceiver<bool>& stop) {
    if (!t_starting_project.empty() && t_starting_project == project_id)
        return true;
    std::shared_ptr<Latch> gate;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_gates.find(project_id);
        if (found == m_gates.end())
            return true;
        gate = found->second;
    }
    return gate->wait_unless(stop);
}

bool ProjectGates::is_closed(std::string_view project_id) const {
    std::lock_guard lock(m_mutex);
    return m_gates.contains(project_id);
}

ProjectStartUpThread::ProjectStartUpThread(std::string project_id)
    : m_previous(std::exchange(t_starting_project, std::move(project_id))) {}

ProjectStartUpThread::~ProjectStartUpThread() {
    // Swapped, not moved into: a move of a short (inline) id keeps the project id's heap buffer in
    // the thread-local, which a pool's thread then holds until it ends; here it goes with this.
    t_starting_project.swap(m_previous);
}

void set_start_up_step_hook(StartUpStepHook hook) {
    step_hook() = std::move(hook);
}

void reached_start_up_step(std::string_view step) {
    if (auto& hook = step_hook())
        hook(step);
}

} // namespace quillora
