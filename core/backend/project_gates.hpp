#pragma once

#include "platform/runtime/latch.hpp"
#include "platform/runtime/watch.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quillora {

// One gate per project whose own start-up steps (the replay of its acceptance intent and of its
// interrupted applications, the refresh of its stored review, the sweep of what killed runs left
// in its folder) have not ended: its commands wait at the gate, while other projects' commands
// and those that name no project go on. A project the start-up did not list has no gate. Gates are
// closed by the start-up before it lets any command of a project run, and each is opened once,
// whatever its steps did. Thread-safe.
class ProjectGates {
  public:
    // Closes the gate of `project_id` (a second close changes nothing).
    void close(const std::string& project_id);
    // Opens it for good; its waiters go on.
    void open(const std::string& project_id);

    // Waits until the gate of `project_id` is open or it has none (true), or until `stop` is
    // raised or its sender is gone (false); an open gate wins. The thread running the project's
    // own start-up never waits for it (see ProjectStartUpThread).
    [[nodiscard]] bool wait_unless(std::string_view project_id, const WatchReceiver<bool>& stop);

    // Whether `project_id` has a gate that is still closed.
    [[nodiscard]] bool is_closed(std::string_view project_id) const;

  private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Latch>, std::less<>> m_gates;
};

// Marks the calling thread, while it lives, as the one running the start-up steps of
// `project_id`: that project's gate does not hold it.
class ProjectStartUpThread {
  public:
    explicit ProjectStartUpThread(std::string project_id);
    ~ProjectStartUpThread();
    ProjectStartUpThread(const ProjectStartUpThread&) = delete;
    ProjectStartUpThread& operator=(const ProjectStartUpThread&) = delete;

  private:
    std::string m_previous;
};

// For tests that must hold a project's start-up at a known point: called with "project-start-up"
// as each project's own start-up steps begin (a project that has some), with
// "project-leftovers" as the sweep of each project's folder begins, and with
// "template-destination" as the settle of a
// cut creation from a template for one destination begins, on the thread that runs them, before
// any lock is taken. Set before the backend is made; none by default.
using StartUpStepHook = std::function<void(std::string_view step)>;
void set_start_up_step_hook(StartUpStepHook hook);
void reached_start_up_step(std::string_view step);

} // namespace quillora
