// The proposal store's writing rules and the journal coding.
#include "core/proposals/file_changes.hpp"
#include "core/proposals/journal.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/proposal_workspace.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "platform/hash.hpp"
#include "platform/json/json_store.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::file_map;

// Each bad path travels with an acceptable z.tex, once as a file to write and once as a deletion,
// so both kinds of change go through the same refusal. A null message marks cases where only the
// refusal is checked and its wording is left open.
TEST(ProposalStore, OutsidePathsAreRefusedBeforeAnythingIsWritten) {
    testing::TempDir dir;
    auto root = dir / "root";
    fs::create_directories(root / ".git");
    const std::pair<const char*, const char*> cases[] = {
        {"../x", nullptr},
        {"/abs", nullptr},
        {".git/hooks/post-commit", "Refusing a protected path: .git/hooks/post-commit"},
        {"venv/bin/activate", "Refusing a protected path: venv/bin/activate"},
        {"a/node_modules/x.js", "Refusing a protected path: a/node_modules/x.js"},
    };
    for (auto [path, message] : cases) {
        SCOPED_TRACE(path);
        for (bool deletion : {false, true}) {
            // For a deletion the bad path stands only in the earlier set: held before and absent
            // from the later set, it counts as a file to remove. The other call passes an empty
            // earlier set, so the same path counts as new.
            auto bad = file_map({{path, "x"}});
            auto result =
                deletion
                    ? write_workspace_changes(root, bad, file_map({{"z.tex", "z"}}))
                    : write_workspace_changes(root, {}, file_map({{path, "x"}, {"z.tex", "z"}}));
            ASSERT_FALSE(result);
            if (message) {
                EXPECT_EQ(result.error(), message);
            }
            // A refusal covers the whole set, so even the acceptable file beside the bad path must
            // not appear.
            EXPECT_FALSE(fs::exists(root / "z.tex"));
        }
    }
    // From root, "../x" would land here, one level up in the temporary folder. The .git folder was
    // created empty, so any entry in it would come from the refused hook path.
    EXPECT_FALSE(fs::exists(dir / "x"));
    EXPECT_TRUE(fs::is_empty(root / ".git"));
}

TEST(ProposalStore, WorkspaceLinkMakesTheProposalInvalid) {
    testing::ProposalProject project(std::map<std::string, std::string>{{"main.tex", "x\n"}});
    testing::TestBackend test(project.folder());
    auto started = start_proposal(test.backend, project.id(), std::nullopt, "Go", std::nullopt);
    ASSERT_TRUE(started) << started.error();
    auto workspace = *proposal_files_dir(test.backend, *started);
    // The link is planted after start_proposal has made the workspace, so it is
    // finish_proposal_turn that meets it. The turn itself ends as Completed, which leaves the link
    // as the reason for the failure.
    fs::create_symlink("/etc/passwd", workspace / "link.tex");
    auto finished = finish_proposal_turn(test.backend, started->id, ThreadEnd::Completed);
    ASSERT_FALSE(finished);
    // The state is loaded again by id because the failure has to be stored with the proposal, not
    // just returned to the caller.
    auto record = load_proposal_state(test.backend, started->id);
    EXPECT_EQ(record->state, "invalid");
    ASSERT_TRUE(record->error);
    EXPECT_TRUE(record->error->starts_with("Cannot isolate symbolic link: ")) << *record->error;
}

// Entries of the proposals folder whose name is not a proposal id are no proposals: a copy made
// by hand, in another spelling of the id or under another name, and a stray file are left out.
TEST(ProposalStore, NamesThatAreNotIdsAreLeftOutOfTheListing) {
    testing::ProposalProject project(std::map<std::string, std::string>{{"main.tex", "x\n"}});
    testing::TestBackend test(project.folder());
    auto started = start_proposal(test.backend, project.id(), std::nullopt, "Go", std::nullopt);
    ASSERT_TRUE(started) << started.error();
    auto root = proposal_dir(test.backend, started->id)->parent_path();
    // Upper-casing keeps the same id value in another spelling, so a listing that compared ids
    // without regard to case would count the proposal twice. The cast to unsigned char is needed
    // because std::toupper is undefined for negative char values.
    auto upper = started->id;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The last name ends in a byte that is not valid UTF-8, so the listing must also get past a
    // folder name that cannot be treated as text.
    for (const auto& name : {std::string("copy of proposal"), "{" + started->id + "}", upper,
                             std::string("not-an-id\xff")}) {
        fs::create_directories(root / name);
        // Each folder receives a real state.json copied from the started proposal. With readable
        // contents in place, the folder's name is what has to keep it out of the listing.
        fs::copy_file(root / started->id / "state.json", root / name / "state.json");
    }
    testing::write_text(root / "notes.txt", "mine\n");
    auto listed = list_proposals(test.backend, project.id());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().id, started->id);
    EXPECT_EQ(has_open_proposals(test.backend, project.id()), true);
}

