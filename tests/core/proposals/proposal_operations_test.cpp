// The proposal operations of `project_service` through the headless driver, on a git project
// with proposals made the way an agent turn makes them.
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "core/review/project_lock.hpp"
#include "core/review/review_store.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/support/driver_session.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using Texts = std::map<std::string, std::string>;

// Compared for exact equality in ConflictRepairAndDiscard, where the diagnostics JSON is appended
// directly, so the trailing space after "Diagnostics:" is part of the expected prompt.
const char* const k_repair_text =
    "Repair the proposal against the refreshed main document in this workspace. Cleanly merged "
    "changes are already present. Exact original base and intended result files, including "
    "binary assets, are available at .codexorvel/repair-intent/before and "
    ".codexorvel/repair-intent/after. Preserve other accepted work. Resolve these conflicts and "
    "intended changes, then leave the result for review; do not apply it. Diagnostics: ";

// Builds a ten-line text whose first and last lines vary around eight fixed ones. That distance
// lets edits at the two ends merge: lines("one", "10") and lines("1", "ten") against lines("1",
// "10") give lines("one", "ten"). Two different edits of the first line, such as "one" and "uno",
// conflict instead.
std::string lines(const std::string& first, const std::string& last) {
    return first + "\n2\n3\n4\n5\n6\n7\n8\n9\n" + last + "\n";
}

// Gives each test its own project, one proposal ready for review and a driver session on the same
// folder. Tests play the user by writing to the project folder directly, send operations through
// the session, then check the answer, the events, the files on disk and the git history against
// one another.
class ProposalOperations : public ::testing::Test {
  protected:
    // The proposal covers each kind of change: main.tex is modified, new.tex and empty.tex are
    // added, and old.tex is deleted, which nullopt stands for, while an empty string means a file
    // with no bytes. keep.tex and fig.bin stay untouched. The explicit length 6 for fig.bin is
    // needed because its text holds a zero byte, where a plain C string would end.
    ProposalOperations()
        : project({{"main.tex", lines("1", "10")},
                   {"old.tex", "old\n"},
                   {"keep.tex", "keep\n"},
                   {"fig.bin", std::string("\x89PNG\0\xff", 6)}}),
          proposal(project.make_proposal({{"main.tex", lines("one", "10")},
                                          {"new.tex", "new\n"},
                                          {"old.tex", std::nullopt},
                                          {"empty.tex", ""}},
                                         "Polish the introduction")) {}

    // Adds the proposal's id and generation to the arguments, replacing entries of the same name.
    // Both come from the copy taken when the fixture was built, so this suits requests only while
    // the stored generation is unchanged; a conflicting apply and a repair leave it so, as the
    // later discard with the same arguments shows.
    Json args(Json extra = Json::object()) const {
        extra["proposalId"] = proposal.id;
        extra["generation"] = proposal.generation;
        return extra;
    }
    Json service(const std::string& operation, const Json& arguments) {
        return session.service(project.id(), operation, arguments);
    }
    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    // An error answer is recorded as a failure and then yields an empty array, so callers that
    // index the result assert its size first.
    Json list() {
        auto answer = service("proposal_list", Json::object());
        EXPECT_TRUE(answer.contains("ok")) << answer.dump();
        return answer.value("ok", Json::array());
    }

    // Members are initialised in declaration order, and this order matters: the proposal is made
    // from the project, and the session opens on a folder that already holds both.
    testing::ProposalProject project;
    Proposal proposal;
    testing::DriverSession session{project.folder()};
};

