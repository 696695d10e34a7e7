/*
 * Exercises how a review, a chain of levels each holding file contents before and after a turn,
 * goes to disk and comes back. A store puts each distinct content into a blob folder beside the
 * JSON file, under its SHA-1, and the JSON names those ids; the loads read the whole review, one
 * side, only the changes, or a summary. The tests build a review, store it, damage or inspect the
 * files directly, and compare what a load returns or the exact message it fails with. Later tests
 * cover undoing a review in a project, the acceptance intent's text form, and the revision digest.
 */
#include "core/review/review_coding.hpp"
#include "core/review/review_restore.hpp"
#include "core/review/review_store.hpp"
#include "platform/hash.hpp"
#include "tests/core/review/review_fixture.hpp"
#include "tests/support/busy_pool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::error_text;
using testing::ReviewLevel;
using testing::TempDir;

constexpr const char* k_project = "1c8a3c5e-9f1b-4d2e-8a7b-6c5d4e3f2a1b";

// A literal reaches the view through its terminator, so content with a zero byte can't be written
// this way; such content is given as a list of byte values, as "c.bin" is below.
Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Two levels with eight path entries but six distinct contents: "same" stands on both sides, and
// "old" is both the top level's base and the earlier level's result. It also covers an empty file,
// bytes that are not text, a path only before and a path only after. Several tests count on these
// numbers, so a new content here changes their expected blobs and steps.
Review sample_review() {
    Review review;
    review.project_id = k_project;
    review.history_prompts = {"write it"};
    review.history_id = "h1";
    review.before = {{"a.tex", bytes("same")}, {"b.tex", bytes("old")}, {"empty", {}}};
    review.after = {{"a.tex", bytes("same")}, {"b.tex", bytes("new")}, {"c.bin", {0, 255, 1}}};
    review.previous = std::make_unique<Review>();
    review.previous->project_id = k_project;
    review.previous->before = {{"b.tex", bytes("older")}};
    review.previous->after = {{"b.tex", bytes("old")}};
    // Only the earlier level has a visual, so a round trip has to carry both a present and an
    // absent one.
    review.previous->visual =
        VisualReview{"g", "main.tex", "ready", std::string(40, 'a'), std::nullopt, "x"};
    return review;
}

// Compares level by level, calling itself for the earlier one. The field checks are EXPECTs, so
// one run reports each field that differs.
void expect_same(const Review& left, const Review& right) {
    EXPECT_EQ(left.project_id, right.project_id);
    EXPECT_EQ(left.active, right.active);
    EXPECT_EQ(left.history_prompts, right.history_prompts);
    EXPECT_EQ(left.history_id, right.history_id);
    EXPECT_EQ(left.visual, right.visual);
    EXPECT_EQ(left.before, right.before);
    EXPECT_EQ(left.after, right.after);
    // This has to stop the function: with an earlier level on the left alone, the recursion below
    // would dereference a null pointer. An ASSERT in a helper leaves only the helper, so the
    // calling test goes on.
    ASSERT_EQ(left.previous != nullptr, right.previous != nullptr);
    if (left.previous)
        expect_same(*left.previous, *right.previous);
}

TEST(ReviewStore, StoresEachVersionOnceNamedBySha1sumAndSweepsTheRest) {
    TempDir dir;
    auto file = dir / "review-x.json";
    auto folder = dir / "review-x.blobs";
    // Neither entry is named by the review: the plain file has to be swept by the store, the
    // folder has to stay.
    fs::create_directories(folder / "inner");
    testing::write_text(folder / "stray", "left from before");
    auto review = sample_review();
    ASSERT_TRUE(store_review(file, review));

    std::vector<std::string> expected;
    for (const char* text : {"same", "old", "", "new", "older"})
        expected.push_back(testing::sha1sum_of(text));
    // The length is given because the first byte is zero; without it the string would end there
    // and be empty.
    expected.push_back(testing::sha1sum_of(std::string("\x00\xff\x01", 3)));
    expected.push_back("inner"); // a folder is not deleted
    // The names are digests, so their order has nothing to do with the order of the texts above;
    // sorting lets the two lists be compared directly.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(testing::blob_names(folder), expected);
    for (const auto& name : testing::blob_names(folder)) {
        if (name != "inner") {
            // The digest is worked out again from the bytes on disk, so a blob with the right name
            // and wrong content fails here.
            EXPECT_EQ(testing::sha1sum_of(testing::read_text(folder / name)), name);
        }
    }

    auto text = testing::read_text(file);
    auto stored = Json::parse(text);
    EXPECT_EQ(stored["formatVersion"], 1);
    // Equal contents give equal ids, which is how "same" is held once for both sides.
    EXPECT_EQ(stored["before"]["a.tex"], stored["after"]["a.tex"]);
    EXPECT_EQ(stored["previous"]["previous"], nullptr);
    // Parsing and dumping again has to give the same bytes, which fixes the two-space indent and
    // the lack of a final line break.
    EXPECT_EQ(text, OrderedJson::parse(text).dump(2)); // the stored layout

    auto loaded = load_stored_review(file, false);
    ASSERT_TRUE(loaded) << loaded.error();
    expect_same(*loaded, review);

    // A review left without entries leaves an empty blob folder (the inner folder aside).
    ASSERT_TRUE(store_review(file, Review{}));
    EXPECT_EQ(testing::blob_names(folder), std::vector<std::string>{"inner"});
}

