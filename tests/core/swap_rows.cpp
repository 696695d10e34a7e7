/*
 * Renames a folder aside, puts a symbolic link in its place and restores it, round after round on
 * a background thread, while a test works on the same path. Atomic flags carry the stop request
 * and the progress between the threads; the failure text is a plain string, to be read once stop()
 * has joined. The fixture builds the project and the outside tree for each test, and shares one
 * lazily started server across the suite.
 */
#include "tests/core/swap_rows.hpp"

#include "core/services/project_service.hpp"
#include "platform/json/json_pieces.hpp"
#include "tests/core/history/git_oracle.hpp"

#include <unistd.h>

#include <chrono>

namespace quillora::swap_rows {

namespace fs = std::filesystem;
using testing::git;
using testing::write_text;

namespace {

constexpr int k_rounds = 2000;
constexpr auto k_hold = std::chrono::microseconds(200);

fs::path server_dir() {
    return fs::temp_directory_path() / ("quillora-swap-rows-" + std::to_string(::getpid()));
}

} // namespace

// The thread is the last member declared, so the paths, the flags and m_lost exist before run()
// uses them.
Flipper::Flipper(fs::path place, fs::path aside, fs::path target)
    : m_place(std::move(place)), m_aside(std::move(aside)), m_target(std::move(target)),
      m_thread([this] { run(); }) {}

Flipper::~Flipper() {
    stop();
}

void Flipper::wait_first_swap() const {
    while (!m_swapped && m_rounds == 0 && !m_stop)
        std::this_thread::yield();
}

void Flipper::stop() {
    // The flag is looked at between rounds, so a round under way still puts the folder back before
    // the join returns.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void Flipper::run() {
    for (; m_rounds < k_rounds && !m_stop; ++m_rounds) {
        std::error_code error;
        fs::rename(m_place, m_aside, error);
        if (error)
            return lose("aside", error);
        fs::create_directory_symlink(m_target, m_place, error);
        if (error) {
            lose("link", error);
            return put_back();
        }
        m_swapped = true;
        std::this_thread::sleep_for(k_hold);
        // This removes the link itself, not its target. If it fails, the folder cannot be renamed
        // onto the link and put_back() records "back".
        fs::remove(m_place, error);
        put_back();
        if (!m_lost.empty())
            return;
        std::this_thread::sleep_for(k_hold);
    }
}

void Flipper::put_back() {
    std::error_code error;
    fs::rename(m_aside, m_place, error);
    if (error)
        lose("back", error);
}

void Flipper::lose(const char* step, const std::error_code& error) {
    // Set on failure too, so that wait_first_swap() does not wait for a link that never came.
    m_swapped = true;
    // The first failure wins: after "link", a failing put_back() does not overwrite it.
    if (m_lost.empty())
        m_lost = std::string(step) + ": " + error.message();
}

namespace {
testing::FakeSyncServer* started_server = nullptr;
} // namespace

testing::FakeSyncServer* SwapRows::server() {
    if (!started_server)
        started_server = new testing::FakeSyncServer(server_dir());
    return started_server;
}

void SwapRows::SetUpTestSuite() {}

void SwapRows::TearDownTestSuite() {
    delete started_server;
    started_server = nullptr;
    fs::remove_all(server_dir());
}

void SwapRows::SetUp() {
    write_text(root / "main.tex", k_document);
    write_text(root / "sub/a.tex", "inside a\n");
    // The marker text tells content read through the link from the project's own.
    write_text(outside / "main.tex", std::string(k_outside) + " main\n");
    write_text(outside / "sub/a.tex", std::string(k_outside) + " a\n");
    write_text(outside / "only-outside.tex", std::string(k_outside) + " only\n");
    testing::git_init(outside);
    ASSERT_EQ(git(outside, {"add", "-A"}).exit_code, 0);
    ASSERT_EQ(git(outside, {"commit", "-q", "-m", "theirs"}).exit_code, 0);
    ASSERT_EQ(git(outside, {"tag", "theirs"}).exit_code, 0);
    project = *register_project(test.backend, root);
    auto made = service("history_init");
    ASSERT_TRUE(made) << made.error();
}

Result<std::string> SwapRows::service(const std::string& operation, Json args) {
    auto reply = run_project_service(test.backend, project.id, operation, args);
    if (!reply)
        return failure(reply.error());
    if (reply->json_text.empty())
        return join_json_pieces(reply->pieces);
    return reply->json_text;
}

std::string SwapRows::project_file(const std::string& path) const {
    return testing::read_text(root / path);
}

Json nothing(SwapRows&) {
    return Json::object();
}

void any(SwapRows&, const Json&, const std::string&) {}

} // namespace quillora::swap_rows