TEST_F(ProposalOperations, CleanApplyMergesRecordsAndCloses) {
    // The user's edit changes the last line and the proposal the first, so the merged file must
    // carry both.
    testing::write_bytes(project.root() / "main.tex", lines("1", "ten"));
    auto before_head = git(project.root(), {"rev-parse", "HEAD"}).output;

    auto answer = service("proposal_apply", args());
    // The whole object is compared, so an extra key fails too. A clean apply carries
    // historyWarning even when it is null; the answer for a conflict has no such key.
    ASSERT_EQ(answer["ok"], (Json{{"conflicts", Json::array()}, {"historyWarning", nullptr}}))
        << answer.dump();

    Texts expected = {{"main.tex", lines("one", "ten")},
                      {"new.tex", "new\n"},
                      {"keep.tex", "keep\n"},
                      {"empty.tex", ""},
                      {"fig.bin", std::string("\x89PNG\0\xff", 6)}};
    EXPECT_EQ(testing::read_tree(project.root()), expected);
    // One commit with the proposal's subject and trailer, holding the merged files.
    EXPECT_EQ(git(project.root(), {"rev-parse", "HEAD~1"}).output, before_head);
    EXPECT_EQ(git(project.root(), {"log", "-1", "--format=%s"}).output,
              *proposal.commit_subject + "\n");
    EXPECT_NE(git(project.root(), {"log", "-1", "--format=%B"})
                  .output.find("Orvel-Operation: " + proposal.id + "\n"),
              std::string::npos);
    EXPECT_EQ(git(project.root(), {"show", "HEAD:main.tex"}).output, lines("one", "ten"));
    // `git cat-file -e` exits with a non-zero code when the object does not exist, which shows the
    // deletion reached the commit as well as the disk.
    EXPECT_NE(git(project.root(), {"cat-file", "-e", "HEAD:old.tex"}).exit_code, 0);
    testing::expect_repository_sound(project.root());

    // Proposal states arrive as one method among the "codex-event" events, so they are filtered
    // out first. Comparing the full list checks their order and also that no further state was
    // announced.
    std::vector<std::string> states;
    for (const auto& event : session.events("codex-event"))
        if (event["payload"]["method"] == "orvel/proposal")
            states.push_back(event["payload"]["params"]["state"]);
    EXPECT_EQ(states, (std::vector<std::string>{"applying", "applied"}));
    EXPECT_EQ(session.events("project-review").size(), 1u);
    auto history = session.events("project-history");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["payload"]["warning"], nullptr);
    EXPECT_EQ(list(), Json::array());
    // Nothing open any more: the project takes writes again.
    auto write = session.call(
        "project_write",
        {{"projectId", project.id()}, {"path", "fresh.tex"}, {"bytes", Json::array({120})}});
    EXPECT_TRUE(write.contains("ok")) << write.dump();
    // The clean-up runs after the answer; a small workspace is gone by the driver's exit.
    session.close_input();
    // Waiting for the exit makes the file checks below deterministic; straight after the answer
    // the clean-up could still be running.
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(project.proposal_folder(proposal.id) / "files"));
    EXPECT_FALSE(fs::exists(project.proposal_folder(proposal.id) / "application.json"));
    // The clean-up removes particular entries and not the whole proposal folder: merge.git has to
    // survive it.
    EXPECT_TRUE(fs::exists(project.proposal_folder(proposal.id) / "merge.git"));
}

