// The journal of an application names the contents it changes by files kept beside it: its
// record stays small whatever the files are, and a start-up reads it through the process's
// memory account. A journal of the older inline form is still finished when it fits, and
// refused by its size (naming it, the application left as it was) when it could never fit.
#include "core/proposals/journal.hpp"
#include "core/proposals/kept_contents.hpp"
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_operations.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/review/review_store.hpp"
#include "platform/hash.hpp"
#include "platform/runtime/memory_account.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/stated_whole.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t k_big = std::size_t(4) << 20;
constexpr std::size_t k_whole = std::size_t(24) << 20;

// A project with one large file, and a proposal that rewrites it whole.
struct LargeApplication {
    testing::ProposalProject project{{{"big.tex", std::string(k_big, 'a')}, {"keep.tex", "k\n"}}};
    Proposal proposal = project.make_proposal({{"big.tex", std::string(k_big, 'b')}});

    fs::path journal() const { return project.proposal_folder(proposal.id) / "application.json"; }

    // Applies in a child process that ends (as in a crash) once "applying" is saved.
    int apply_killed_once_applying() {
        pid_t pid = testing::fork_when_threads_sleep();
        if (pid == 0) {
            set_apply_step_hook([](ApplyStep step) {
                if (step == ApplyStep::ApplyingSaved)
                    ::_exit(42);
            });
            testing::TestBackend test(project.folder());
            (void)run_proposal_operation(
                test.backend, project.id(), "proposal_apply",
                {{"proposalId", proposal.id}, {"generation", proposal.generation}});
            ::_exit(1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The proposal's record once a backend has started (and finished what it could).
    Proposal record() {
        testing::TestBackend test(project.folder());
        return *load_proposal_state(test.backend, proposal.id);
    }
};

enum class Form { Named, Inline };

TEST(ProposalJournalContents, StartUpFinishesWithinTheWholeOrRefusesBySize) {
    struct Case {
        const char* name;
        Form form;
        bool finished;
    };
    // The inline form of two 4 MiB contents is a text of some 64 MiB: past what a read may hold
    // in a whole of 24 MiB. Named, the same contents take 8 MiB.
    const Case cases[] = {
        {"named contents", Form::Named, true},
        {"older inline form", Form::Inline, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        LargeApplication made;
        ASSERT_EQ(made.apply_killed_once_applying(), 42);
        ASSERT_TRUE(fs::exists(made.journal()));
        auto contents = journal_contents_folder(made.journal());
        // The record names the contents; it never holds them.
        EXPECT_LT(fs::file_size(made.journal()), std::uintmax_t(64) << 10);
        EXPECT_TRUE(fs::is_directory(contents));
        if (row.form == Form::Inline) {
            auto read = read_journal_file(made.journal(), ShutdownCheck(), RoomWait::AtOnce);
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read->journal.after.at("big.tex"), Bytes(k_big, 'b'));
            testing::write_text(made.journal(), *serialize_journal(read->journal));
            fs::remove_all(contents);
        }
        auto root = made.project.root();
        Proposal state;
        {
            // A backend's start finishes what the journal holds before it answers.
            testing::StatedWhole whole(k_whole);
            testing::TestBackend restarted(made.project.folder());
            state = *load_proposal_state(restarted.backend, made.proposal.id);
        }
        if (row.finished) {
            EXPECT_EQ(state.state, "applied");
            EXPECT_FALSE(state.error) << *state.error;
            EXPECT_EQ(fs::file_size(root / "big.tex"), k_big);
            EXPECT_EQ(testing::read_text(root / "big.tex").substr(0, 4), "bbbb");
            EXPECT_FALSE(fs::exists(made.journal()));
            EXPECT_FALSE(fs::exists(contents));
            testing::expect_repository_sound(root);
        } else {
            // Refused at once by its size, naming it; nothing is undone and the journal stays
            // for a start with room enough.
            EXPECT_EQ(state.state, "applying");
            ASSERT_TRUE(state.error);
            EXPECT_NE(state.error->find("application.json"), std::string::npos) << *state.error;
            EXPECT_NE(state.error->find("bytes the program may hold"), std::string::npos)
                << *state.error;
            EXPECT_TRUE(fs::exists(made.journal()));
            EXPECT_EQ(testing::read_text(root / "big.tex").substr(0, 4), "aaaa");
            // With the room it needs, the next start finishes it.
            EXPECT_EQ(made.record().state, "applied");
            EXPECT_EQ(testing::read_text(root / "big.tex").substr(0, 4), "bbbb");
            EXPECT_FALSE(fs::exists(made.journal()));
        }
    }
}

// A small journal of one changed file, ready to be written.
Journal small_journal() {
    Journal journal;
    journal.proposal.id = "p1";
    journal.proposal.project_id = "proj";
    journal.proposal.state = "applying";
    journal.target = "refs/heads/main:None";
    journal.before["a.tex"] = Bytes(5000, 'a');
    journal.after["a.tex"] = Bytes(6000, 'b');
    return journal;
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A content file that a write stopped before its record left beside it (maybe never flushed) is
// kept only when its bytes are the content's, and is flushed before the record names it all
// the same; anything else there is written again.
TEST(ProposalJournalContents, AContentLeftByAStoppedWriteIsCheckedAndFlushed) {
    const auto journal = small_journal();
    const Bytes& after = journal.after.at("a.tex");
    const auto id = sha1_hex(after);
    struct Case {
        const char* name;
        std::function<void(const fs::path& content, const fs::path& dir)> leave;
    };
    const Case cases[] = {
        {"its own bytes",
         [&](const fs::path& content, const fs::path&) { write_bytes(content, after); }},
        {"zeros of its size (a power cut before its flush)",
         [&](const fs::path& content, const fs::path&) {
             write_bytes(content, Bytes(after.size(), 0));
         }},
        {"a shorter file",
         [&](const fs::path& content, const fs::path&) {
             write_bytes(content, Bytes(after.begin(), after.begin() + 10));
         }},
        {"a link to its bytes elsewhere",
         [&](const fs::path& content, const fs::path& dir) {
             write_bytes(dir / "elsewhere", after);
             fs::create_symlink(dir / "elsewhere", content);
         }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        const auto file = dir / "application.json";
        const auto contents = journal_contents_folder(file);
        fs::create_directories(contents);
        row.leave(contents / id, dir.path());
        std::vector<fs::path> flushed;
        set_review_write_hook([&flushed](ReviewWriteStep step, const fs::path& path) {
            if (step == ReviewWriteStep::BlobFlushed)
                flushed.push_back(path);
        });
        auto written = write_journal_file(file, journal);
        set_review_write_hook(nullptr);
        ASSERT_TRUE(written) << written.error();
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(contents / id)));
        EXPECT_NE(std::find(flushed.begin(), flushed.end(), contents / id), flushed.end());
        auto read = read_journal_file(file, ShutdownCheck(), RoomWait::AtOnce);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->journal.after.at("a.tex"), after);
    }
}

// Where another version of a path is kept on disk, a version held whole goes to its blob: a blob
// in place is kept only when it holds that version's bytes, and anything else there (a write a
// power cut took before its flush) is written again from them, so that no later read meets
// corrupt bytes under the version's id.
TEST(ProposalJournalContents, AVersionHeldWholeRewritesACorruptBlobInItsPlace) {
    const Bytes held(5000, 'a');
    const auto id = sha1_hex(held);
    struct Case {
        const char* name;
        std::function<void(const fs::path& blob, const fs::path& dir)> leave;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}},
        {"its own bytes", [&](const fs::path& blob, const fs::path&) { write_bytes(blob, held); }},
        {"zeros of its size",
         [&](const fs::path& blob, const fs::path&) { write_bytes(blob, Bytes(held.size(), 0)); }},
        {"a shorter file",
         [&](const fs::path& blob, const fs::path&) {
             write_bytes(blob, Bytes(held.begin(), held.begin() + 10));
         }},
        {"a link to its bytes elsewhere",
         [&](const fs::path& blob, const fs::path& dir) {
             write_bytes(dir / "elsewhere", held);
             fs::create_symlink(dir / "elsewhere", blob);
         }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        const auto blobs = dir / "snapshot.blobs";
        fs::create_directories(blobs);
        row.leave(blobs / id, dir.path());
        // The proposal changed a large file back to a small one: its base is held whole.
        const ContentFile large{std::string(40, 'b'), std::uint64_t(8) << 20, blobs / "large"};
        FileMap base{{"a.tex", held}};
        FileMap theirs{{"a.tex", content_stand_in(large)}};
        FileMap ours{{"a.tex", content_stand_in(large)}};
        ContentFiles kept_base;
        ContentFiles kept_theirs{{"a.tex", large}};
        ContentFiles kept_ours{{"a.tex", ContentFile{large.id, large.size, {}}}};
        auto kept =
            keep_large_paths_together(base, theirs, ours, kept_base, kept_theirs, kept_ours, blobs);
        ASSERT_TRUE(kept) << kept.error();
        ASSERT_TRUE(kept_base.contains("a.tex"));
        const ContentFile& made = kept_base.at("a.tex");
        EXPECT_EQ(made.id, id);
        EXPECT_EQ(made.file, blobs / id);
        EXPECT_EQ(base.at("a.tex"), content_stand_in(made));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(blobs / id)));
        EXPECT_EQ(testing::read_text(blobs / id), std::string(held.begin(), held.end()));
    }
}