// A blob left shorter than its content (empty, as the file system leaves a new file whose data
// never reached the disk: a power cut under a build that did not flush blobs) is written again by
// the next store that names the same content, instead of naming what is there.
TEST(ReviewStore, ABlobLeftShortIsWrittenAgainByTheNextStore) {
    TempDir dir;
    auto file = dir / "review-x.json";
    auto review = sample_review();
    ASSERT_TRUE(store_review(file, review));
    auto blob = dir / "review-x.blobs" / testing::sha1sum_of("new");
    // "new" has three bytes, so these leave a blob of none and one of two. The store in the first
    // pass has to repair the blob, and the second pass then damages it afresh.
    for (const char* left : {"", "ne"}) {
        SCOPED_TRACE(std::string("left: '") + left + "'");
        testing::write_text(blob, left);
        EXPECT_EQ(error_text(load_stored_review(file, false)), "Corrupt review blob");
        ASSERT_TRUE(store_review(file, review));
        auto loaded = load_stored_review(file, false);
        ASSERT_TRUE(loaded) << loaded.error();
        expect_same(*loaded, review);
    }
}

// Blobs are the only copy of a project's files as they were before a turn: each blob a store
// writes, and its folder, are on disk before the review file that names them is written. A blob
// already in place is flushed again too: it may be a stopped write's, never flushed.
TEST(ReviewStore, NewBlobsAreOnDiskBeforeTheFileNamesThem) {
    TempDir dir;
    auto file = dir / "review-x.json";
    auto folder = dir / "review-x.blobs";
    // The hook appends here as each step is reported, so the vector keeps the order across both
    // stores.
    std::vector<std::pair<ReviewWriteStep, fs::path>> steps;
    set_review_write_hook(
        [&](ReviewWriteStep step, const fs::path& path) { steps.emplace_back(step, path); });
    // Clears the hook on every way out, including a failed ASSERT. The hook holds a reference to
    // `steps`; being declared after it, this guard is destroyed first, so the hook is gone before
    // the vector is.
    struct Unhook {
        ~Unhook() { set_review_write_hook(nullptr); }
    } unhook;
    auto review = sample_review();
    ASSERT_TRUE(store_review(file, review));
    // One new content for the second store, beside the six blobs the first one left in place.
    review.after["d.tex"] = bytes("added");
    ASSERT_TRUE(store_review(file, review));

    using Step = std::pair<ReviewWriteStep, fs::path>;
    auto blob = [&](const std::string& text) {
        return Step{ReviewWriteStep::BlobFlushed, folder / testing::sha1sum_of(text)};
    };
    const Step folder_flushed{ReviewWriteStep::BlobFolderFlushed, folder};
    const Step file_written{ReviewWriteStep::ReviewFileWritten, file};
    // The first store gives six blobs, the folder and the file, steps 0 to 7. The second gives
    // seven blobs, the folder and the file, steps 8 to 16. The count is asserted first because the
    // indexes below would otherwise run past the end.
    ASSERT_EQ(steps.size(), 6u + 2u + 7u + 2u);
    const std::set<Step> blobs{blob("same"), blob("old"),   blob(""),
                               blob("new"),  blob("older"), blob(std::string("\x00\xff\x01", 3))};
    // Compared as sets, since the order among the blobs is not part of the rule. Six steps that
    // fill a set of six also show that no blob was flushed twice.
    EXPECT_EQ(std::set<Step>(steps.begin(), steps.begin() + 6), blobs);
    EXPECT_EQ(steps[6], folder_flushed);
    EXPECT_EQ(steps[7], file_written);
    auto second_blobs = blobs;
    second_blobs.insert(blob("added"));
    // All six blobs from the first store appear again beside the added one, though their contents
    // did not change.
    EXPECT_EQ(std::set<Step>(steps.begin() + 8, steps.begin() + 15), second_blobs);
    EXPECT_EQ(steps[15], folder_flushed);
    EXPECT_EQ(steps[16], file_written);
}