TEST_F(ProposalOperations, ConflictRepairAndDiscard) {
    // An open proposal locks the project, so this write through the driver is refused. The next
    // edit of main.tex goes straight to the disk and is not subject to that lock.
    auto write = session.call(
        "project_write",
        {{"projectId", project.id()}, {"path", "fresh.tex"}, {"bytes", Json::array({120})}});
    EXPECT_EQ(write["error"], k_project_locked_message);
    testing::write_bytes(project.root() / "main.tex", lines("uno", "10"));
    // Taken after the user's edit, so it is the baseline for both the conflicting apply and the
    // final discard: neither may change the project.
    auto current = testing::read_tree(project.root());

    auto answer = service("proposal_apply", args());
    // A conflict is a successful answer that lists the paths, not an error. Nothing is written,
    // not even the changes that merge cleanly, and no review event is sent.
    ASSERT_EQ(answer["ok"], (Json{{"conflicts", {"main.tex"}}})) << answer.dump();
    EXPECT_EQ(testing::read_tree(project.root()), current);
    EXPECT_TRUE(session.events("project-review").empty());
    auto listed = list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["state"], "conflicts");
    EXPECT_EQ(listed[0]["conflicts"], Json({"main.tex"}));

    auto repaired = service("proposal_repair", args());
    ASSERT_TRUE(repaired.contains("ok")) << repaired.dump();
    std::string repair_id = repaired["ok"]["proposalId"];
    EXPECT_NE(repair_id, proposal.id);
    // The diagnostics are compact JSON with sorted keys. The deleted file has its own list, the
    // empty file keeps its empty text, and the untouched keep.tex and fig.bin do not appear.
    // main.tex goes through dump() so that its line breaks become the two characters \n, as the
    // raw literal already spells them for new.tex.
    std::string expected_prompt = std::string(k_repair_text) +
                                  R"({"conflicts":["main.tex"],"deletedFiles":["old.tex"],)" +
                                  R"("intendedChanges":{"empty.tex":"","main.tex":)" +
                                  Json(lines("one", "10")).dump() + R"(,"new.tex":"new\n"}})";
    EXPECT_EQ(repaired["ok"]["prompt"], expected_prompt);
    auto workspace = project.proposal_folder(repair_id) / "files";
    auto intent_folder = workspace / ".codexorvel" / "repair-intent";
    // "before" is the base the proposal started from, so main.tex begins with "1" here and not
    // with the user's "uno". Unchanged files are included, the binary one with its exact bytes.
    EXPECT_EQ(testing::read_tree(intent_folder / "before"),
              (Texts{{"main.tex", lines("1", "10")},
                     {"old.tex", "old\n"},
                     {"keep.tex", "keep\n"},
                     {"fig.bin", std::string("\x89PNG\0\xff", 6)}}));
    EXPECT_EQ(testing::read_tree(intent_folder / "after"),
              (Texts{{"main.tex", lines("one", "10")},
                     {"new.tex", "new\n"},
                     {"empty.tex", ""},
                     {"keep.tex", "keep\n"},
                     {"fig.bin", std::string("\x89PNG\0\xff", 6)}}));
    // The workspace starts from the clean part of the merge.
    auto merged = current;
    // Starting from the user's tree, the deletion and the two additions are applied, while the
    // conflicting main.tex keeps the user's "uno" text.
    merged.erase("old.tex");
    merged["new.tex"] = "new\n";
    merged["empty.tex"] = "";
    // The expected map has no .codexorvel entries although the intent folder lies inside this
    // workspace, so the comparison relies on read_tree leaving that folder out.
    EXPECT_EQ(testing::read_tree(workspace), merged);

    listed = list();
    ASSERT_EQ(listed.size(), 2u);
    std::map<std::string, Json> by_id;
    // Indexed by id so that the checks do not depend on the order of the listing.
    for (const auto& entry : listed)
        by_id[entry["id"]] = entry;
    // While its repair is open, the first proposal is listed as "original" instead of "conflicts".
    EXPECT_EQ(by_id[proposal.id]["state"], "original");
    EXPECT_EQ(by_id[repair_id]["state"], "ready");
    EXPECT_EQ(by_id[repair_id]["parent"], proposal.id);
    EXPECT_EQ(by_id[repair_id]["generation"], 0);

    // Discarding the repair returns the original to "conflicts".
    auto discarded = service("proposal_discard", {{"proposalId", repair_id}, {"generation", 0}});
    EXPECT_EQ(discarded["ok"], nullptr) << discarded.dump();
    EXPECT_FALSE(fs::exists(workspace));
    listed = list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["state"], "conflicts");

    // A discarded proposal still reads while its record and snapshot exist.
    auto read = service("proposal_read",
                        {{"proposalId", repair_id}, {"generation", 0}, {"path", "new.tex"}});
    // These are the bytes of "new\n". The workspace was removed above, so they cannot come from
    // there.
    EXPECT_EQ(read["ok"]["bytes"], Json::array({110, 101, 119, 10})) << read.dump();

    // A stale generation, then the real discard.
    auto stale = service("proposal_discard", {{"proposalId", proposal.id}, {"generation", 1}});
    // The stored generation is 2, so a request for 1 is refused and the proposal stays open for
    // the discard that follows.
    EXPECT_EQ(stale["error"], "Stale proposal request");
    EXPECT_EQ(service("proposal_discard", args())["ok"], nullptr);
    EXPECT_EQ(list(), Json::array());
    EXPECT_FALSE(fs::exists(project.proposal_folder(proposal.id) / "files"));
    EXPECT_EQ(testing::read_tree(project.root()), current);
}

