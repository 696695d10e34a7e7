/*
 * Checks how the driver finds uv and judges its answer, and which installer addresses are
 * accepted. The status tests copy a fake uv into a folder on PATH, into the home's .local/bin,
 * both or neither, steer it through environment variables and compare the driver's answer. The
 * address test calls the check directly and fetches nothing.
 */
#include "core/environment/uv_installer_fetch.hpp"

#include "tests/support/driver_session.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

using testing::DriverOptions;
using testing::DriverSession;
using testing::TempDir;
using testing::write_executable;

void install_fake_uv(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(std::filesystem::path(QUILLORA_SOURCE_DIR) / "tests/fakes/uv",
                               folder / "uv", std::filesystem::copy_options::overwrite_existing);
}

DriverOptions uv_options(const TempDir& dir,
                         std::vector<std::pair<std::string, std::string>> more = {}) {
    // The cases without uv in dir/bin rely on /usr/bin and /bin holding no uv, since PATH is
    // searched before the home folders.
    more.emplace_back("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    more.emplace_back("FAKE_UV_LOG", (dir / "uv.log").string());
    return DriverOptions{more, {"XDG_BIN_HOME"}};
}

Json not_installed() {
    return Json{{"installed", false}, {"binary_path", nullptr}, {"version", nullptr}};
}

TEST(UvStatus, FindsUvOnPathBeforeTheHomeFoldersAndJudgesItsAnswer) {
    struct Case {
        const char* name;
        bool on_path;
        bool in_local_bin;
        std::vector<std::pair<std::string, std::string>> switches;
        std::string expected_path; // "" when not installed; "bin" or "local"
    };
    // The last row has a uv on PATH that exits with 2: finding the file is not enough, and the
    // answer then carries no path.
    const Case cases[] = {
        {"path wins", true, true, {}, "bin"},
        {"local bin", false, true, {}, "local"},
        {"nowhere", false, false, {}, ""},
        {"exit 2", true, false, {{"FAKE_UV_VERSION_EXIT", "2"}}, ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::filesystem::create_directories(dir / "bin");
        if (c.on_path)
            install_fake_uv(dir / "bin");
        if (c.in_local_bin)
            install_fake_uv(dir / "home/.local/bin");
        DriverSession driver(dir.path(), uv_options(dir, c.switches));
        // The number is kept because the same answer is fetched again below with its keys in
        // order.
        int request = driver.send("check_uv_status");
        auto answer = driver.wait_for_answer(request);
        ASSERT_TRUE(answer) << c.name;
        if (c.expected_path.empty()) {
            EXPECT_EQ((*answer)["ok"], not_installed()) << c.name;
            continue;
        }
        auto expected = c.expected_path == "bin" ? dir / "bin/uv" : dir / "home/.local/bin/uv";
        // Keys in their order; the version without its line break.
        EXPECT_EQ((*driver.ordered_answer(request))["ok"].dump(),
                  "{\"installed\":true,\"binary_path\":\"" + expected.string() +
                      "\",\"version\":\"uv 0.8.22 (fake)\"}")
            << c.name;
    }
}

TEST(UvStatus, AHangingUvGivesNotInstalledAtShutdown) {
    TempDir dir;
    install_fake_uv(dir / "bin");
    DriverSession driver(dir.path(), uv_options(dir, {{"FAKE_UV_HANG", "1"}}));
    int request = driver.send("check_uv_status");
    // The log shows that the fake uv has started. A shutdown sent earlier could get the request
    // refused instead of cutting off a running uv. The pauses add up to about 30 s at most (3000
    // times 10 ms).
    for (int i = 0; i < 3000 && testing::read_text(dir / "uv.log").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    driver.send_line("{\"shutdown\":true}");
    auto answer = driver.wait_for_answer(request, std::chrono::seconds(30));
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], not_installed());
    // Once shutdown has begun the command is refused.
    EXPECT_EQ((*driver.request("check_uv_status"))["error"], "Backend is shutting down");
}

TEST(UvInstaller, OnlyHttpsOrLoopbackHttpAddressesAreFetched) {
    struct Case {
        const char* url;
        const char* error; // nullptr: accepted
    };
    // The scheme is matched without regard to case, and ftp fails even on loopback. The host is
    // what follows any user part, compared whole: "example.org@evil" names evil, and
    // "127.0.0.1.example.org" is no loopback address despite how it begins.
    const Case cases[] = {
        {"https://astral.sh/uv/0.8.22/install.sh", nullptr},
        {"HTTPS://example.org/x", nullptr},
        {"http://127.0.0.1:8080/install.sh", nullptr},
        {"http://localhost/install.sh", nullptr},
        {"http://[::1]:9/install.sh", nullptr},
        {"http://user@127.0.0.1/x", nullptr},
        {"http://example.org/install.sh", "plain http is accepted only for loopback addresses"},
        {"http://127.0.0.1.example.org/x", "plain http is accepted only for loopback addresses"},
        {"http://example.org@evil/x", "plain http is accepted only for loopback addresses"},
        {"file:///etc/passwd", "unsupported protocol"},
        {"ftp://127.0.0.1/x", "unsupported protocol"},
        {"install.sh", "unsupported protocol"},
    };
    for (const Case& c : cases) {
        auto checked = check_installer_address(c.url);
        if (!c.error) {
            EXPECT_TRUE(checked) << c.url;
            continue;
        }
        // An address wrongly accepted compares as "accepted", so error() is read only when there
        // is one.
        EXPECT_EQ(checked ? std::string("accepted") : checked.error(), c.error) << c.url;
    }
}

} // namespace
} // namespace quillora