TEST(ReviewStore, ReadsTheOlderInlineFormAndSummaries) {
    TempDir dir;
    auto file = dir / "review.json";
    ReviewLevel top{{{"a", "1"}}, {{"a", "2"}}, false, "id", Json::array({"p"})};
    ReviewLevel earlier{{}, {{"n", "new"}}};
    // The levels are listed newest first: `top` becomes the loaded review and `earlier` its
    // `previous`. The contents stand in the JSON itself, so no blob folder is needed.
    testing::write_text(file, testing::plain_review_json(k_project, {top, earlier}).dump());
    auto loaded = load_stored_review(file, false);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->before.at("a"), bytes("1"));
    EXPECT_EQ(loaded->history_prompts, std::vector<std::string>{"p"});
    ASSERT_TRUE(loaded->previous);
    EXPECT_EQ(loaded->previous->after.at("n"), bytes("new"));

    // An active review is summarised without reading its blobs.
    auto stored = dir / "review-active.json";
    ReviewLevel active{{{"a", "1"}}, {{"a", "2"}}, true};
    testing::write_text(stored, testing::stored_review_json(stored, k_project, {active}).dump(2));
    // With the folder gone, any attempt to open a blob fails, so the summary can succeed only by
    // leaving them alone. The full load further down shows that the same file really can't be read
    // whole.
    fs::remove_all(dir / "review-active.blobs");
    auto summary = load_stored_review(stored, true);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_TRUE(summary->active);
    // A summary leaves the project id and contents empty, so code that needs them has to ask for
    // the full load.
    EXPECT_TRUE(summary->before.empty() && summary->project_id.empty());
    auto full = load_stored_review(stored, false);
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().starts_with("Cannot read review blob: ")) << full.error();
}

TEST(ReviewStore, OneSideLoadsAsTheWholeLoadDoesAndStillChecksEveryBlob) {
    TempDir dir;
    auto file = dir / "review-x.json";
    auto review = sample_review();
    // Now "a.tex" and "copy.tex" on the after side name one blob. The load has to give the content
    // to both paths, which would break if it were moved out to the first one.
    review.after["copy.tex"] = bytes("same");
    ASSERT_TRUE(store_review(file, review));
    // The flag picks the side: true gives the files before the turn, false those after it.
    auto before = load_stored_review_side(file, true);
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(*before, review.before);
    auto after = load_stored_review_side(file, false);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, review.after);

    // A blob of the earlier level only, altered: neither side loads, as the whole file does not.
    auto blob = dir / "review-x.blobs" / testing::sha1sum_of("older");
    testing::write_text(blob, "altered");
    EXPECT_EQ(error_text(load_stored_review(file, false)), "Corrupt review blob");
    EXPECT_EQ(error_text(load_stored_review_side(file, true)), "Corrupt review blob");
    EXPECT_EQ(error_text(load_stored_review_side(file, false)), "Corrupt review blob");

    // The older inline form gives its side as it stands.
    auto plain = dir / "review.json";
    ReviewLevel top{{{"a", "1"}}, {{"a", "2"}, {"n", "new"}}};
    testing::write_text(plain, testing::plain_review_json(k_project, {top}).dump());
    // This form has no ids to check the contents against, and the top level alone gives the
    // result.
    EXPECT_EQ(*load_stored_review_side(plain, false),
              (FileMap{{"a", bytes("2")}, {"n", bytes("new")}}));
}

TEST(ReviewStore, ChangesOnlyKeepTheDifferingPathsAndStillCheckEveryBlob) {
    TempDir dir;
    auto file = dir / "review-x.json";
    ASSERT_TRUE(store_review(file, sample_review()));
    auto changes = load_stored_review_changes(file);
    ASSERT_TRUE(changes) << changes.error();
    // "a.tex" is the one path with equal content on both sides, so it alone is dropped. "empty"
    // and "c.bin" each stand on one side only and count as changes, and the earlier level's
    // "b.tex" differs, so it stays.
    auto expected = sample_review();
    expected.before.erase("a.tex");
    expected.after.erase("a.tex");
    expect_same(*changes, expected);

    // The blob of the unchanged "a.tex" altered, then gone: the changes fail as a full load does.
    auto blob = dir / "review-x.blobs" / testing::sha1sum_of("same");
    testing::write_text(blob, "altered");
    EXPECT_EQ(error_text(load_stored_review_changes(file)), "Corrupt review blob");
    fs::remove(blob);
    auto full = load_stored_review(file, false);
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().starts_with("Cannot read review blob: ")) << full.error();
    // Compared with the full load's own message, so the two ways of loading can't drift apart in
    // what they report.
    EXPECT_EQ(error_text(load_stored_review_changes(file)), full.error());

    // The older inline form keeps the same paths.
    auto plain = dir / "review.json";
    // "k" is equal on both sides and goes, "a" differs and stays on both, and "gone" stays on the
    // before side alone.
    ReviewLevel top{{{"a", "1"}, {"k", "same"}, {"gone", "x"}}, {{"a", "2"}, {"k", "same"}}};
    ReviewLevel earlier{{{"k", "same"}}, {{"k", "same"}, {"n", "new"}}};
    testing::write_text(plain, testing::plain_review_json(k_project, {top, earlier}).dump());
    auto inline_changes = load_stored_review_changes(plain);
    ASSERT_TRUE(inline_changes) << inline_changes.error();
    EXPECT_EQ(inline_changes->before, (FileMap{{"a", bytes("1")}, {"gone", bytes("x")}}));
    EXPECT_EQ(inline_changes->after, (FileMap{{"a", bytes("2")}}));
    ASSERT_TRUE(inline_changes->previous);
    // The earlier level is kept even though one of its sides ends up empty: "k" was its only base
    // file, and it did not change.
    EXPECT_EQ(inline_changes->previous->before, FileMap{});
    EXPECT_EQ(inline_changes->previous->after, (FileMap{{"n", bytes("new")}}));
}

