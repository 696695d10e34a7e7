// Files libgit2 opens by names it derives itself, tried through the driver with a second project
// Q beside: a named pipe at any of them, or one exchanged with the file while steps run, makes
// the step answer at once naming it, and Q's history answers meanwhile. Every wait here has a
// deadline: a hang is a failure, never a stuck test.
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <thread>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DriverOptions;
using testing::DriverSession;
using testing::git;
using testing::TempDir;
using testing::write_text;

std::string register_project(DriverSession& driver, const fs::path& root) {
    auto registered = driver.call("project_register", {{"root", root.string()}});
    EXPECT_TRUE(registered.contains("ok")) << registered.dump();
    return registered.contains("ok") ? registered["ok"]["id"].get<std::string>() : std::string();
}

// One history operation of `id`, answered within `limit` (none: no answer came).
std::optional<Json> history(DriverSession& driver, const std::string& id,
                            const std::string& operation, const Json& args = Json::object(),
                            std::chrono::milliseconds limit = 30s) {
    return driver.request("project_service",
                          {{"projectId", id}, {"operation", operation}, {"args", args}}, limit);
}

void make_fifo(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

// A driver whose user (HOME) is a scratch folder, with two projects whose histories exist: P,
// which the rows spoil, and Q beside it. P is made by git itself, so that a row may lay it out
// as git allows (a linked worktree, a common folder apart).
struct TwoProjects {
    explicit TwoProjects(std::function<void(TwoProjects&)> layout = {}) {
        fs::create_directories(home);
        write_text(home / ".gitconfig", "[user]\n\tname = Tester\n\temail = t@example.com\n");
        write_text(main / "main.tex", "main\n");
        write_text(q / "main.tex", "q\n");
        git(main, {"init", "-q"});
        git(main, {"add", "-A"});
        git(main, {"commit", "-q", "-m", "first"});
        if (layout)
            layout(*this);
        else
            p = main;
    }
    void start() {
        DriverOptions options;
        options.environment = {{"HOME", home.string()}};
        options.unset = {"XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_DIR"};
        driver.emplace(root, options);
        p_id = register_project(*driver, p);
        q_id = register_project(*driver, q);
        auto made = history(*driver, q_id, "history_init");
        ASSERT_TRUE(made && made->contains("ok")) << (made ? made->dump() : "no answer");
    }
    std::string branch() const {
        auto name = git(p, {"symbolic-ref", "HEAD"}).output;
        name.erase(name.find_last_not_of('\n') + 1);
        return name;
    }
    TempDir dir;
    fs::path root = dir / "app";
    fs::path home = root / "home";
    fs::path main = dir / "main";
    fs::path p;
    fs::path q = dir / "q";
    std::optional<DriverSession> driver;
    std::string p_id, q_id;
};

// A name libgit2 reads by itself and how a pipe is put there.
struct PipeRow {
    const char* name; // the row's name in the test's listing
    const char* what;
    std::function<void(TwoProjects&)> layout;    // none: P is the repository itself
    std::function<fs::path(TwoProjects&)> plant; // the pipe, once the driver runs
    // Whether a step's answer names the pipe. A plain repository's own "gitdir" is read by no
    // step; a branch that cannot be read is answered as a paused history.
    bool named = true;
};
void PrintTo(const PipeRow& row, std::ostream* out) {
    *out << row.what;
}

std::vector<PipeRow> pipe_rows() {
    auto worktree = [](TwoProjects& t) {
        t.p = t.dir / "linked";
        ASSERT_EQ(git(t.main, {"worktree", "add", "-q", t.p.string()}).exit_code, 0);
    };
    auto common_apart = [](TwoProjects& t) {
        // The git folder keeps HEAD and the index; the rest lies in "common", named with a tab
        // after it, as libgit2 trims it.
        t.p = t.main;
        fs::rename(t.main / ".git", t.dir / "common");
        fs::create_directories(t.main / ".git");
        fs::rename(t.dir / "common", t.main / ".git/common");
        fs::copy_file(t.main / ".git/common/HEAD", t.main / ".git/HEAD");
        fs::rename(t.main / ".git/common/index", t.main / ".git/index");
        write_text(t.main / ".git/commondir", "./common\t\n");
    };
    return {
        {"worktree_gitdir", "a linked worktree's gitdir", worktree,
         [](TwoProjects& t) {
             auto gitdir = t.main / ".git/worktrees/linked/gitdir";
             make_fifo(gitdir);
             return gitdir;
         }},
        {"git_folder_gitdir",
         "the git folder's gitdir",
         {},
         [](TwoProjects& t) {
             make_fifo(t.p / ".git/gitdir");
             return t.p / ".git/gitdir";
         },
         false},
        {"user_gitconfig",
         "the user's ~/.gitconfig",
         {},
         [](TwoProjects& t) {
             make_fifo(t.home / ".gitconfig");
             return t.home / ".gitconfig";
         }},
        {"user_config_git_config",
         "the user's ~/.config/git/config",
         {},
         [](TwoProjects& t) {
             make_fifo(t.home / ".config/git/config");
             return t.home / ".config/git/config";
         }},
        {"include_two_deep",
         "a file the user's configuration includes, two deep",
         {},
         [](TwoProjects& t) {
             write_text(t.home / ".gitconfig", "[include]\n\tpath = ~/one.conf\n");
             write_text(t.home / "one.conf", "[include]\n\tpath = two.conf\n");
             make_fifo(t.home / "two.conf");
             return t.home / "two.conf";
         }},
        {"include_after_byte_order_mark",
         "an include after a byte-order mark",
         {},
         [](TwoProjects& t) {
             auto config = testing::read_text(t.p / ".git/config");
             write_text(t.p / ".git/config", "\xEF\xBB\xBF[include]\n\tpath = ../pipe\n" + config);
             make_fifo(t.p / "pipe");
             return t.p / "pipe";
         }},
        {"commondir_with_white_space", "commondir with white space after it", common_apart,
         [](TwoProjects& t) {
             make_fifo(t.p / ".git/common/config");
             return t.p / ".git/common/config";
         }},
        {"reference_chain",
         "a reference chain to a pipe",
         {},
         [](TwoProjects& t) {
             write_text(t.p / ".git" / t.branch(), "ref: refs/heads/deep\n");
             make_fifo(t.p / ".git/refs/heads/deep");
             return t.p / ".git/refs/heads/deep";
         },
         false},
    };
}

// Each name no list of names looked at, a test of its own: P's status, snapshot and list answer
// at once, a step that reads the pipe naming it; Q's status answers.
class GuardedOpensPipes : public ::testing::TestWithParam<PipeRow> {};

TEST_P(GuardedOpensPipes, APipeWhereLibgit2ReadsByItsOwnNamesAnswersAtOnce) {
    const PipeRow& row = GetParam();
    TwoProjects t(row.layout);
    t.start();
    auto pipe = row.plant(t);
    write_text(t.p / "new.tex", "new\n");
    int named_it = 0;
    for (const char* operation : {"history_status", "history_snapshot", "history_list"}) {
        SCOPED_TRACE(operation);
        Json args = Json::object();
        if (std::string(operation) == "history_snapshot")
            args = {{"message", "docs: snap"}};
        auto answer = history(*t.driver, t.p_id, operation, args);
        ASSERT_TRUE(answer) << "no answer";
        auto text = answer->dump();
        if (text.find(pipe.filename().string() + " is not a regular file") != std::string::npos)
            ++named_it;
    }
    if (row.named) {
        EXPECT_GT(named_it, 0) << "no step named the pipe";
    }
    // The user's configuration is every repository's: Q answers, refused by name then too.
    auto near = history(*t.driver, t.q_id, "history_status");
    ASSERT_TRUE(near) << "Q got no answer";
    if (pipe.parent_path() != t.home && pipe.parent_path() != t.home / ".config/git") {
        EXPECT_TRUE(near->contains("ok")) << near->dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Names, GuardedOpensPipes, ::testing::ValuesIn(pipe_rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// Exchanges `place` and a named pipe at `aside` (renameat2 RENAME_EXCHANGE) in a loop on a thread
// of its own, making a new pipe at `aside` whenever a step's write took the old one's name. Ends
// with the file at `place`.
class Exchanger {
  public:
    Exchanger(fs::path place, fs::path aside)
        : m_place(std::move(place)), m_aside(std::move(aside)) {
        make_fifo(m_aside);
        m_thread = std::thread([this] {
            while (!m_stop) {
                if (!fs::is_fifo(fs::symlink_status(m_place)) &&
                    !fs::is_fifo(fs::symlink_status(m_aside))) {
                    fs::remove(m_aside);
                    ::mkfifo(m_aside.c_str(), 0644);
                }
                if (::renameat2(AT_FDCWD, m_place.c_str(), AT_FDCWD, m_aside.c_str(),
                                RENAME_EXCHANGE) == 0)
                    ++m_exchanges;
            }
            if (fs::is_fifo(fs::symlink_status(m_place)))
                ::renameat2(AT_FDCWD, m_place.c_str(), AT_FDCWD, m_aside.c_str(), RENAME_EXCHANGE);
        });
    }
    ~Exchanger() {
        m_stop = true;
        m_thread.join();
    }
    int exchanges() const { return m_exchanges; }

  private:
    fs::path m_place, m_aside;
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_exchanges = 0;
    std::thread m_thread;
};

// The flip row: for each file libgit2 reads by name (a test of its own), a thread exchanges it
// with a named pipe while snapshots, labels and status run on P. Every step answers (done, or
// refused naming the file), and Q's history answers meanwhile. Without the construction a step
// waits for a writer of the pipe (guarded_opens_test shows it); here none does.
class GuardedOpensExchanges : public ::testing::TestWithParam<std::string> {};

TEST_P(GuardedOpensExchanges, AFileExchangedWithAPipeWhileStepsRunNeverHoldsAStep) {
    TwoProjects t;
    git(t.p, {"tag", "first"});
    git(t.p, {"pack-refs", "--all"});
    write_text(t.p / ".gitignore", "*.log\n");
    write_text(t.p / ".git/info/exclude", "*.bak\n");
    t.start();
    auto listed = history(*t.driver, t.p_id, "history_list");
    ASSERT_TRUE(listed && listed->contains("ok") && !(*listed)["ok"].empty())
        << (listed ? listed->dump() : "no answer");
    auto snapshot_id = (*listed)["ok"][0]["id"].get<std::string>();
    // The branch's file is named by where HEAD points.
    const std::string name = GetParam() == "branch" ? ".git/" + t.branch() : GetParam();
    constexpr int k_rounds = 15;
    int steps = 0;
    int refused = 0;
    {
        Exchanger exchanger(t.p / name, t.dir / "aside.pipe");
        for (int round = 0; round < k_rounds; ++round) {
            write_text(t.p / ("round" + std::to_string(round % 3) + ".tex"),
                       name + std::to_string(round) + "\n");
            const std::vector<std::pair<std::string, Json>> operations = {
                {"history_snapshot", {{"message", "docs: round"}}},
                {"history_add_label",
                 {{"snapshotId", snapshot_id},
                  {"label", "l" + std::to_string(steps) + "-" + std::to_string(round)}}},
                {"history_status", Json::object()},
            };
            for (const auto& [operation, args] : operations) {
                auto answer = history(*t.driver, t.p_id, operation, args);
                ASSERT_TRUE(answer) << operation << " got no answer";
                ++steps;
                if (!answer->contains("ok")) {
                    ++refused;
                    auto text = answer->dump();
                    EXPECT_EQ(text.find("json.exception"), std::string::npos) << text;
                }
            }
            if (round % 5 == 0) {
                auto near = history(*t.driver, t.q_id, "history_status");
                ASSERT_TRUE(near) << "Q got no answer";
                EXPECT_TRUE(near->contains("ok")) << near->dump();
            }
        }
        EXPECT_GT(exchanger.exchanges(), 0);
    }
    EXPECT_EQ(steps, 3 * k_rounds);
    RecordProperty("refused_steps", refused);
    // Once the file stays put, P's history goes on.
    write_text(t.p / "after.tex", "after\n");
    auto after = history(*t.driver, t.p_id, "history_snapshot", {{"message", "docs: after"}});
    ASSERT_TRUE(after) << "no answer";
    // An exchange that fell between a step's write of the branch (or of the index) and the
    // exchanger's own look puts the older file back: the branch then moved, or the index changed,
    // outside the program, and the step says so.
    std::string error = after->contains("error") && after->at("error").is_string()
                            ? after->at("error").get<std::string>()
                            : std::string();
    bool paused = error.starts_with("History retry paused: branch or HEAD changed") ||
                  error == "History paused: commit or unstage externally staged changes first";
    EXPECT_TRUE(after->contains("ok") || paused) << after->dump();
}

INSTANTIATE_TEST_SUITE_P(Names, GuardedOpensExchanges,
                         ::testing::Values(".gitignore", ".git/info/exclude", ".git/config",
                                           ".git/index", ".git/HEAD", "branch", ".git/packed-refs"),
                         [](const auto& info) {
                             std::string name;
                             for (char c : info.param)
                                 if (std::isalnum(static_cast<unsigned char>(c)))
                                     name += c;
                                 else if (!name.empty() && name.back() != '_')
                                     name += '_';
                             return name;
                         });

} // namespace
} // namespace quillora