// A journal read counts each content once (never again while it is read), and the record read
// beside them for as long as the journal is held.
TEST(ProposalJournalContents, ReadingCountsEachByteOnceAndTheRecordWhileHeld) {
    auto journal = small_journal();
    journal.before["a.tex"] = Bytes(std::size_t(1) << 20, 'a');
    journal.after["a.tex"] = Bytes(std::size_t(1) << 20, 'b');
    journal.after["b.tex"] = Bytes(std::size_t(1) << 19, 'c');
    const std::size_t contents = (std::size_t(5) << 19);
    testing::TempDir dir;
    const auto file = dir / "application.json";
    ASSERT_TRUE(write_journal_file(file, journal));
    auto& account = MemoryAccount::process();
    const std::size_t before = account.counted();
    account.restart_peak();
    {
        auto read = read_journal_file(file, ShutdownCheck(), RoomWait::Wait);
        ASSERT_TRUE(read) << read.error();
        const std::size_t held = read->charge.bytes();
        EXPECT_GE(held, contents + fs::file_size(file));
        EXPECT_EQ(account.counted() - before, held);
        // At no moment of the read was more counted than the journal holds once read (a byte
        // of slack: the read sees a file that grew by one byte past its size).
        EXPECT_LE(account.peak() - before, held + 1);
    }
    EXPECT_EQ(account.counted(), before);
}