TEST_F(ProposalOperations, ListAndRead) {
    auto listed = list();
    ASSERT_EQ(listed.size(), 1u);
    const auto& entry = listed[0];
    EXPECT_EQ(entry["id"], proposal.id);
    EXPECT_EQ(entry["workspaceId"], proposal.id);
    EXPECT_EQ(entry["projectId"], project.id());
    EXPECT_EQ(entry["generation"], 2);
    EXPECT_EQ(entry["state"], "ready");
    // The proposal does have a commit subject, which the apply test reads, but the listing leaves
    // it out.
    EXPECT_FALSE(entry.contains("commitSubject"));
    EXPECT_FALSE(entry.contains("cancelRequested"));
    std::vector<std::string> kinds;
    for (const auto& change : entry["changes"])
        kinds.push_back(change["path"].get<std::string>() + " " +
                        change["kind"].get<std::string>());
    // Changes come sorted by path, and files the proposal did not touch are absent. An added file
    // with no bytes still counts as added.
    EXPECT_EQ(kinds, (std::vector<std::string>{"empty.tex added", "main.tex modified",
                                               "new.tex added", "old.tex deleted"}));

    struct ReadCase {
        Json side;
        std::string path;
        Json bytes;
    };
    // A null result means the file does not exist on that side, while an empty array is an
    // existing file with no bytes. The side is matched exactly: when it is missing or
    // unrecognised, as with "BASE", the result side is read. fig.bin must stay the last case,
    // since the raw line checked after the loop is its answer.
    const ReadCase cases[] = {
        {"base", "old.tex", Json::array({111, 108, 100, 10})},
        {"result", "old.tex", nullptr},
        {nullptr, "new.tex", Json::array({110, 101, 119, 10})},
        {"BASE", "empty.tex", Json::array()},
        {"base", "fig.bin", Json::array({0x89, 'P', 'N', 'G', 0, 0xff})},
    };
    for (const auto& read : cases) {
        SCOPED_TRACE(read.side.dump() + " " + read.path);
        auto arguments = args({{"path", read.path}});
        if (!read.side.is_null())
            arguments["side"] = read.side;
        auto answer = service("proposal_read", arguments);
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        EXPECT_EQ(answer["ok"]["bytes"], read.bytes);
        bool base = read.side == "base";
        // The base holds main, old, keep and fig; the result drops old and adds new and empty,
        // making five.
        EXPECT_EQ(answer["ok"]["files"].size(), base ? 4u : 5u);
        EXPECT_EQ(answer["ok"]["proposalId"], proposal.id);
        EXPECT_EQ(answer["ok"]["workspaceId"], proposal.id);
        EXPECT_EQ(answer["ok"]["generation"], 2);
        EXPECT_EQ(answer["ok"]["threadId"], nullptr);
    }
    // Keys in sorted order, the bytes written as numbers.
    auto line = session.last_line();
    // Checked on the raw line because the order of keys and the spacing are lost once the answer
    // is parsed.
    EXPECT_NE(line.find(R"("ok":{"bytes":[137,80,78,71,0,255],"files":[)"), std::string::npos)
        << line;

    // Without its current snapshot the whole listing fails.
    fs::remove(project.proposal_folder(proposal.id) / "snapshot-2.json");
    // The number in the snapshot's file name is the proposal's generation. This step comes last
    // because no listing succeeds after it.
    auto failed = service("proposal_list", Json::object());
    EXPECT_TRUE(failed.contains("error")) << failed.dump();
}

