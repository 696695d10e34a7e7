/*
 * Checks how names stored in a zip are decoded and how each is tied to its own data. Most tests
 * build archive bytes in memory, list them as cases made by `gives` or `refused`, and hand them to
 * `run_cases`, which extracts each into its own folder and compares the tree, the count or the
 * error text. Helper functions lay out archives whose directories, offsets or zip64 records
 * contradict each other, so the order of the writer calls in them is the content of the test. The
 * last tests call `ZipEntryNames`, `code_page_437_text` and `shown_stored_name` directly, without
 * extracting.
 */
#include "core/sync/zip_extract.hpp"
#include "core/sync/zip_names.hpp"
#include "tests/core/sync/raw_zip.hpp"
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace quillora::sync {
namespace {

namespace fs = std::filesystem;
using testing::RawEntry;
using testing::RawZip;
using testing::TempDir;
using testing::unicode_path_field;

using Files = std::vector<std::pair<std::string, std::string>>;

// Bit 11 of the general purpose flags, by which a zip entry declares its name to be UTF-8.
constexpr std::uint16_t k_utf8 = 0x800;
// One more than a signed 64-bit integer can hold, so offsets at this value and just below it test
// both sides of the sign boundary.
constexpr std::uint64_t k_two_to_63 = std::uint64_t{1} << 63;

// A zip and what extracting it must give: exactly these files and this count, or a refusal
// ("invalid zip from server: ...") holding every text of `refusal` that leaves nothing written.
struct Case {
    std::string name;
    std::string zip;
    // Compared element by element with the extracted tree, so it has to be in sorted order;
    // `gives` sorts it.
    Files files;
    std::optional<std::uint32_t> count; // when it differs from the number of files
    std::vector<std::string> refusal;
    // Kept apart from `refusal` because that list may be empty for a refused archive, as in the
    // case of a name that climbs back; then only the error kind and the message prefix are
    // checked.
    bool refused = false;
};

// Pass `count` only when entries and files differ: two entries named same.tex leave one file but
// count as 2 written.
Case gives(std::string name, std::string zip, Files files,
           std::optional<std::uint32_t> count = std::nullopt) {
    std::ranges::sort(files);
    return Case{std::move(name), std::move(zip), std::move(files), count, {}, false};
}

Case refused(std::string name, std::string zip, std::vector<std::string> refusal = {}) {
    return Case{std::move(name), std::move(zip), {}, std::nullopt, std::move(refusal), true};
}

// Runs every case in one temporary folder, numbering the zips and targets so that no case sees
// another's files. The ASSERT checks return from this function, so a case with the wrong outcome
// also ends the run of the cases after it, while a failed EXPECT lets them go on.
void run_cases(const std::vector<Case>& cases) {
    TempDir dir;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        auto zip = dir / ("case-" + std::to_string(i) + ".zip");
        testing::write_text(zip, c.zip);
        auto target = dir / ("out-" + std::to_string(i));
        // The target exists before the extraction, so the emptiness check after a refusal has a
        // folder to look at and any file left behind shows up.
        fs::create_directories(target);
        auto written = extract_project_zip(zip, target, nullptr);
        if (c.refused) {
            // The streamed text is evaluated only when the assertion fails, that is when `written`
            // holds a value, so dereferencing it here is valid.
            ASSERT_FALSE(written) << "wrote " << *written << " files";
            EXPECT_EQ(written.error().kind, "invalidResponse");
            EXPECT_TRUE(written.error().message.starts_with("invalid zip from server: "))
                << written.error().message;
            for (const auto& text : c.refusal)
                EXPECT_NE(written.error().message.find(text), std::string::npos)
                    << written.error().message << " lacks " << text;
            // A refusal must come before the first write: in several refused archives the first
            // entry is a good one and would otherwise be left here.
            EXPECT_TRUE(fs::is_empty(target));
            continue;
        }
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(testing::tree_files(target), c.files);
        EXPECT_EQ(*written, c.count.value_or(static_cast<std::uint32_t>(c.files.size())));
    }
}

TEST(ZipNameDecoding, NamesComeThroughInTheirOwnCharacterSet) {
    std::vector<Case> cases = {
        gives("unflagged code page 437",
              testing::raw_zip({{"main.tex", "main"},
                                {"Kapitel\x84.tex", "chapter a-umlaut"},
                                {"Kapitel\x94.tex", "chapter o-umlaut"},
                                {"d\xfe.tex", "chapter one"},
                                {"d\xff.tex", "chapter two"},
                                {"R\x94ntgen/Bild.tex", "picture"}}),
              {{"main.tex", "main"},
               {"Kapitel\u00e4.tex", "chapter a-umlaut"},
               {"Kapitel\u00f6.tex", "chapter o-umlaut"},
               {"d\u25a0.tex", "chapter one"},
               {"d\u00a0.tex", "chapter two"},
               {"R\u00f6ntgen/Bild.tex", "picture"}}),
        gives("unflagged UTF-8",
              testing::raw_zip({{"\xc3\x9c"
                                 "bung.tex",
                                 "u"},
                                {"\xe4\xb8\xad.tex", "c"}}),
              {{"\u00dcbung.tex", "u"}, {"\u4e2d.tex", "c"}}),
        gives("flagged UTF-8", testing::raw_zip({{"r\xc3\xa9sum\xc3\xa9.tex", "r", k_utf8}}),
              {{"r\u00e9sum\u00e9.tex", "r"}}),
        gives("flagged with invalid bytes, alone", testing::raw_zip({{"bad\xff.tex", "b", k_utf8}}),
              {{"bad\ufffd.tex", "b"}}),
        gives("the Unicode path field, local or central",
              testing::raw_zip(
                  {{"U_.tex", "u", 0, unicode_path_field("U_.tex", "\u00dcber.tex")},
                   {"K_.tex", "k", 0, "", {}, {}, unicode_path_field("K_.tex", "K\u00e4se.tex")},
                   {"stale.tex", "s", 0, unicode_path_field("other.tex", "wrong.tex")}}),
              {{"\u00dcber.tex", "u"}, {"K\u00e4se.tex", "k"}, {"stale.tex", "s"}}),
        gives("byte-identical names: the later entry replaces the earlier",
              testing::raw_zip({{"same.tex", "first"}, {"same.tex", "second"}}),
              {{"same.tex", "second"}}, 2),
    };
    run_cases(cases);
}

TEST(ZipNameDecoding, EntriesThatWouldShareAFileRefuseTheArchive) {
    // Each archive holds names that differ as bytes but end as one path, or a name that ends
    // empty. With the UTF-8 flag set, 0x84 and 0x94 are both invalid and both become U+FFFD, so
    // the two chapters meet at one name; unflagged, the same bytes gave two files in the test
    // above. The refusal shows the stored spellings, so a user can tell the entries apart.
    std::vector<Case> cases = {
        refused(
            "flagged names with invalid bytes",
            testing::raw_zip({{"Kapitel\x84.tex", "a", k_utf8}, {"Kapitel\x94.tex", "o", k_utf8}}),
            {"\"Kapitel\\x84.tex\"", "\"Kapitel\\x94.tex\"", "Kapitel\ufffd.tex"}),
        refused("code page 437 against UTF-8",
                testing::raw_zip({{"caf\x82.tex", "cp437"}, {"caf\xc3\xa9.tex", "utf8", k_utf8}}),
                {"\"caf\\x82.tex\"", "\"caf\u00e9.tex\"", "caf\u00e9.tex"}),
        refused("a Unicode path field against a plain name",
                testing::raw_zip({{"a.tex", "plain"},
                                  {"U_.tex", "field", 0, unicode_path_field("U_.tex", "a.tex")}}),
                {"\"a.tex\"", "\"U_.tex\""}),
        refused("two spellings of one path",
                testing::raw_zip({{"figs/a.tex", "slash"}, {"figs\\a.tex", "backslash"}}),
                {"\"figs/a.tex\"", "\"figs\\a.tex\""}),
        refused("a name that climbs back",
                testing::raw_zip({{"main.tex", "one"}, {"paper/../main.tex", "two"}})),
        refused("an empty name", testing::raw_zip({{"a.tex", "a"}, {"", "lost"}}), {"empty name"}),
        refused("an empty Unicode path field",
                testing::raw_zip({{"x.tex", "x", 0, unicode_path_field("x.tex", "")}}),
                {"empty name"}),
    };
    run_cases(cases);
}

TEST(ZipNamePairing, LocalHeadersAndTheDirectoryMustAgree) {
    // `name` goes to the local header and `central_name` replaces it in the directory record, so
    // the trailing slash that marks a folder stands on one side only.
    auto local_folder = [] {
        RawEntry entry{"main.tex/", "the data"};
        entry.central_name = "main.tex";
        return testing::raw_zip({entry});
    };
    auto central_folder = [] {
        RawEntry entry{"main.tex", "the data"};
        entry.central_name = "main.tex/";
        return testing::raw_zip({entry});
    };
    // Local headers in another order than the directory, all of one size: each name must stay
    // with its own data.
    auto reordered = [] {
        std::vector<RawEntry> entries = {{"a.tex", "AAAA"}, {"b.tex", "BBBB"}, {"c.tex", "CCCC"}};
        RawZip zip;
        // Each local header takes 30 + 5 + 4 = 39 bytes, so c.tex lies at 0, a.tex at 39 and b.tex
        // at 78, while the directory lists a, b, c. Pairing by position in the directory would
        // give a.tex the data CCCC, and the equal sizes would not reveal it.
        auto c = zip.local(entries[2]);
        auto a = zip.local(entries[0]);
        auto b = zip.local(entries[1]);
        auto directory = zip.offset();
        zip.central(entries[0], a);
        zip.central(entries[1], b);
        zip.central(entries[2], c);
        zip.end(3, static_cast<std::uint32_t>(zip.offset() - directory),
                static_cast<std::uint32_t>(directory));
        return zip.bytes();
    };
    // Two records naming one local header: the reader visits it once.
    auto named_twice = [] {
        RawEntry entry{"a.tex", "AAAA"};
        RawZip zip;
        auto a = zip.local(entry);
        auto directory = zip.offset();
        zip.central(entry, a);
        // The alias keeps the size and data of a.tex, so its name is all that sets the second
        // record apart. The end record counts both, yet one file is expected, under the first
        // record's name.
        RawEntry alias = entry;
        alias.name = "alias.tex";
        zip.central(alias, a);
        zip.end(2, static_cast<std::uint32_t>(zip.offset() - directory),
                static_cast<std::uint32_t>(directory));
        return zip.bytes();
    };
    // In the last case the text is put in front of a finished archive, so every offset stored in
    // it is too small by the length of that text, and the names must still be found with the same
    // shift as the data.
    std::vector<Case> cases = {
        refused("a folder in the local header, a file in the directory", local_folder(),
                {"\"main.tex/\"", "folder"}),
        refused("a file in the local header, a folder in the directory", central_folder(),
                {"\"main.tex\"", "folder"}),
        refused("a folder entry carrying data", testing::raw_zip({{"figs/", "data"}}),
                {"\"figs/\"", "carries data"}),
        gives("reordered local headers", reordered(),
              {{"a.tex", "AAAA"}, {"b.tex", "BBBB"}, {"c.tex", "CCCC"}}),
        gives("a local header named twice", named_twice(), {{"a.tex", "AAAA"}}),
        gives("data put before the archive",
              "sixteen junk ...." + testing::raw_zip({{"a.tex", "A"}}), {{"a.tex", "A"}}),
    };
    run_cases(cases);
}

// Two local headers and two directories: the reader's directory names only b.txt, a decoy
// directory only a.txt. Whatever the zip64 records say, the names must be read from the
// directory the reader walks.
enum class Zip64 { Valid, NoDisks, WrongLocatorOffset, RecordSizeZero };

std::string two_directories(Zip64 kind) {
    RawEntry a{"a.txt", "a data"};
    RawEntry b{"b.txt", "b data"};
    RawZip zip;
    auto a_offset = zip.local(a);
    auto b_offset = zip.local(b);
    auto real = zip.offset();
    zip.central(b, b_offset);
    auto real_size = zip.offset() - real;
    zip.end(0, 0, 0); // ends the reader's walk over the real directory
    auto decoy = zip.offset();
    zip.central(a, a_offset);
    auto decoy_size = zip.offset() - decoy;
    bool valid = kind == Zip64::Valid;
    // A valid zip64 record points at the real directory and the end record at the decoy; an
    // invalid one the other way round.
    auto record = zip.zip64_end(1, valid ? real_size : decoy_size, valid ? real : decoy,
                                kind == Zip64::RecordSizeZero ? 0 : 44);
    // One byte past the record is enough to spoil the locator: no zip64 record starts there.
    zip.zip64_locator(kind == Zip64::WrongLocatorOffset ? record + 1 : record,
                      kind == Zip64::NoDisks ? 0 : 1);
    auto end = zip.offset();
    // The end record's directory reaches up to the end record, over what follows it.
    auto classic = valid ? decoy : real;
    // The size is chosen so that the end record's own position minus the size gives exactly the
    // directory's offset, which leaves no room for bytes in front of the archive. With local
    // headers of 41 bytes the real directory starts at 82; for the three invalid kinds the size is
    // therefore `end` - 82, spanning the decoy and the zip64 records too.
    zip.end(1, static_cast<std::uint32_t>(end - classic), static_cast<std::uint32_t>(classic));
    return zip.bytes();
}

// One entry whose directory record holds `offset` (written as a zip64 field when it does not fit
// 32 bits), after `junk` bytes of data put before the archive.
std::string entry_at(std::uint64_t offset, std::size_t junk) {
    RawEntry a{"a.txt", "a data"};
    RawZip zip;
    zip.raw(std::string(junk, 'j'));
    zip.start_archive();
    // The true offset of the header is dropped on purpose: the directory record gets the caller's
    // `offset`, which is the only wrong value in the archive.
    zip.local(a);
    auto directory = zip.offset();
    zip.central(a, offset);
    zip.end(1, static_cast<std::uint32_t>(zip.offset() - directory),
            static_cast<std::uint32_t>(directory));
    return zip.bytes();
}

// A zip64 archive whose zip64 end record puts the directory at `offset` (nothing: where it is)
// and gives its own size as `size_field`.
std::string zip64_directory_at(std::optional<std::uint64_t> offset, std::uint64_t size_field = 44) {
    RawEntry a{"a.txt", "a data"};
    RawZip zip;
    auto a_offset = zip.local(a);
    auto directory = zip.offset();
    zip.central(a, a_offset);
    auto size = zip.offset() - directory;
    auto record = zip.zip64_end(1, size, offset.value_or(directory), size_field);
    zip.zip64_locator(record);
    // Fields filled with ones are zip's way of saying that the real values stand in the zip64
    // record, so the reader has to follow the locator to find the directory.
    zip.end(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
    return zip.bytes();
}

TEST(ZipNamePairing, TheDirectoryIsTheOneTheReaderWalks) {
    // The end record is the last 22 bytes. Dropping 10 bytes cuts into it, while joining
    // everything but the last 30 with the last 22 removes 8 bytes from the end of the directory
    // and keeps the end record whole.
    const std::string plain = testing::raw_zip({{"a.tex", "a"}});
    // The extreme numbers aim at arithmetic. 2^63-1 fits a signed offset until 16 junk bytes are
    // added to it. The record size 2^64-12 becomes 0 once the 12 bytes of signature and size field
    // are added. The extra field at the end announces 16 bytes of content and has none.
    std::vector<Case> cases = {
        gives("a valid zip64 record", two_directories(Zip64::Valid), {{"b.txt", "b data"}}),
        gives("a zip64 locator of 0 disks", two_directories(Zip64::NoDisks), {{"b.txt", "b data"}}),
        gives("a zip64 locator pointing beside its record",
              two_directories(Zip64::WrongLocatorOffset), {{"b.txt", "b data"}}),
        gives("a zip64 record of size 0", two_directories(Zip64::RecordSizeZero),
              {{"b.txt", "b data"}}),
        gives("a plain zip64 archive", zip64_directory_at(std::nullopt), {{"a.txt", "a data"}}),
        refused("a zip64 directory offset of 2^63", zip64_directory_at(k_two_to_63)),
        refused("a zip64 directory offset past the end", zip64_directory_at(1000)),
        refused("an entry offset of 2^63-1", entry_at(k_two_to_63 - 1, 0)),
        refused("an entry offset of 2^63-1 after 16 junk bytes", entry_at(k_two_to_63 - 1, 16)),
        refused("an entry offset of 2^63", entry_at(k_two_to_63, 0)),
        refused("an entry offset of 2^64-1",
                entry_at(std::numeric_limits<std::uint64_t>::max(), 0)),
        refused("an entry offset past the end", entry_at(5000, 0)),
        refused("a zip64 record size that wraps to 0",
                zip64_directory_at(std::nullopt, std::numeric_limits<std::uint64_t>::max() - 11)),
        refused("an end record cut short", plain.substr(0, plain.size() - 10)),
        refused("a directory cut short",
                plain.substr(0, plain.size() - 30) + plain.substr(plain.size() - 22)),
        refused(
            "an extra field running past its record",
            testing::raw_zip({{"a.tex", "a", 0, "", {}, {}, std::string("\x01\x00\x10\x00", 4)}})),
    };
    run_cases(cases);
}

// Every byte of a small zip set to a few values in turn: the extraction fails, or every file
// written under one of the archive's names holds that entry's data.
TEST(ZipNamePairing, DamagedBytesNeverPutDataUnderAnotherName) {
    // A folder, a file inside it and a file beside it. The local headers are written as b/c, b/, a
    // at offsets 0, 35 and 67, another order than the directory's, so a mix-up of positions would
    // show in the data.
    const std::vector<RawEntry> entries = {{"a", "1"}, {"b/c", "22"}, {"b/", ""}};
    RawZip zip;
    std::vector<std::uint64_t> offsets(entries.size());
    for (std::size_t i : {1, 2, 0})
        offsets[i] = zip.local(entries[i]);
    auto directory = zip.offset();
    for (std::size_t i = 0; i < entries.size(); ++i)
        zip.central(entries[i], offsets[i]);
    zip.end(3, static_cast<std::uint32_t>(zip.offset() - directory),
            static_cast<std::uint32_t>(directory));
    const std::string& base = zip.bytes();
    TempDir dir;
    // Counts the damaged archives that still extract. Without the check on it at the end, a reader
    // that refused everything would pass this test.
    std::size_t extracted = 0;
    for (std::size_t at = 0; at < base.size(); ++at)
        for (char value : {'\xff', '/'}) {
            if (base[at] == value)
                continue;
            std::string damaged = base;
            damaged[at] = value;
            SCOPED_TRACE("byte " + std::to_string(at) + " set to " +
                         std::to_string(static_cast<unsigned char>(value)));
            testing::write_text(dir / "damaged.zip", damaged);
            auto target = dir / "out";
            // Files from the previous damaged archive must go first, or they would be compared as
            // if this one had written them.
            fs::remove_all(target);
            fs::create_directories(target);
            auto written = extract_project_zip(dir / "damaged.zip", target, nullptr);
            if (!written)
                continue;
            ++extracted;
            auto files = testing::tree_files(target);
            // Fewer files than the count are allowed, since damage can make one entry replace
            // another; more files would mean one was written without being counted.
            EXPECT_LE(files.size(), *written);
            for (const auto& [path, content] : files)
                for (const auto& entry : entries)
                    if (path == entry.name) {
                        EXPECT_EQ(content, entry.data) << path;
                    }
        }
    EXPECT_GT(extracted, 0u); // damage to the data of a stored folder or the dates is harmless
}

TEST(ZipNamePairing, ANameMatchesOnlyTheEntryItWasReadFor) {
    TempDir dir;
    testing::write_text(dir / "two.zip", testing::raw_zip({{"a.tex", "four"}, {"b.tex", "five!"}}));
    auto names = ZipEntryNames::read(dir / "two.zip");
    ASSERT_TRUE(names) << names.error();
    ASSERT_EQ(names->size(), 2u);
    // Local headers: 30 bytes, the name and the data.
    const std::uint64_t a_end = 30 + 5, b_end = a_end + 4 + 30 + 5;
    // `reported` is what the reader says of the entry it stands at: its position in the file, its
    // size when known, and its kind. A match needs these to fit the entry at `index`.
    struct Probe {
        std::size_t index;
        ReportedEntry reported;
        std::optional<std::string> name; // nothing: refused
    };
    using enum ReportedKind;
    // The data of a.tex covers bytes 35 to 39 and that of b.tex 74 to 79, so a file is matched at
    // the start of its data. A link is matched at 39, after its 4 bytes have been read, and with
    // size 0; 34 lies before the data and is refused. Index 2 is past the two names.
    const Probe probes[] = {
        {0, {a_end, 4, File}, "a.tex"},
        {1, {b_end, 5, File}, "b.tex"},
        {1, {a_end, 4, File}, {}}, // another entry's place
        {0, {a_end, 5, File}, {}}, // another size
        {0, {a_end, std::nullopt, File}, {}},
        {0, {a_end + 4, 0, Link}, "a.tex"}, // the reader has read the link's target
        {0, {a_end - 1, 0, Link}, {}},
        {0, {a_end, 4, Folder}, {}},  // a folder with data
        {0, {a_end, 4, Special}, {}}, // a device with data
        {2, {b_end, 5, File}, {}},
    };
    for (const auto& probe : probes) {
        auto matched = names->match(probe.index, probe.reported);
        SCOPED_TRACE(std::to_string(probe.index) + " at " +
                     std::to_string(probe.reported.position));
        ASSERT_EQ(matched.has_value(), probe.name.has_value());
        if (matched) {
            EXPECT_EQ((*matched)->text, *probe.name);
        }
    }
}

TEST(ZipNameDecoding, CodePage437AgreesWithPython) {
    std::string all;
    // The counter is an `int` because one of byte width would wrap from 255 to 0 and never end the
    // loop.
    for (int byte = 0; byte < 256; ++byte)
        all.push_back(static_cast<char>(byte));
    TempDir dir;
    // The bytes travel in a file since a command line argument cannot hold the zero byte. Python
    // writes to the raw output buffer, so the console's own encoding does not alter the result.
    testing::write_text(dir / "bytes", all);
    std::string expected =
        testing::run_tool({"/usr/bin/python3", "-c",
                           "import sys\n"
                           "data = open(sys.argv[1], 'rb').read()\n"
                           "sys.stdout.buffer.write(data.decode('cp437').encode('utf-8'))\n",
                           (dir / "bytes").string()});
    EXPECT_EQ(code_page_437_text(all), expected);
}

TEST(ZipNameDecoding, StoredNamesAreShownReadably) {
    // Valid UTF-8 stays as it is; control bytes, 0x7f and bytes that form no character become \x
    // and two lower case hex digits. "\xe4\xb8" is the start of a three-byte character, so both of
    // its bytes are escaped.
    const std::pair<std::string, std::string> cases[] = {
        {"main.tex", "main.tex"},
        {"caf\xc3\xa9.tex", "caf\u00e9.tex"},
        {"caf\x82.tex", "caf\\x82.tex"},
        {"a\tb\x7f", "a\\x09b\\x7f"},
        {"\xe4\xb8", "\\xe4\\xb8"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"}, // a surrogate is not UTF-8
    };
    for (const auto& [stored, shown] : cases)
        EXPECT_EQ(shown_stored_name(stored), shown) << stored;
}

} // namespace
} // namespace quillora::sync
