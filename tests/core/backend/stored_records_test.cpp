#include "core/agent/sessions.hpp"
#include "core/history/history_state.hpp"
#include "core/projects/project_handle.hpp"
#include "core/projects/registry.hpp"
#include "core/proposals/journal.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/review/history_acceptance.hpp"
#include "core/review/review_store.hpp"
#include "platform/json/stored_record.hpp"
#include "platform/runtime/memory_account.hpp"
#include "tests/support/empty_objects.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::empty_objects;
using testing::TempDir;
using testing::TestBackend;

constexpr const char* k_proposal_id = "0b6c2a59-6a55-4d4f-9b2e-4f3f3c1d2a10";
constexpr const char* k_project_id = "5d7f8e8a-1c2b-4a3d-8e9f-0a1b2c3d4e5f";

std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// What a reader gave: empty when it read the record, else its message.
template <class T> std::string outcome(const Result<T>& result) {
    return result ? std::string() : result.error();
}

// One kind of stored record: its file, a record of it with `inner` as the value of a key that the
// reader does not know, the same record with a known key given twice, and its reader.
struct Kind {
    std::string name;
    fs::path file;
    std::uint64_t bound;
    std::function<std::string(const std::string& inner)> record;
    std::string repeated;
    std::string repeated_outcome; // what the repeated key gives, as it always did
    std::function<std::string()> read;
    // What 100,000 levels of nesting under the unknown key give: refused, or (a review file, whose
    // reader skips any depth without recursing) read.
    std::string deep_outcome;
};

class StoredRecords : public ::testing::Test {
  protected:
    TempDir temp;
    TestBackend test{temp.path()};
    const Backend& backend() { return test.backend; }
    fs::path data() { return temp / "data"; }

    std::vector<Kind> kinds() {
        const auto proposal = [](const std::string& inner) {
            return R"({"id":"i","projectId":"p","generation":0,"state":"ready","conflicts":[],"x":)" +
                   inner + "}";
        };
        const std::string review = R"({"projectId":"p","active":true,"before":{},"after":{}})";
        const auto state = data() / "proposals" / k_proposal_id / "state.json";
        const auto journal = data() / "proposals" / k_proposal_id / "application.json";
        const auto stored = data() / "review-p.json";
        const auto intent = data() / (std::string("history-accept-") + k_project_id + ".json");
        return {
            {"registry", data() / "projects.json", k_registry_record_bytes,
             [](const std::string& inner) {
                 return R"([{"id":"i","root":"/r","name":"n","x":)" + inner + "}]";
             },
             R"([{"id":"i","id":"j","root":"/r","name":"n"}])", "",
             [this] { return outcome(load_projects_registry(backend())); },
             "nesting deeper than 512 levels"},
            {"sessions", data() / "sessions.json", k_sessions_record_bytes,
             [](const std::string& inner) {
                 return R"([{"projectId":"p","id":"t","title":"","x":)" + inner + "}]";
             },
             R"([{"projectId":"p","id":"t","id":"u","title":""}])", "duplicate field `id`",
             [this] { return outcome(load_sessions(backend())); },
             "nesting deeper than 512 levels"},
            {"proposal", state, k_proposal_record_bytes, proposal,
             R"({"id":"i","id":"j","projectId":"p","generation":0,"state":"s","conflicts":[]})",
             "duplicate field `id`",
             [this] { return outcome(load_proposal_state(backend(), k_proposal_id)); },
             "recursion limit exceeded"},
            {"journal", journal, k_content_record_bytes,
             [proposal](const std::string& inner) {
                 return R"({"proposal":)" + proposal("0") + R"(,"before":{},"after":{},"x":)" +
                        inner + "}";
             },
             R"({"proposal":)" + proposal("0") + R"(,"before":{},"before":{},"after":{}})",
             "duplicate field `before`",
             [journal] {
                 auto text = read_stored_record(journal, k_content_record_bytes);
                 return text ? outcome(deserialize_journal(*text)) : text.error();
             },
             "recursion limit exceeded"},
            {"stored review", stored, k_content_record_bytes,
             [](const std::string& inner) {
                 return R"({"formatVersion":1,"projectId":"p","active":false,"before":{},)"
                        R"("after":{},"x":)" +
                        inner + "}";
             },
             R"({"formatVersion":1,"projectId":"p","projectId":"q","active":false,)"
             R"("before":{},"after":{}})",
             "", [stored] { return outcome(load_stored_review(stored, false)); }, ""},
            {"acceptance intent", intent, k_content_record_bytes,
             [review](const std::string& inner) {
                 return R"({"review":)" + review + R"(,"paths":[],"implicit":false,"x":)" + inner +
                        "}";
             },
             R"({"review":)" + review + R"(,"paths":[],"implicit":false,"implicit":true})",
             "duplicate field `implicit`",
             [this] { return outcome(read_accept_intent_file(backend(), k_project_id)); },
             "recursion limit exceeded"},
        };
    }
};