TEST_F(ProposalOperations, ArgumentChecks) {
    const std::string id = "\"" + proposal.id + "\"";
    // Each entry is raw JSON from the operation's name to the end of its arguments, since
    // 18446744073709551616 is 2^64, one more than a 64-bit unsigned integer can hold. The cases
    // also fix the order of the checks: the id first, then the generation's form, then whether it
    // is current, and only then the path or the operation's name. So an unknown operation with
    // generation 3 is reported as stale, and with generation 2 as unknown.
    const std::pair<std::string, std::string> cases[] = {
        {R"("proposal_apply","args":{})", "Missing proposalId"},
        {R"("proposal_apply","args":{"proposalId":5,"generation":"x"})", "Missing proposalId"},
        {R"("proposal_apply","args":{"proposalId":)" + id + "}", "Missing generation"},
        {R"("proposal_apply","args":{"proposalId":)" + id + R"(,"generation":"2"})",
         "Missing generation"},
        {R"("proposal_apply","args":{"proposalId":)" + id + R"(,"generation":2.5})",
         "Missing generation"},
        {R"("proposal_apply","args":{"proposalId":)" + id + R"(,"generation":-1})",
         "Missing generation"},
        {R"("proposal_apply","args":{"proposalId":)" + id +
             R"(,"generation":18446744073709551616})",
         "Missing generation"},
        {R"("proposal_read","args":{"proposalId":)" + id + R"(,"generation":1,"path":"a"})",
         "Stale proposal request"},
        {R"("proposal_read","args":{"proposalId":)" + id + R"(,"generation":2})", "Missing path"},
        {R"("proposal_unknown","args":{"proposalId":)" + id + R"(,"generation":3})",
         "Stale proposal request"},
        {R"("proposal_unknown","args":{"proposalId":)" + id + R"(,"generation":2})",
         "Unknown proposal operation"},
        {R"("proposal_","args":{"proposalId":)" + id + R"(,"generation":2})",
         "Unknown proposal operation"},
    };
    int next = 1000;
    for (const auto& [call, message] : cases) {
        SCOPED_TRACE(call);
        int request = next++;
        // Each case closes its own arguments; the two braces added here close the command's
        // arguments and the request.
        session.send_line(R"({"id":)" + std::to_string(request) +
                          R"(,"command":"project_service","args":{"projectId":")" + project.id() +
                          R"(","operation":)" + call + "}}");
        auto answer = session.wait_for_answer(request);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["error"], message) << answer->dump();
    }
    EXPECT_EQ(session.service("unknown", "proposal_list", Json::object())["error"],
              "Unknown project");
    EXPECT_EQ(service("proposal_recover", Json::object())["ok"], nullptr);
    // None of this touched the proposal.
    auto listed = list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["state"], "ready");
}

TEST_F(ProposalOperations, BusyProposalIsLeftAlone) {
    // The driver has started (and ended the turns it found running) before the turn starts.
    ASSERT_EQ(list().size(), 1u);
    // A second backend on the driver's folder starts the turn from the test's side. Nothing here
    // ends that turn, so the proposal is still running when the driver is asked about it.
    testing::TestBackend test(project.folder());
    auto running = start_proposal(test.backend, project.id(), std::nullopt, "Other", "chat-2");
    ASSERT_TRUE(running) << running.error();
    Json arguments = {{"proposalId", running->id}, {"generation", running->generation}};
    EXPECT_EQ(service("proposal_discard", arguments)["error"], "Proposal is busy or changed");
    EXPECT_EQ(service("proposal_apply", arguments)["error"], "Proposal is not ready for review");
    EXPECT_EQ(service("proposal_repair", arguments)["error"], "Proposal is not ready for review");
    // Read back from the store to show that the three refusals left the record as it was.
    EXPECT_EQ(load_proposal_state(test.backend, running->id)->state, "running");
}