// A review of many unchanged files (whose blobs a changes-only load hashes on several threads),
// two changed ones and an earlier level. Each row damages some blobs; every load fails with the
// message of the first damaged blob in the order a whole load reads them (the top level's before
// side, its after side, then the earlier level), however the checks were spread.
TEST(ReviewStore, ManyBlobsFailWithTheFirstDamagedOneInReadingOrder) {
    struct Damage {
        const char* blob; // the text whose blob is damaged
        bool remove;      // removed, else altered
    };
    // An empty message means that the load has to succeed; otherwise it is the whole text expected
    // from each of the four loads.
    struct Case {
        const char* name;
        std::vector<Damage> damage;
        std::string message;
    };
    const std::string missing = "Cannot read review blob: No such file or directory (os error 2)";
    // The damage is listed out of reading order on purpose in some rows. In the third row
    // "unchanged 900" is altered and "unchanged 100" removed: f0100 is read before f0900, so the
    // missing blob is the one reported. In the fifth, "old 1" is under g1, which comes after
    // f0999, so the altered unchanged file wins.
    const Case cases[] = {
        {"none", {}, ""},
        {"unchanged altered", {{"unchanged 500", false}}, "Corrupt review blob"},
        {"unchanged missing before one altered",
         {{"unchanged 900", false}, {"unchanged 100", true}},
         missing},
        {"unchanged altered before one missing",
         {{"unchanged 100", false}, {"unchanged 900", true}},
         "Corrupt review blob"},
        {"kept base missing after the unchanged altered",
         {{"old 1", true}, {"unchanged 999", false}},
         "Corrupt review blob"},
        {"kept result altered before the earlier level's missing",
         {{"new 0", false}, {"earlier", true}},
         "Corrupt review blob"},
        {"earlier level's missing alone", {{"earlier", true}}, missing},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto file = dir / "review-x.json";
        Review review;
        review.project_id = k_project;
        for (int i = 0; i < 1000; ++i) {
            auto text = "unchanged " + std::to_string(i);
            // The padding makes the order of the names follow the numbers: f0009 comes before
            // f0100, while f9 would come after f100. The rows rely on this to know which damage is
            // met first.
            auto path = fmt::format("f{:04}.tex", i);
            review.before[path] = bytes(text);
            review.after[path] = bytes(text);
        }
        for (int i = 0; i < 2; ++i) {
            review.before["g" + std::to_string(i)] = bytes("old " + std::to_string(i));
            review.after["g" + std::to_string(i)] = bytes("new " + std::to_string(i));
        }
        review.previous = std::make_unique<Review>();
        review.previous->project_id = k_project;
        review.previous->before = {{"e", bytes("earlier")}};
        // Equal on both sides, so a changes-only load drops this path, yet the last row still
        // expects the load to fail when its blob is missing.
        review.previous->after = {{"e", bytes("earlier")}};
        ASSERT_TRUE(store_review(file, review));
        for (const auto& damage : row.damage) {
            auto blob = dir / "review-x.blobs" / testing::sha1sum_of(damage.blob);
            if (damage.remove)
                fs::remove(blob);
            else
                testing::write_text(blob, "altered");
        }
        auto changes = load_stored_review_changes(file);
        if (row.message.empty()) {
            ASSERT_TRUE(changes) << changes.error();
            // Of 1002 paths on the after side only g0 and g1 differ from the before side.
            EXPECT_EQ(changes->after.size(), 2u);
            EXPECT_EQ(changes->after.at("g1"), bytes("new 1"));
            EXPECT_EQ(changes->before.at("g0"), bytes("old 0"));
            EXPECT_TRUE(changes->previous && changes->previous->after.empty());
            continue;
        }
        EXPECT_EQ(error_text(changes), row.message);
        EXPECT_EQ(error_text(load_stored_review(file, false)), row.message);
        // A side load reports damage on the other side too: when "new 0" is altered, asking for
        // the before side fails just the same.
        EXPECT_EQ(error_text(load_stored_review_side(file, true)), row.message);
        EXPECT_EQ(error_text(load_stored_review_side(file, false)), row.message);
    }
}

