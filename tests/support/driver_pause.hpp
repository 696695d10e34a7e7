#pragma once

// A driver held at a known step of a command (--pause-at STEP --pause-folder DIR, see
// tools/driver/step_pause.hpp), so that a stop comes exactly there and the command surely hears
// it: the test stops the driver while the command waits, and lets the command go on only once the
// driver's shutdown has begun. One thread at a time.

#include "tests/support/driver_session.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

namespace quillora::testing {

class DriverPause {
  public:
    DriverPause(std::filesystem::path folder, std::string step)
        : m_folder(std::move(folder)), m_step(std::move(step)) {
        std::filesystem::create_directories(m_folder);
    }
    // The driver's flags that hold it at the step (the first time a command reaches it).
    DriverOptions options() const {
        DriverOptions options;
        options.flags = {"--pause-at", m_step, "--pause-folder", m_folder.string()};
        return options;
    }
    // Whether the command has come to the step (waits a minute at most).
    [[nodiscard]] bool reached() const {
        return eventually([&] { return std::filesystem::exists(m_folder / "paused"); },
                          std::chrono::seconds(60));
    }
    // Whether the driver's shutdown has begun (waits a minute at most).
    [[nodiscard]] bool stopping() const {
        return eventually([&] { return std::filesystem::exists(m_folder / "stopping"); },
                          std::chrono::seconds(60));
    }
    void resume() const { write_text(m_folder / "resume", ""); }
    // Stops the held driver `how` and lets the command go on once the shutdown has begun (the end
    // of input first gives running requests their second), so that the command hears the stop at
    // its next step. Returns the time the stop was sent.
    std::chrono::steady_clock::time_point stop_then_resume(DriverSession& driver,
                                                           DriverSession::Stop how) const {
        auto stopped_at = driver.stop(how);
        bool began = stopping();
        resume();
        EXPECT_TRUE(began) << "the driver's shutdown did not begin";
        return stopped_at;
    }
    // Makes the folder ready for another driver held at the step.
    void reset() const {
        for (const char* name : {"paused", "resume", "stopping"})
            std::filesystem::remove(m_folder / name);
    }

  private:
    std::filesystem::path m_folder;
    std::string m_step;
};

} // namespace quillora::testing