void write_record(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    testing::write_text(file, text);
}

// Each stored record read by the one bounded, linear reader: 2 MiB of empty objects under a key it
// does not know is read (skipped or held within the bound, in one pass), deep nesting is refused,
// a known key given twice does as it always did, and a file past the kind's bound is refused by
// name before it is read.
TEST_F(StoredRecords, EachKindIsReadWithinItsBoundsInOnePass) {
    for (const auto& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        write_record(kind.file, kind.record(empty_objects(2 << 20)));
        EXPECT_EQ(kind.read(), "");

        write_record(kind.file, kind.record(nested(100'000)));
        auto deep = kind.read();
        if (kind.deep_outcome.empty())
            EXPECT_EQ(deep, "");
        else
            EXPECT_NE(deep.find(kind.deep_outcome), std::string::npos) << deep;

        write_record(kind.file, kind.repeated);
        auto repeated = kind.read();
        if (kind.repeated_outcome.empty())
            EXPECT_EQ(repeated, "");
        else
            EXPECT_NE(repeated.find(kind.repeated_outcome), std::string::npos) << repeated;

        // A sparse file one byte past the bound: refused on its size alone.
        int file = ::open(kind.file.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(file, 0);
        ASSERT_EQ(::ftruncate(file, static_cast<off_t>(kind.bound + 1)), 0);
        ::close(file);
        EXPECT_EQ(kind.read(), kind.file.native() + ": record larger than " +
                                   std::to_string(kind.bound) + " bytes");
    }
}

// The records are read within the process's whole: one that the whole could never hold (with
// what it is decoded into, for the records that carry files' contents) is refused by name before
// it is read; one within it is read, and nothing stays counted once the reading is over.
TEST_F(StoredRecords, ARecordPastTheWholeIsRefusedBeforeItIsRead) {
    constexpr std::size_t k_whole = std::size_t(4) << 20;
    MemoryAccount& account = MemoryAccount::process();
    auto project = temp / "paper";
    fs::create_directories(project / ".codexorvel");
    auto state_file = project / ".codexorvel" / "history-state.json";
    auto read_state = [&] {
        auto opening = ProjectHandle::open(project);
        if (!opening)
            return opening.error();
        return outcome(load_history_state(*opening, project));
    };
    struct Counted {
        std::string name;
        fs::path file;
        std::string shown; // how its refusal names it
        std::size_t largest;
        std::function<std::string()> read;
    };
    std::vector<Counted> counted;
    for (auto& kind : kinds())
        if (kind.name == "registry" || kind.name == "sessions")
            counted.push_back({kind.name, kind.file, kind.file.native(), k_whole, kind.read});
        else if (kind.name == "stored review" || kind.name == "acceptance intent")
            counted.push_back({kind.name, kind.file, kind.file.native(), k_whole / 2, kind.read});
    counted.push_back(
        {"history state", state_file, ".codexorvel/history-state.json", k_whole / 2, read_state});
    for (const auto& kind : counted) {
        SCOPED_TRACE(kind.name);
        write_record(kind.file, "");
        int file = ::open(kind.file.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(file, 0);
        ASSERT_EQ(::ftruncate(file, static_cast<off_t>(kind.largest + 1)), 0);
        ::close(file);
        account.set_whole(k_whole);
        auto refused = kind.read();
        account.set_whole(0);
        EXPECT_EQ(refused, kind.shown + ": larger than the " + std::to_string(kind.largest) +
                               " bytes the program may hold");
        EXPECT_EQ(account.counted(), 0u);
    }
    // Within the whole, each is read as before.
    for (auto& kind : kinds()) {
        if (kind.name != "registry" && kind.name != "sessions" && kind.name != "acceptance intent")
            continue;
        SCOPED_TRACE(kind.name);
        write_record(kind.file, kind.record(empty_objects(256 << 10)));
        account.set_whole(k_whole * 64);
        auto read = kind.read();
        account.set_whole(0);
        EXPECT_EQ(read, "");
        EXPECT_EQ(account.counted(), 0u);
    }
}

// The history state is decoded straight from its text: the same shapes, in one pass.
TEST(StoredHistoryState, IsReadInOnePass) {
    const auto state = [](const std::string& inner) {
        return R"({"includePrompt":true,"x":)" + inner + "}";
    };
    EXPECT_EQ(outcome(parse_history_state(state(empty_objects(2 << 20)))), "");
    EXPECT_NE(outcome(parse_history_state(state(nested(100'000)))).find("recursion limit exceeded"),
              std::string::npos);
    EXPECT_NE(outcome(parse_history_state(R"({"includePrompt":true,"includePrompt":false})"))
                  .find("duplicate field `includePrompt`"),
              std::string::npos);
}

} // namespace
} // namespace quillora