// A process that can start no thread (at its thread limit) still checks every blob of a load:
// a damaged blob among the many unchanged ones fails the load as it does with threads to spare.
TEST(ReviewStore, ABlobDamagedWhereNoThreadCanStartIsStillRefused) {
    TempDir dir;
    auto file = dir / "review-x.json";
    Review review;
    review.project_id = k_project;
    for (int i = 0; i < 1000; ++i) {
        auto path = fmt::format("f{:04}.tex", i);
        review.before[path] = bytes("unchanged " + std::to_string(i));
        review.after[path] = bytes("unchanged " + std::to_string(i));
    }
    // One real change beside the thousand equal pairs, none of whose damaged blobs would show in
    // the contents a changes-only load returns.
    review.before["g"] = bytes("old");
    review.after["g"] = bytes("new");
    ASSERT_TRUE(store_review(file, review));
    // One blob in each share of the checks the caller's thread does not run itself.
    for (int i : {1, 2, 3})
        testing::write_text(dir / "review-x.blobs" /
                                testing::sha1sum_of("unchanged " + std::to_string(i)),
                            "altered");
    testing::Gate gate;
    // Both loads have to run between this call and the opening of the gate, or free workers could
    // take their checks. The results are kept and compared after the tasks are joined.
    auto busy = testing::occupy_idle_workers(gate);
    auto changes = load_stored_review_changes(file);
    auto whole = load_stored_review(file, false);
    fail_thread_starts(0);
    gate.open();
    // The tasks wait on the local `gate`, so they have to end before it leaves scope.
    for (auto& task : busy)
        (void)task.join();
    EXPECT_EQ(error_text(changes), "Corrupt review blob");
    EXPECT_EQ(error_text(whole), "Corrupt review blob");
}

// Each row: the file's text (with "$ID" standing for the id of the blob "x") and the message.
struct BadFile {
    const char* name;
    std::string text;
    std::string message; // the whole message, or its start when it ends with "*"
};

