#pragma once
// The fixture of the commands x swaps rows: a registered project with history, an outside tree
// beside it (files of the same names, a git repository with a tag), and a thread that flips a
// folder of the project with a link into the outside tree while a command runs.
#include "core/projects/registry.hpp"
#include "platform/json/json_store.hpp"
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace quillora::swap_rows {

inline constexpr const char* k_outside = "OUTSIDE";
inline constexpr const char* k_key = "test-key";

inline constexpr const char* k_document = R"(\documentclass{article}
\begin{document}
Inside the project.
\input{sub/a}
\end{document}
)";

// Swaps `place` for a link to `target` and back (the entry put aside at `aside`), on a thread of
// its own, until stopped or a bounded number of rounds is done. It ends with the original entry
// back at `place`, unless a round could not be finished: lost() then says which step failed,
// "aside" when nothing was at `place` to put aside (the command moved it), "link" or "back" when
// something else took the name meanwhile.
class Flipper {
  public:
    Flipper(std::filesystem::path place, std::filesystem::path aside, std::filesystem::path target);
    ~Flipper();
    Flipper(const Flipper&) = delete;
    Flipper& operator=(const Flipper&) = delete;
    // Returns once the first round has swapped the link in (or the flipper gave up).
    void wait_first_swap() const;
    void stop();
    int rounds() const { return m_rounds; }
    const std::string& lost() const { return m_lost; }

  private:
    void run();
    void put_back();
    void lose(const char* step, const std::error_code& error);
    std::filesystem::path m_place, m_aside, m_target;
    std::atomic<bool> m_stop = false;
    std::atomic<bool> m_swapped = false;
    std::atomic<int> m_rounds = 0;
    std::string m_lost;
    std::thread m_thread;
};

// Before the command: a link at the registered path. While it runs: the registered path, or its
// folder "sub", flipping between the folder and a link into the outside tree.
enum class Swap { LinkBefore, RootFlipping, SubFlipping };

class SwapRows;

// One command: what it needs made first, the command itself (its answer text or its failure),
// and what an ok answer must have done in the project.
struct Row {
    std::string name;
    std::function<Json(SwapRows&)> prepare;
    std::function<Result<std::string>(SwapRows&, const Json&)> run;
    std::function<void(SwapRows&, const Json&, const std::string&)> done;
    // A folder the command may make in the outside tree when the path it was given led there
    // through the link (a new project's destination): empty for none.
    std::string made_outside = {};
    // The static link is already a row of the table in handle_swap_test.cpp.
    bool flips_only = false;
};

// The rows of the commands that change the project through several files, or take it by path.
std::vector<Row> changing_rows();
// The flipping rows of the commands whose static link handle_swap_test.cpp holds.
std::vector<Row> flipping_rows();

class SwapRows : public ::testing::TestWithParam<std::tuple<std::size_t, Swap>> {
  public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // The operation's answer text (a reply in pieces joined).
    Result<std::string> service(const std::string& operation, Json args = Json::object());
    std::string project_file(const std::string& path) const;
    // Whether sub/ stayed in place through the command (it flips in one of the swaps).
    bool sub_steady() const { return std::get<1>(GetParam()) != Swap::SubFlipping; }

    // The web service of the rows that sync, started by the first row that asks for it (most
    // rows never do, and a start is a program's start).
    static testing::FakeSyncServer* server();

    testing::TempDir temp;
    testing::TestBackend test{temp / "backend"};
    std::filesystem::path root = temp / "project";
    std::filesystem::path outside = temp / "outside";
    Project project;
    std::map<std::string, std::string> outside_before;
};

// Nothing made first; no work to check after an ok answer.
Json nothing(SwapRows&);
void any(SwapRows&, const Json&, const std::string&);

} // namespace quillora::swap_rows