TEST_F(ProposalOperations, SnapshotPathsOutsideTheProjectAreRefused) {
    const std::pair<const char*, const char*> cases[] = {
        {"../x", "Expected a project-relative path"},
        {"/abs", "Expected a project-relative path"},
        {".git/hooks/post-commit", "Refusing a protected path: .git/hooks/post-commit"},
        {"venv/bin/activate", "Refusing a protected path: venv/bin/activate"},
    };
    auto before = testing::read_tree(project.root());
    testing::TestBackend test(project.folder());
    auto snapshot_path = *proposal_snapshot_path(test.backend, proposal);
    auto original = load_stored_review(snapshot_path, false);
    ASSERT_TRUE(original) << original.error();
    for (auto [path, message] : cases) {
        SCOPED_TRACE(path);
        // A fresh copy for each case, so the snapshot holds one bad path at a time and the
        // expected message can only concern that one.
        auto snapshot = *original;
        snapshot.after[path] = testing::bytes_of("#!/bin/sh\n");
        ASSERT_TRUE(store_review(snapshot_path, snapshot));
        for (const char* operation : {"proposal_apply", "proposal_repair"})
            EXPECT_EQ(service(operation, args())["error"], message) << operation;
        EXPECT_EQ(testing::read_tree(project.root()), before);
        // "../x" taken from the project's root would land here, where comparing the project's own
        // tree would not show it.
        EXPECT_FALSE(fs::exists(project.folder() / "x"));
    }
    auto listed = list();
    // The snapshot stored last still holds a refused path, yet the listing works and the proposal
    // stays ready: the paths are refused by apply and repair, not by listing.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["state"], "ready");
}

// An agent's ".gitignore" of "*": the files it adds are applied but the history cannot hold them,
// and the answer, the history event and the history status name them.
TEST(ProposalHistoryWarning, IgnoredPathsAreNamed) {
    testing::ProposalProject project({{"main.tex", "main\n"}, {"b.tex", "b\n"}});
    auto proposal =
        project.make_proposal({{".gitignore", "*\n"}, {"a.tex", "a\n"}, {"main.tex", "new\n"}});
    testing::DriverSession session(project.folder());
    auto answer =
        session.service(project.id(), "proposal_apply",
                        {{"proposalId", proposal.id}, {"generation", proposal.generation}});
    // The pattern "*" matches .gitignore itself, so it is named along with a.tex. main.tex is
    // changed too but was already tracked, and ignore rules do not affect tracked files.
    const std::string warning =
        "Not recorded (ignored by the repository's ignore rules): .gitignore, a.tex";
    // The warning does not turn the apply into a failure: the conflicts are empty and the files
    // are in place.
    EXPECT_EQ(answer["ok"], (Json{{"conflicts", Json::array()}, {"historyWarning", warning}}))
        << answer.dump();
    auto history = session.events("project-history");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["payload"]["warning"], warning);
    // Asked in a separate request, so the warning has to outlast the apply's own answer.
    EXPECT_EQ(session.service(project.id(), "history_status", Json::object())["ok"]["warning"],
              warning);
    // The tracked file is recorded whatever the rules say; the new ones are on disk only.
    EXPECT_EQ(testing::read_text(project.root() / "a.tex"), "a\n");
    EXPECT_EQ(git(project.root(), {"show", "HEAD:main.tex"}).output, "new\n");
    EXPECT_EQ(git(project.root(), {"ls-tree", "--name-only", "HEAD"}).output, "b.tex\nmain.tex\n");
}

} // namespace
} // namespace quillora