TEST(ReviewStore, BadReviewFilesFailWithTheirMessage) {
    // The sides and the earlier level are pasted in as raw JSON, so a row can hold values that the
    // store itself would not write, or nest one such text inside another.
    auto stored = [](std::string version, std::string before, std::string previous = "null") {
        return "{\"formatVersion\": " + version +
               ", \"projectId\": \"p\", \"active\": false, \"before\": " + before +
               ", \"after\": {}, \"previous\": " + previous + "}";
    };
    // One innermost level wrapped a thousand times makes 1001 levels, which has to be over the
    // bound. It uses the inline form, so no blob is involved.
    std::string deep = "{\"projectId\":\"p\",\"active\":false,\"before\":{},\"after\":{}}";
    for (int i = 0; i < 1000; ++i)
        deep = "{\"projectId\":\"p\",\"active\":false,\"before\":{},\"after\":{},\"previous\":" +
               deep + "}";
    // Neighbouring rows mark where one check ends and the next begins. Version 2 fits a byte and
    // is merely unsupported, while 300 does not fit and fails as a value. An id of 39 digits, or
    // of 40 characters with a "g", is malformed. An upper-case id has the right length and digits,
    // so it is refused as corrupt, and forty b's are well formed but name no file.
    const BadFile cases[] = {
        {"version 2", stored("2", "{}"), "Unsupported review format"},
        {"nested version 2", stored("1", "{}", stored("2", "{}")), "Unsupported review format"},
        {"version 300", stored("300", "{}"), "invalid value: integer `300`, expected u8*"},
        {"version null", stored("null", "{}"), "invalid type: null, expected u8*"},
        {"version text", stored("\"1\"", "{}"), "invalid type: string \"1\", expected u8*"},
        {"nested without version",
         stored("1", "{}", "{\"projectId\":\"p\",\"active\":false,\"before\":{},\"after\":{}}"),
         "missing field `formatVersion`*"},
        {"byte lists in the stored form", stored("1", "{\"a\": [1, 2]}"), "invalid type: *"},
        {"short id", stored("1", "{\"a\": \"" + std::string(39, 'a') + "\"}"),
         "Invalid review blob identifier"},
        {"id with g", stored("1", "{\"a\": \"" + std::string(39, 'a') + "g\"}"),
         "Invalid review blob identifier"},
        {"upper-case id", stored("1", "{\"a\": \"$UPPER\"}"), "Corrupt review blob"},
        {"altered blob", stored("1", "{\"a\": \"$ALTERED\"}"), "Corrupt review blob"},
        {"missing blob", stored("1", "{\"a\": \"" + std::string(40, 'b') + "\"}"),
         "Cannot read review blob: *"},
        {"chain over the bound", deep, "Review chain too deep"},
        {"empty file", "", "EOF while parsing a value*"},
        {"trailing text", stored("1", "{}") + " x", "trailing characters*"},
        {"missing active", "{\"projectId\":\"p\",\"before\":{},\"after\":{}}",
         "missing field `active`*"},
        {"prompts null",
         "{\"projectId\":\"p\",\"active\":false,\"historyPrompts\":null,"
         "\"before\":{},\"after\":{}}",
         "invalid type: null*"},
        {"byte over 255",
         "{\"projectId\":\"p\",\"active\":false,\"before\":{\"a\":[256]},"
         "\"after\":{}}",
         "invalid value: integer `256`*"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto file = dir / "review-x.json";
        auto folder = dir / "review-x.blobs";
        auto id = testing::write_blob(folder, "x");
        std::string upper = id;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        auto altered = testing::write_blob(folder, "y");
        // The file keeps the name made from "y" while its content changes, so id and bytes no
        // longer agree.
        testing::write_text(folder / altered, "changed");
        std::string text = row.text;
        // The ids are known only once the blobs are written, so a row carries a mark that is
        // replaced here: the six characters of "$UPPER" become a forty-digit id. Rows without a
        // mark pass through unchanged.
        for (auto [mark, value] : {std::pair{"$UPPER", upper}, std::pair{"$ALTERED", altered}})
            if (auto at = text.find(mark); at != std::string::npos)
                text.replace(at, std::string(mark).size(), value);
        testing::write_text(file, text);
        auto loaded = load_stored_review(file, false);
        ASSERT_FALSE(loaded);
        // The star is cut off before the comparison, so "trailing characters*" accepts any
        // position after those words.
        if (row.message.ends_with('*'))
            EXPECT_TRUE(loaded.error().starts_with(row.message.substr(0, row.message.size() - 1)))
                << loaded.error();
        else
            EXPECT_EQ(loaded.error(), row.message);
        EXPECT_EQ(testing::read_text(file), text); // nothing changed
    }
}

TEST(ReviewStore, ChainsUpToTheBoundRoundTripAndLongerOnesAreRefused) {
    TempDir dir;
    auto file = dir / "review.json";
    Review review;
    Review* level = &review;
    // Starting at one leaves exactly the bound: with a bound of 3 the body runs for 1 and 2,
    // giving two filled levels and a last empty one. `level` ends on that last level, which is
    // used again below.
    for (std::size_t i = 1; i < k_max_review_chain; ++i) {
        level->project_id = k_project;
        level->after = {{"f", bytes(std::to_string(i % 7))}};
        level->previous = std::make_unique<Review>();
        level = level->previous.get();
    }
    ASSERT_TRUE(store_review(file, review));
    auto loaded = load_stored_review(file, false);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(review_chain_length(*loaded), k_max_review_chain);
    // The contents are the remainders "0" to "6", so the long chain shares seven blobs.
    EXPECT_EQ(testing::blob_names(dir / "review.blobs").size(), 7u);

    // One level more than the bound. The store has to refuse it before it touches the file already
    // there, and the acceptance intent has the same limit.
    level->previous = std::make_unique<Review>();
    auto text = testing::read_text(file);
    EXPECT_EQ(store_review(file, review).error(), k_review_chain_too_deep);
    EXPECT_EQ(testing::read_text(file), text);
    AcceptanceIntent intent{review, {}, true};
    EXPECT_EQ(serialize_acceptance_intent(intent).error(), k_review_chain_too_deep);
}

TEST(ReviewStore, AFileOverBlobsInPlaceNamesThemAndSweepsTheRest) {
    TempDir dir;
    Review review;
    review.project_id = k_project;
    review.history_prompts = {"go"};
    review.history_id = "h";
    review.before = {{"a.tex", bytes("same")}, {"b.tex", bytes("old")}};
    review.after = {{"a.tex", bytes("same")}, {"c.tex", {}}};
    // The reference: the other way of storing has to end with the same file and the same blobs.
    ASSERT_TRUE(store_review(dir / "whole.json", review));

    // The folder takes its name from the review file's, so "named.json" will look for its blobs
    // here and nowhere else.
    auto folder = dir / "named.blobs";
    fs::create_directories(folder);
    testing::write_text(folder / "stray", "left from before");
    StoredReview stored;
    stored.project_id = k_project;
    stored.history_prompts = {"go"};
    stored.history_id = "h";
    FlushBatch written;
    // Pairs each side's contents with the id map to be filled. "a.tex" is equal on both sides, so
    // its blob is written a second time where it already stands, which has to succeed.
    for (const auto& [side, ids] :
         {std::pair{&review.before, &stored.before}, std::pair{&review.after, &stored.after}}) {
        for (const auto& [path, content] : *side) {
            auto id = sha1_hex(content);
            ASSERT_TRUE(write_review_blob(folder, id, content, written));
            (*ids)[path] = id;
        }
    }
    // Writing a blob only notes it in the batch. The flush empties the batch and has to come
    // before the file that names the blobs is stored.
    EXPECT_FALSE(written.empty());
    ASSERT_TRUE(flush_review_blobs(written));
    EXPECT_TRUE(written.empty());
    ASSERT_TRUE(store_review_naming_blobs(dir / "named.json", stored));
    EXPECT_EQ(testing::read_text(dir / "named.json"), testing::read_text(dir / "whole.json"));
    // Equal lists also mean that the stray file was swept.
    EXPECT_EQ(testing::blob_names(folder), testing::blob_names(dir / "whole.blobs"));
    auto loaded = load_stored_review(dir / "named.json", false);
    ASSERT_TRUE(loaded) << loaded.error();
    expect_same(*loaded, review);

    StoredReview* level = &stored;
    // Counting up to and including the bound adds that many levels below the first, so the chain
    // is one too long.
    for (std::size_t i = 1; i <= k_max_review_chain; ++i) {
        level->previous = std::make_unique<StoredReview>();
        level = level->previous.get();
    }
    EXPECT_EQ(store_review_naming_blobs(dir / "deep.json", stored).error(),
              k_review_chain_too_deep);
    // The refusal comes before anything is written under the new name.
    EXPECT_FALSE(fs::exists(dir / "deep.json"));
}

TEST(ReviewStore, DetachKeepsTheFormAndOtherMembers) {
    TempDir dir;
    for (bool older : {true, false}) {
        SCOPED_TRACE(older ? "older form" : "stored form");
        auto file = dir / (older ? "older.json" : "stored.json");
        ReviewLevel top{{{"a", "1"}}, {}, true};
        ReviewLevel earlier{{}, {{"b", "2"}}};
        auto value = older ? testing::plain_review_json(k_project, {top, earlier})
                           : testing::stored_review_json(file, k_project, {top, earlier});
        testing::write_text(file, value.dump(2));
        ASSERT_TRUE(detach_previous_review(file));
        auto written = OrderedJson::parse(testing::read_text(file));
        // Detaching sets the member to null and does not remove it, so the expected value is the
        // input with that one change.
        value["previous"] = nullptr;
        EXPECT_EQ(written, value);
        // An inactive review is left as it is.
        auto inactive = testing::plain_review_json(k_project, {{{}, {}, false}, earlier});
        testing::write_text(file, inactive.dump(2));
        ASSERT_TRUE(detach_previous_review(file));
        // Byte for byte the same, though this review does have an earlier level: being inactive is
        // enough to leave it alone.
        EXPECT_EQ(testing::read_text(file), inactive.dump(2));
    }
}

// The blob folder goes only together with a review file: with no file to remove the call fails and
// the folder stays, and once a review is stored both go.
TEST(ReviewStore, RemovalOfAMissingFileKeepsTheBlobs) {
    TempDir dir;
    fs::create_directories(dir / "review-x.blobs");
    auto removed = remove_stored_review(dir / "review-x.json");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(fs::exists(dir / "review-x.blobs"));
    ASSERT_TRUE(store_review(dir / "review-x.json", sample_review()));
    ASSERT_TRUE(remove_stored_review(dir / "review-x.json"));
    EXPECT_FALSE(fs::exists(dir / "review-x.blobs"));
}

TEST(ReviewStore, UndoRestoresChecksAndRefusesHostilePaths) {
    TempDir dir;
    auto root = dir / "project";
    fs::create_directories(root);
    testing::write_text(root / "added.tex", "added");
    testing::write_text(root / "kept.tex", "changed");
    // An unusual mode, so that the check after the undo can tell a kept mode from a default one.
    fs::permissions(root / "kept.tex", fs::perms(0640));
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink(dir / "outside", root / "link");
    auto project = *open_project_handle(root);
    Review review;
    // A path only on the before side was deleted by the turn and is put back; one only on the
    // after side was added and is removed; one on both gets its earlier content. The disk contents
    // above match the after side, which the undo requires.
    review.before = {{"gone/deep/file.tex", bytes("back")}, {"kept.tex", bytes("original")}};
    review.after = {{"added.tex", bytes("added")}, {"kept.tex", bytes("changed")}};

    ASSERT_TRUE(restore_review_file(root, project, review, "added.tex"));
    EXPECT_FALSE(fs::exists(root / "added.tex"));
    // Neither parent folder exists, so the undo has to create both.
    ASSERT_TRUE(restore_review_file(root, project, review, "gone/deep/file.tex"));
    EXPECT_EQ(testing::read_text(root / "gone/deep/file.tex"), "back");
    ASSERT_TRUE(restore_review_file(root, project, review, "kept.tex"));
    EXPECT_EQ(testing::read_text(root / "kept.tex"), "original");
    EXPECT_EQ(fs::status(root / "kept.tex").permissions(), fs::perms(0640));

    // This text matches neither side of the review, so the undo has to refuse and leave the file
    // as it is.
    testing::write_text(root / "kept.tex", "edited by hand");
    EXPECT_EQ(restore_review_file(root, project, review, "kept.tex").error(),
              "File changed since review. Keep current contents or reload.");
    EXPECT_EQ(testing::read_text(root / "kept.tex"), "edited by hand");

    // The rows cover leaving the root upwards, an absolute path, a protected name at the top,
    // another one deeper down, and a folder reached through a link.
    const std::pair<std::string, std::string> hostile[] = {
        {"../x", "Expected a project-relative path"},
        {"/abs", "Expected a project-relative path"},
        {".git/config", "Refusing a protected path: .git/config"},
        {"sub/.codexorvel/x", "Refusing a protected path: sub/.codexorvel/x"},
        {"link/file.tex", "Symlink operations are not supported"},
    };
    for (const auto& [path, message] : hostile) {
        Review bad;
        // With content only on the before side, an undo would have to create the file, so each
        // refusal has to come from the path itself.
        bad.before = {{path, bytes("evil")}};
        EXPECT_EQ(restore_review_file(root, project, bad, path).error(), message) << path;
    }
    // The link leads to this folder, so a write that followed it would show up here.
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

TEST(AcceptanceIntentCoding, RoundTripAndStrictReading) {
    AcceptanceIntent intent{sample_review(), {"b.tex", "c.bin"}, true};
    auto text = serialize_acceptance_intent(intent);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, OrderedJson::parse(*text).dump(2)); // the stored layout
    auto parsed = OrderedJson::parse(*text);
    // In this text the last level has no `previous` member at all, while an absent visual is
    // written as null.
    EXPECT_FALSE(parsed["review"]["previous"].contains("previous"));
    EXPECT_EQ(parsed["review"]["visual"], nullptr);
    auto read = deserialize_acceptance_intent(*text);
    ASSERT_TRUE(read) << read.error();
    expect_same(read->review, intent.review);
    EXPECT_EQ(read->paths, intent.paths);
    EXPECT_TRUE(read->implicit);

    // The path "a" is given twice on purpose. A repeated field is an error in the rows below, but
    // a repeated path in a content map is not.
    std::string review =
        R"({"projectId":"p","active":false,"before":{"a":[1],"a":[2]},"after":{}})";
    // In the first row "path" stands where "paths" belongs: the unknown name is passed over, and
    // the missing field is what gets reported.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"review":)" + review + R"(,"path":[],"implicit":true})", "missing field `paths`"},
        {R"({"review":)" + review + R"(,"paths":[],"implicit":true,"implicit":false})",
         "duplicate field `implicit`"},
        {R"({"review":{"projectId":"p","projectId":"q","active":false,"before":{},"after":{}},)"
         R"("paths":[],"implicit":true})",
         "duplicate field `projectId`"},
        {R"({"review":)" + review + R"(,"paths":[],"implicit":true} x)", "trailing characters"},
        {R"({"review":)" + review + R"(,"paths":"a","implicit":true})",
         "invalid type: string \"a\", expected a sequence"},
    };
    for (const auto& [text, message] : cases) {
        auto result = deserialize_acceptance_intent(text);
        ASSERT_FALSE(result) << text;
        EXPECT_TRUE(result.error().starts_with(message + " at line 1 column ")) << result.error();
    }
    // A repeated path inside a content map keeps the later content.
    auto later = deserialize_acceptance_intent(R"({"review":)" + review +
                                               R"(,"paths":["a"],"implicit":false})");
    ASSERT_TRUE(later) << later.error();
    // The braces make one byte of value 2, the later of the two lists, and not two bytes.
    EXPECT_EQ(later->review.before.at("a"), Bytes{2});
}

TEST(ReviewRevision, CountsContentsOnly) {
    auto review = sample_review();
    auto revision = review_revision(review);
    EXPECT_EQ(revision.size(), 40u);
    // The earlier level is held by a unique pointer, so a separate copy has to be made by cloning;
    // changing the copy then leaves `review` as it was.
    auto other = clone_review(review);
    // The active flag, the prompts, the visual and the earlier level all change here, and the
    // digest has to stay the same.
    other.active = true;
    other.history_prompts.clear();
    other.visual = VisualReview{"g", "m", "ready", {}, {}, {}};
    other.previous.reset();
    EXPECT_EQ(review_revision(other), revision);
    // Flips the lowest bit of the last byte, so "new" becomes "nev": the length is unchanged and
    // only the content can alter the digest.
    other.after["b.tex"].back() ^= 1;
    EXPECT_NE(review_revision(other), revision);
    // Limiting the digest to one path leaves out the other files, so it has to differ from that of
    // the whole review.
    EXPECT_NE(review_revision(review, {"b.tex"}), revision);
}

} // namespace
} // namespace quillora