TEST(JournalCoding, KeepsOnlyChangedPathsAndReadsBack) {
    Journal journal;
    journal.proposal.id = "i";
    journal.proposal.project_id = "p";
    journal.proposal.state = "ready";
    // This is 2^64 - 1, the largest 64-bit unsigned value. A coding that passed it through a
    // double would round it and fail the comparison below.
    journal.proposal.generation = 18446744073709551615u;
    // The two maps cover each kind of path: "a" is rewritten, "same" is unchanged, "gone" is
    // deleted and "empty" is new with no bytes. Only "same" may be missing after the round trip.
    journal.before = file_map({{"a", "1"}, {"same", "s"}, {"gone", "g"}});
    journal.after = file_map({{"a", "2"}, {"same", "s"}, {"empty", ""}});
    journal.target = "refs/heads/main:None";
    journal.modes = {{"a", 0755}, {"gone", 0600}};
    journal.created_folders = {"n", "n/m"};
    auto text = serialize_journal(journal);
    ASSERT_TRUE(text) << text.error();
    auto read = deserialize_journal(*text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->before, file_map({{"a", "1"}, {"gone", "g"}}));
    EXPECT_EQ(read->after, file_map({{"a", "2"}, {"empty", ""}}));
    EXPECT_EQ(read->target, journal.target);
    EXPECT_EQ(read->proposal.generation, journal.proposal.generation);
    EXPECT_EQ(read->modes, journal.modes);
    EXPECT_EQ(read->created_folders, journal.created_folders);
    // An empty content must be written out as an empty list. If its key were dropped, the new
    // empty file would read back as a path absent from the later set.
    EXPECT_NE(text->find("\"empty\": []"), std::string::npos) << *text;
}

// The stored form of a journal, byte for byte as journals have always been written: every byte of
// a content on a line of its own at the depth of its list, an empty content as "[]".
TEST(JournalCoding, StoredFormIsUnchanged) {
    Journal journal;
    journal.proposal.id = "p1";
    journal.proposal.project_id = "proj";
    journal.proposal.chat_id = "c";
    journal.proposal.generation = 7;
    journal.proposal.state = "applying";
    journal.proposal.conflicts = {"x.tex"};
    // The byte values sit on both sides of each change in digit count (9 and 10, 99 and 100) and
    // at both ends of the range, so number formatting is checked for one, two and three digits.
    journal.before = {
        {"a.tex", Bytes{0, 9, 10, 99, 100, 255}}, {"gone.tex", Bytes{1}}, {"same.tex", Bytes{5}}};
    journal.after = {{"a.tex", Bytes{}}, {"new/b.tex", Bytes{255, 0}}, {"same.tex", Bytes{5}}};
    journal.target = "refs/heads/main:None";
    // JSON has no octal numbers, so the mode is stored in decimal: 0644 is 6*64 + 4*8 + 4 = 420,
    // the value in the text below.
    journal.modes = {{"a.tex", 0644}};
    journal.created_folders = {"new"};
    // Indentation inside the raw string is part of the expected value, and there is no newline
    // after the last brace. Reindenting this literal breaks the comparison. same.tex is missing
    // from it because its bytes are equal on both sides.
    const std::string golden = R"golden({
  "proposal": {
    "id": "p1",
    "projectId": "proj",
    "threadId": null,
    "chatId": "c",
    "error": null,
    "cancelRequested": false,
    "turnId": null,
    "commitSubject": null,
    "generation": 7,
    "state": "applying",
    "conflicts": [
      "x.tex"
    ],
    "parent": null
  },
  "before": {
    "a.tex": [
      0,
      9,
      10,
      99,
      100,
      255
    ],
    "gone.tex": [
      1
    ]
  },
  "after": {
    "a.tex": [],
    "new/b.tex": [
      255,
      0
    ]
  },
  "target": "refs/heads/main:None",
  "modes": {
    "a.tex": 420
  },
  "createdFolders": [
    "new"
  ]
})golden";
    auto text = serialize_journal(journal);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, golden);
    // A journal file of this older inline form is read as it always was.
    testing::TempDir dir;
    testing::write_text(dir / "application.json", golden);
    auto counted = read_journal_file(dir / "application.json", ShutdownCheck(), RoomWait::AtOnce);
    ASSERT_TRUE(counted) << counted.error();
    EXPECT_EQ(counted->journal.before.at("gone.tex"), Bytes{1});
    EXPECT_EQ(counted->journal.modes, journal.modes);
    auto read = deserialize_journal(golden);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->before.at("a.tex"), journal.before.at("a.tex"));
    EXPECT_EQ(read->after.at("a.tex"), Bytes{});
    EXPECT_EQ(read->after.at("new/b.tex"), journal.after.at("new/b.tex"));
}

