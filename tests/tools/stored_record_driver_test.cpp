// A damaged or hostile data folder, through the driver held to a memory limit: stored records far
// past their bound, costly within it, or of many empty objects. The driver starts, names the record
// it passed over at start, and answers every command that reads one with an error naming it.

#include "platform/json/stored_record.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/empty_objects.hpp"
#include "tests/support/memory_limit.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::DriverSession;
using testing::empty_objects;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::size_t k_record_mib = std::size_t(1) << 20;
// Under which a registry of 100 MiB of empty objects, read as a whole value, ended the driver.
constexpr std::size_t k_record_limit_mib = 2048;
constexpr auto k_record_slow = 300s;
constexpr const char* k_proposal_id = "0b6c2a59-6a55-4d4f-9b2e-4f3f3c1d2a10";

std::string error_of(const std::optional<Json>& answer) {
    if (!answer || !answer->contains("error") || !(*answer)["error"].is_string())
        return answer ? answer->dump().substr(0, 300) : "no answer";
    return (*answer)["error"].get<std::string>();
}

TEST(HostileStoredRecords, TheDriverStartsAndAnswersNamingEachDamagedRecord) {
    TempDir dir;
    const fs::path data = dir / "data";
    const fs::path registry = data / "projects.json";
    const fs::path sessions = data / "sessions.json";
    fs::create_directories(data / "proposals" / k_proposal_id);
    // Far past the bound of both the registry and the sessions.
    const std::string far_past = empty_objects(100 * k_record_mib);
    testing::write_text(registry, far_past);
    // A proposal record of 2 MiB of empty objects: the start-up recovery reads it in one pass.
    testing::write_text(data / "proposals" / k_proposal_id / "state.json",
                        empty_objects(2 * k_record_mib));
    fs::create_directories(dir / "project");

    auto options = testing::memory_limited(k_record_limit_mib);
    options.flags.push_back("--announce-start-up-settled");
    DriverSession driver(dir.path(), options);
    ASSERT_TRUE(driver.wait_for_event("driver-start-up-settled", k_record_slow))
        << driver.stderr_text();
    const std::string too_large = registry.native() + ": record larger than " +
                                  std::to_string(k_registry_record_bytes) + " bytes";
    // The start-up's lines on the error stream are read on a thread of their own, which may come
    // after the event on the output.
    auto said = [&](const std::string& text) {
        return testing::eventually(
            [&] { return driver.stderr_text().find(text) != std::string::npos; }, 60s);
    };
    EXPECT_TRUE(said("[start-up] registry skipped: " + too_large))
        << driver.stderr_text().substr(0, 2000);
    EXPECT_TRUE(
        said(std::string("[start-up] proposal ") + k_proposal_id + " skipped: invalid type"))
        << driver.stderr_text().substr(0, 2000);

    auto args = Json{{"root", (dir / "project").native()}};
    EXPECT_EQ(error_of(driver.request("project_register", args, k_record_slow)), too_large);

    // A sound registry, and sessions past their bound.
    testing::write_text(registry, "[]");
    auto project = driver.request("project_register", args, k_record_slow);
    ASSERT_TRUE(project && project->contains("ok")) << error_of(project);
    testing::write_text(sessions, far_past);
    EXPECT_EQ(error_of(driver.request("codex_sessions", {{"projectId", (*project)["ok"]["id"]}},
                                      k_record_slow)),
              sessions.native() + ": record larger than " +
                  std::to_string(k_sessions_record_bytes) + " bytes");

    driver.close_input();
    EXPECT_EQ(driver.wait_exit(60s), 0) << driver.stderr_text().substr(0, 2000);
}

// A registry within its bound but costing past the value bound in memory is refused for its cost,
// and the driver goes on. The bound is lowered to 1 MiB (QUILLORA_STORED_JSON_BYTES), so that
// 256 KiB of empty objects pass it: reading past the stated 256 MiB took most of a minute under
// the sanitizers; the stated bound is the bounded reader's own test.
TEST(HostileStoredRecords, ARegistryCostingPastTheValueBoundIsRefusedForItsCost) {
    constexpr std::size_t k_value_bound = k_record_mib;
    TempDir dir;
    const fs::path registry = dir / "data" / "projects.json";
    fs::create_directories(dir / "project");
    auto options = testing::memory_limited(k_record_limit_mib);
    options.flags.push_back("--announce-start-up-settled");
    options.environment.emplace_back("QUILLORA_STORED_JSON_BYTES", std::to_string(k_value_bound));
    DriverSession driver(dir.path(), options);
    // Written once the start-up has read the data folder, so that only the command reads it.
    ASSERT_TRUE(driver.wait_for_event("driver-start-up-settled", k_record_slow))
        << driver.stderr_text();
    auto args = Json{{"root", (dir / "project").native()}};

    testing::write_text(registry, empty_objects(256 * 1024));
    EXPECT_EQ(error_of(driver.request("project_register", args, k_record_slow)),
              registry.native() + ": value larger than " + std::to_string(k_value_bound) +
                  " bytes in memory");

    testing::write_text(registry, "[]");
    auto project = driver.request("project_register", args, k_record_slow);
    ASSERT_TRUE(project && project->contains("ok")) << error_of(project);
    driver.close_input();
    EXPECT_EQ(driver.wait_exit(60s), 0) << driver.stderr_text().substr(0, 2000);
}

} // namespace
} // namespace quillora