// The writer refuses what the reader could never hold: an application whose contents pass the
// largest counted read is refused before the project is touched, naming the size and the bound,
// where it would otherwise be stuck "applying" with a journal no start could read.
TEST(ProposalJournalContents, AnApplicationItsJournalCouldNeverHoldIsRefusedBeforeItBegins) {
    LargeApplication made;
    const auto root = made.project.root();
    constexpr std::size_t k_small_whole = std::size_t(6) << 20;
    {
        testing::StatedWhole whole(k_small_whole);
        testing::TestBackend test(made.project.folder());
        auto answer = run_proposal_operation(
            test.backend, made.project.id(), "proposal_apply",
            {{"proposalId", made.proposal.id}, {"generation", made.proposal.generation}});
        ASSERT_FALSE(answer);
        EXPECT_NE(answer.error().find("(" + std::to_string(2 * k_big) + " bytes)"),
                  std::string::npos)
            << answer.error();
        EXPECT_NE(answer.error().find("larger than the " + std::to_string(k_small_whole) +
                                      " bytes the program may hold"),
                  std::string::npos)
            << answer.error();
        EXPECT_EQ(load_proposal_state(test.backend, made.proposal.id)->state, "ready");
    }
    EXPECT_EQ(testing::read_text(root / "big.tex").substr(0, 4), "aaaa");
    EXPECT_FALSE(fs::exists(made.journal()));
    EXPECT_FALSE(fs::exists(journal_contents_folder(made.journal())));
    testing::expect_repository_sound(root);
}

// Contents that a removal or a write of the journal cut short left without their record are
// removed at the next start; the proposal is settled as it would be without them.
TEST(ProposalJournalContents, ContentsLeftWithoutTheirRecordAreRemovedAtStart) {
    struct Case {
        const char* name;
        bool applying;
    };
    const Case cases[] = {
        {"the record removed, then the process killed", true},
        {"killed while writing the contents, before the record", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        LargeApplication made;
        const auto contents = journal_contents_folder(made.journal());
        if (row.applying) {
            ASSERT_EQ(made.apply_killed_once_applying(), 42);
            ASSERT_TRUE(fs::is_directory(contents));
            fs::remove(made.journal());
        } else {
            fs::create_directories(contents);
            testing::write_text(contents / sha1_hex(std::string("x")), "x");
        }
        EXPECT_EQ(made.record().state, "ready");
        EXPECT_FALSE(fs::exists(contents));
        EXPECT_EQ(testing::read_text(made.project.root() / "big.tex").substr(0, 4), "aaaa");
    }
}

} // namespace
} // namespace quillora