// A journal file names each content it changes by the SHA-1 of its bytes, kept in the folder
// beside it; read back, it is the journal's changed paths, byte for byte. Removed, the contents
// go with it.
TEST(JournalCoding, TheFileNamesItsContentsKeptBesideIt) {
    Journal journal;
    journal.proposal.id = "p1";
    journal.proposal.project_id = "proj";
    journal.proposal.state = "applying";
    journal.target = "refs/heads/main:None";
    // Sizes grow with i, from 3000 to 4443 bytes before and from 2000 to 5939 after. Every fifth
    // file, starting with i = 0, gets no later content and so stands for a deletion: 8 of the 40.
    for (int i = 0; i < 40; ++i) {
        Bytes before(3000 + 37 * i), after(2000 + 101 * i);
        for (std::size_t k = 0; k < before.size(); ++k)
            before[k] = static_cast<std::uint8_t>(k * 7 + i);
        for (std::size_t k = 0; k < after.size(); ++k)
            after[k] = static_cast<std::uint8_t>(k * 13 + i);
        auto path = "d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".tex";
        journal.before[path] = before;
        if (i % 5 != 0)
            journal.after[path] = after;
    }
    // This content is large but equal on both sides, so it must be neither named in the record nor
    // returned by the read. big.bin is the opposite case, a new file with no earlier content.
    journal.before["same.tex"] = Bytes(70000, 'x');
    journal.after["same.tex"] = Bytes(70000, 'x');
    journal.after["big.bin"] = Bytes(200000, 200);
    journal.modes = {{"d0/f0.tex", 0644}};
    testing::TempDir dir;
    const auto file = dir / "application.json";
    ASSERT_TRUE(write_journal_file(file, journal));
    // The limit is 16 * 1024 = 16384 bytes, while big.bin alone holds 200000. The record can stay
    // below it only by naming contents instead of holding them.
    EXPECT_LT(fs::file_size(file), std::uintmax_t(16) << 10);
    const auto stored = Json::parse(testing::read_text(file));
    EXPECT_EQ(stored.at("before"), Json::object());
    EXPECT_EQ(stored.at("after"), Json::object());
    EXPECT_FALSE(stored.at("afterContents").contains("same.tex"));
    const auto contents = journal_contents_folder(file);
    EXPECT_EQ(contents, dir / "application.contents");
    // The reference points into stored, which therefore has to outlive it. The id doubles as the
    // file name in the contents folder, as the size check below relies on.
    const auto& big = stored.at("afterContents").at("big.bin").get_ref<const std::string&>();
    EXPECT_EQ(big, sha1_hex(journal.after.at("big.bin")));
    EXPECT_EQ(fs::file_size(contents / big), 200000u);

    auto read = read_journal_file(file, ShutdownCheck(), RoomWait::AtOnce);
    ASSERT_TRUE(read) << read.error();
    // Both sides are compared with an expectation built from the original journal. path_changed
    // looks at both maps, so a deleted path stays in the earlier side and same.tex drops out of
    // both.
    for (const auto* side : {&journal.before, &journal.after}) {
        const auto& got = side == &journal.before ? read->journal.before : read->journal.after;
        FileMap changed;
        for (const auto& [path, bytes] : *side)
            if (path_changed(journal.before, journal.after, path))
                changed[path] = bytes;
        EXPECT_EQ(got, changed);
    }
    EXPECT_EQ(read->journal.modes, journal.modes);
    // Only read_journal_file reads contents named beside the record.
    EXPECT_FALSE(deserialize_journal(testing::read_text(file)));

    // A content that is not its id's bytes is named as such.
    testing::write_text(contents / big, "changed");
    auto corrupt = read_journal_file(file, ShutdownCheck(), RoomWait::AtOnce);
    ASSERT_FALSE(corrupt);
    // The error has to name the project path, big.bin, rather than only the id under which the
    // bytes are kept.
    EXPECT_NE(corrupt.error().find("content of big.bin"), std::string::npos) << corrupt.error();

    ASSERT_TRUE(remove_journal_file(file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(contents));
    // Removing a journal that is already gone succeeds, so a caller may repeat the removal without
    // treating it as a failure.
    EXPECT_TRUE(remove_journal_file(file));
}

TEST(JournalCoding, Reading) {
    const std::string proposal =
        R"({"id":"i","projectId":"p","generation":3,"state":"applying","conflicts":[]})";
    // The input leaves out the target and carries an unknown key "x". The first must read as no
    // target and the second must be ignored.
    auto without_target = deserialize_journal(R"({"proposal":)" + proposal +
                                              R"(,"before":{"a":[1,2]},"after":{},"x":7})");
    ASSERT_TRUE(without_target) << without_target.error();
    EXPECT_FALSE(without_target->target);
    EXPECT_EQ(without_target->before, (FileMap{{"a", Bytes{1, 2}}}));
    // Journals of earlier versions keep neither permission bits nor created folders.
    EXPECT_TRUE(without_target->modes.empty());
    EXPECT_TRUE(without_target->created_folders.empty());

    // Each text is paired with a fragment its error must contain. Two numbers lie just past their
    // limits: 18446744073709551616 is 2^64, one more than a 64-bit unsigned value can hold, and
    // 4096 is one more than 07777, the highest value of twelve permission bits.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"proposal":{"id":"i","projectId":"p","state":"s","conflicts":[]},"before":{},"after":{}})",
         "missing field `generation`"},
        {R"({"proposal":{"id":"i","projectId":"p","generation":18446744073709551616,"state":"s",)"
         R"("conflicts":[]},"before":{},"after":{}})",
         "expected u64"},
        {R"({"proposal":)" + proposal + R"(,"before":{"a":"text"},"after":{}})", ""},
        {R"({"proposal":)" + proposal + R"(,"after":{}})", "missing field `before`"},
        {R"({"proposal":)" + proposal + R"(,"before":{},"before":{},"after":{}})",
         "duplicate field `before`"},
        {R"({"proposal":)" + proposal + R"(,"before":{},"after":{}} [])", ""},
        {R"({"proposal":)" + proposal + R"(,"before":{},"after":{},"modes":{"a":4096}})",
         "expected permission bits"},
        {R"({"proposal":)" + proposal + R"(,"before":{},"after":{},"createdFolders":"n"})", ""},
        {"", ""},
    };
    for (const auto& [text, message] : refused) {
        SCOPED_TRACE(text);
        auto result = deserialize_journal(text);
        ASSERT_FALSE(result);
        // Searching for an empty string finds it at position 0, so a case with an empty fragment
        // makes no demand on the wording.
        EXPECT_NE(result.error().find(message), std::string::npos) << result.error();
        // Every refusal must also give a position, including those for empty input and for a
        // missing field.
        EXPECT_NE(result.error().find(" at line "), std::string::npos) << result.error();
    }
}

} // namespace
} // namespace quillora
