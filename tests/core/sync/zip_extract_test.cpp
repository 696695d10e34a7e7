/*
 * Checks how names stored in a zip become paths inside the destination and how whole archives are
 * unpacked, including damaged and misleading ones. Name rules are tested alone first, then through
 * extract_project_zip, whose output folder is mostly compared as a complete tree, so that a
 * missing or an extra file shows. Python's zipfile and ntpath and the unzip tool serve as
 * independent references. Where a test needs exact control of flags and extra fields, helpers
 * further down build the archive byte by byte. The tests of stored names and of the round trip
 * also switch the process locale.
 */
#include "core/sync/zip_extract.hpp"
#include "core/sync/zip_pack.hpp"
#include "tests/core/sync/raw_zip.hpp"
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/core/sync/sync_paths.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <mutex>

#include <zlib.h>

#include <unistd.h>

namespace quillora::sync {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Gives a refused name a text of its own, because an empty result means something else: a name
// such as "a/.." that is allowed but leaves no path.
std::string relative_text(std::string_view name) {
    auto relative = entry_relative_path(name);
    return relative ? relative->generic_string() : "<refused>";
}

TEST(ZipEntryNames, WindowsStyleSplitting) {
    // The prefix goes first, then the rest is walked part by part, with ".." removing the part
    // before it. In "paper/../main.tex" it removes "paper"; in "a/../../x.tex" the second one
    // finds nothing to remove, so the name is refused. A network prefix covers server and share,
    // which leaves "dir/x.tex". The last name is given with its length, since the zero byte would
    // otherwise end the literal.
    const std::pair<std::string, std::string> cases[] = {
        {"paper/../main.tex", "main.tex"},
        {"../x.tex", "<refused>"},
        {"a/../../x.tex", "<refused>"},
        {"/abs/x.tex", "abs/x.tex"},
        {"\\abs\\x.tex", "abs/x.tex"},
        {"C:\\x\\y.tex", "x/y.tex"},
        {"C:x.tex", "x.tex"},
        {"./a.tex", "a.tex"},
        {"a\\b/c.tex", "a/b/c.tex"},
        {"\\\\server\\share\\dir\\x.tex", "dir/x.tex"},
        {"//server/share/x.tex", "x.tex"},
        {"\\\\?\\C:\\x.tex", "x.tex"},
        {"a//b///c", "a/b/c"},
        {"figs/", "figs"},
        {"figs\\", "figs"},
        {"", ""},
        {".", ""},
        {"a/..", ""},
        {std::string("a\0b", 3), "<refused>"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(relative_text(name), expected) << name;
}

// Python's ntpath.splitdrive is the oracle for where a drive or network prefix ends.
TEST(ZipEntryNames, DrivePrefixesAgreeWithNtpath) {
    // Many of these names sit at the edge of the prefix rules. A digit or an accented letter
    // before the colon still makes a drive, and that letter is one character but two bytes. In
    // "ab:c" the colon is one place too far, so the name stays whole.
    const std::vector<std::string> names = {
        "C:\\a\\b.tex", "c:b.tex",    "\\\\srv\\share\\x\\y", "//srv/share/x", "\\\\srv",
        "\\\\srv\\",    "\\\\\\x\\y", "\\\\?\\UNC\\s\\t\\u",  "1:x",           "\u00e9:x/y",
        "/x/y",         "x:/..",      "\\\\srv\\\\x\\y",      "ab:c",
    };
    // A JSON file carries the backslashes and the accented letter to Python unchanged, with no
    // quoting on the command line.
    Json list = names;
    TempDir dir;
    write_text(dir / "names.json", list.dump());
    // splitdrive removes the prefix, and the script then applies the same rules for empty parts,
    // "." and ".." as the code under test. The answer is printed as JSON with non-ASCII letters
    // escaped, so the output encoding of the tool plays no part.
    std::string output =
        testing::run_tool({"/usr/bin/python3", "-c",
                           "import json, ntpath, sys\n"
                           "out = []\n"
                           "for name in json.load(open(sys.argv[1], encoding='utf-8')):\n"
                           "    drive, rest = ntpath.splitdrive(name)\n"
                           "    parts = []\n"
                           "    ok = True\n"
                           "    for c in rest.replace('\\\\', '/').split('/'):\n"
                           "        if c in ('', '.'): continue\n"
                           "        if c == '..':\n"
                           "            if not parts: ok = False; break\n"
                           "            parts.pop(); continue\n"
                           "        parts.append(c)\n"
                           "    out.append('/'.join(parts) if ok else '<refused>')\n"
                           "print(json.dumps(out))\n",
                           (dir / "names.json").string()});
    Json expected = Json::parse(output);
    // Guards the indexing below: with fewer answers than names the loop would read past the end.
    ASSERT_EQ(expected.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(relative_text(names[i]), expected[i].get<std::string>()) << names[i];
}

TEST(ZipEntryNames, SkipRules) {
    // Matching is case-sensitive and works on whole path parts, so ".gitignore" and ".Git" are
    // kept. ".git" counts at any depth with everything below it, while "Thumbs.db" counts as the
    // last part alone: "Thumbs.db/x" is kept.
    const std::pair<std::string, bool> cases[] = {
        {".git/config", true},    {"a/.git/HEAD", true},    {"__MACOSX/._main.tex", true},
        {"figs/.DS_Store", true}, {"Thumbs.db", true},      {"a/Thumbs.db", true},
        {".gitignore", false},    {"thumbs.db", false},     {".Git/config", false},
        {"__macosx/x", false},    {".DS_Store.bak", false}, {"main.tex", false},
        {".git", true},           {"Thumbs.db/x", false},
    };
    for (const auto& [path, skipped] : cases)
        EXPECT_EQ(should_skip_entry(path), skipped) << path;
}

// Unpacks with the unzip tool and applies the name and skip rules, as the oracle of a tree.
std::vector<std::pair<std::string, std::string>> unzip_oracle(const fs::path& zip,
                                                              const fs::path& scratch) {
    // With -o the tool overwrites without asking, so it cannot stop to wait for an answer.
    testing::run_tool({"/usr/bin/unzip", "-q", "-o", zip.string(), "-d", scratch.string()});
    std::vector<std::pair<std::string, std::string>> files;
    // The skip rule is the program's own, so a comparison with this list tests the unpacking and
    // not the rule, which has its own test. The order of tree_files is kept, as the callers
    // compare whole lists.
    for (auto& [path, content] : testing::tree_files(scratch))
        if (!should_skip_entry(path))
            files.emplace_back(path, content);
    return files;
}

TEST(ZipExtract, AZipOfTheZipToolUnpacksLikeUnzip) {
    TempDir dir;
    auto source = dir / "source";
    write_text(source / "main.tex", "\\documentclass{article}\n");
    write_text(source / "chapters/one.tex", std::string(100000, 'a'));
    write_text(source / "chapters/deep/er/two.tex", "two");
    write_text(source / "empty.bib", "");
    write_text(source / "r\u00e9sum\u00e9 \u4e2d.tex", "unicode");
    write_text(source / ".gitignore", "*.aux\n");
    // This name and "Thumbs.db" below differ in case alone, so the test needs a file system that
    // keeps them apart.
    write_text(source / "thumbs.db", "kept");
    write_text(source / "Thumbs.db", "skipped");
    write_text(source / ".git/config", "skipped");
    write_text(source / "__MACOSX/._main.tex", "skipped");
    write_text(source / "figs/.DS_Store", "skipped");
    // Holds every byte value once, including zero and both line-end characters, so any treatment
    // of the data as text would show.
    std::string binary;
    for (int i = 0; i < 256; ++i)
        binary.push_back(static_cast<char>(i));
    write_text(source / "figs/data.bin", binary);
    fs::create_directories(source / "empty-folder");
    auto zip = dir / "project.zip";
    testing::zip_folder(source, zip);

    auto target = dir / "target";
    fs::create_directories(target);
    testing::ProgressRecorder recorder;
    auto written = extract_project_zip(zip, target, recorder.emitter());
    ASSERT_TRUE(written) << written.error().message;
    // The oracle unpacks the same archive into a folder of its own, so neither result can cover up
    // a gap in the other.
    auto expected = unzip_oracle(zip, dir / "oracle");
    EXPECT_EQ(testing::tree_files(target), expected);
    EXPECT_EQ(*written, expected.size());
    // The tree comparison lists files, so an empty folder needs its own check.
    EXPECT_TRUE(fs::is_directory(target / "empty-folder"));
    ASSERT_FALSE(recorder.events().empty());
    EXPECT_EQ(recorder.events().front().stage, "extract");
    EXPECT_EQ(recorder.events().front().received, 1u);
    // unzip -Z1 prints one name per line, so the line count is the number of entries, folders and
    // skipped files included. The last event therefore ends with received below total: received
    // counts the files written, total counts the entries.
    std::string listing = testing::run_tool({"/usr/bin/unzip", "-Z1", zip.string()});
    auto entries = static_cast<std::uint64_t>(std::count(listing.begin(), listing.end(), '\n'));
    EXPECT_EQ(recorder.events().back().received, *written);
    EXPECT_EQ(recorder.events().back().total, entries);
}

TEST(ZipExtract, HostileNamesStayInsideTheDestination) {
    TempDir dir;
    auto zip = dir / "hostile.zip";
    // Thirteen entries: two climb out and are refused, two are skipped, two are folders, one is a
    // bare drive with no path left, and six are written. A refused name is passed over and does
    // not fail the archive.
    testing::python_zip(zip, {{"../escape.tex", "no"},
                              {"a/../../escape2.tex", "no"},
                              {"/abs/x.tex", "abs"},
                              {"C:\\x\\y.tex", "drive"},
                              {"\\\\server\\share\\unc.tex", "unc"},
                              {"paper/../main.tex", "main"},
                              {"./dot.tex", "dot"},
                              {"figs/", ""},
                              {"tables\\", ""},
                              {".git/config", "no"},
                              {"__MACOSX/._x", "no"},
                              {"THUMBS.DB", "kept"},
                              {"C:", "empty path"}});
    // The target lies two levels down, so "../escape.tex" would land in "out", still within the
    // temporary folder, where the test can look for it.
    auto target = dir / "out" / "target";
    fs::create_directories(target);
    testing::ProgressRecorder recorder;
    auto written = extract_project_zip(zip, target, recorder.emitter());
    ASSERT_TRUE(written) << written.error().message;
    std::vector<std::pair<std::string, std::string>> expected = {
        {"THUMBS.DB", "kept"}, {"abs/x.tex", "abs"}, {"dot.tex", "dot"},
        {"main.tex", "main"},  {"unc.tex", "unc"},   {"x/y.tex", "drive"}};
    EXPECT_EQ(testing::tree_files(target), expected);
    EXPECT_EQ(*written, 6u);
    EXPECT_TRUE(fs::is_directory(target / "figs"));
    EXPECT_TRUE(fs::is_directory(target / "tables"));
    EXPECT_FALSE(fs::exists(dir / "out" / "escape.tex"));
    EXPECT_FALSE(fs::exists(dir / "escape2.tex"));
    EXPECT_EQ(recorder.events().back().total, 13u);
}

TEST(ZipExtract, LinkEntriesBecomePlainFiles) {
    TempDir dir;
    auto zip = dir / "links.zip";
    // The upper 16 bits of external_attr hold the Unix mode, and 0o120777 marks a symbolic link
    // whose target is the entry's data. The second entry then tries to write through that link.
    testing::run_tool({"/usr/bin/python3", "-c",
                       "import sys, zipfile\n"
                       "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                       "    info = zipfile.ZipInfo('evil')\n"
                       "    info.create_system = 3\n"
                       "    info.external_attr = (0o120777 << 16)\n"
                       "    z.writestr(info, '/etc/passwd')\n"
                       "    z.writestr('evil/inside.tex', 'x')\n",
                       zip.string()});
    auto target = dir / "target";
    fs::create_directories(target);
    auto written = extract_project_zip(zip, target, nullptr);
    // The link became a file, so the second entry cannot go below it.
    EXPECT_FALSE(fs::is_symlink(target / "evil"));
    ASSERT_TRUE(fs::is_regular_file(target / "evil"));
    EXPECT_EQ(read_text(target / "evil"), "/etc/passwd");
    // The call fails at the second entry, yet the first file was found above: what is written
    // before a failure stays in the target.
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, "io");
    EXPECT_TRUE(written.error().message.starts_with("failed to create folder: "))
        << written.error().message;
}

TEST(ZipExtract, BrokenArchivesFail) {
    TempDir dir;
    auto good = dir / "good.zip";
    // The entries are stored without compression, so the text appears as it is in the archive and
    // can be altered below.
    testing::run_tool({"/usr/bin/python3", "-c",
                       "import sys, zipfile\n"
                       "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
                       "    z.writestr('a.tex', 'hello world, stored plainly')\n"
                       "    z.writestr('b.tex', 'second')\n",
                       good.string()});
    std::string bytes = read_text(good);

    // The kind separates an archive that cannot be accepted as a whole, "invalidResponse", from a
    // failure with one file, "io". Only the start of the message is compared, as details follow
    // it.
    struct Case {
        std::string name;
        std::string content;
        std::string kind;
        std::string prefix;
    };
    std::string bad_crc = bytes;
    // One changed byte leaves the length and the headers intact. The archive still opens, and the
    // fault shows up when the data of a.tex is checked against its checksum.
    bad_crc[bad_crc.find("hello")] = 'J';
    // Three zip64 entries whose declared sizes add up to 2^64 + 3002: a sum that wrapped would
    // leave 3002 bytes to find room for.
    constexpr std::uint64_t near_half = 6148914691236518206u;
    std::string wrapping =
        testing::raw_zip({{.name = "a.tex", .data = "a", .declared_size = near_half},
                          {.name = "b.tex", .data = "b", .declared_size = near_half},
                          {.name = "c.tex", .data = "c", .declared_size = near_half}});
    // Cutting the file in half removes the directory at its end, without which a zip cannot be
    // read. In the last case the sum of the sizes is held at the largest 64-bit value,
    // 18446744073709551615, instead of starting again from zero.
    std::vector<Case> cases = {
        {"html", "<html><body>Sign in</body></html>", "invalidResponse",
         "invalid zip from server: "},
        {"empty file", "", "invalidResponse", "invalid zip from server: "},
        {"truncated", bytes.substr(0, bytes.size() / 2), "invalidResponse",
         "invalid zip from server: "},
        {"bad crc", bad_crc, "io", "failed to extract a.tex: "},
        {"declared sizes wrap", wrapping, "invalidResponse",
         "invalid zip from server: its files need more than 18446744073709551615 bytes, more "
         "than the "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto zip = dir / "case.zip";
        write_text(zip, c.content);
        // Each case has its own folder, so the check for an empty target cannot be upset by files
        // of an earlier case.
        auto target = dir / ("t-" + c.name);
        fs::create_directories(target);
        auto written = extract_project_zip(zip, target, nullptr);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, c.kind);
        EXPECT_TRUE(written.error().message.starts_with(c.prefix)) << written.error().message;
        // An archive refused as a whole is refused before anything is written.
        if (c.kind == "invalidResponse") {
            EXPECT_TRUE(fs::is_empty(target));
        }
    }
    // A local file that is missing is an "io" error, since it says nothing about what the server
    // sent.
    auto missing = extract_project_zip(dir / "missing.zip", dir.path(), nullptr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, "io");
    EXPECT_TRUE(missing.error().message.starts_with("failed to open downloaded zip: "));
}

// The patched fields are the uncompressed sizes, at offset 22 of the local header and offset 24 of
// the directory header. The local header of the first entry starts the file, so 22 can be used as
// it stands.
TEST(ZipExtract, AnEntryLongerThanItDeclaresIsRefused) {
    TempDir dir;
    auto zip = dir / "liar.zip";
    // The declared size in both headers is patched to 5 while the data inflates to 100000 bytes.
    testing::run_tool({"/usr/bin/python3", "-c",
                       "import struct, sys, zipfile\n"
                       "p = sys.argv[1]\n"
                       "with zipfile.ZipFile(p, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                       "    z.writestr('big.tex', 'a' * 100000)\n"
                       "data = bytearray(open(p, 'rb').read())\n"
                       "struct.pack_into('<I', data, 22, 5)\n"
                       "cd = data.find(b'PK\\x01\\x02')\n"
                       "struct.pack_into('<I', data, cd + 24, 5)\n"
                       "open(p, 'wb').write(data)\n",
                       zip.string()});
    auto target = dir / "target";
    fs::create_directories(target);
    auto written = extract_project_zip(zip, target, nullptr);
    ASSERT_FALSE(written);
    // The mismatch may be noticed while the archive is opened or while the entry is unpacked; both
    // refusals are accepted.
    EXPECT_TRUE(written.error().message.starts_with("invalid zip from server: ") ||
                written.error().message.starts_with("failed to extract big.tex: "))
        << written.error().message;
    // A partly written file may remain, but it must not grow past the 5 bytes that were declared.
    if (fs::exists(target / "big.tex")) {
        EXPECT_LE(fs::file_size(target / "big.tex"), 5u);
    }
}

TEST(ZipExtract, AnEmptyArchiveWritesNothing) {
    TempDir dir;
    auto zip = dir / "empty.zip";
    testing::python_zip(zip, {});
    auto target = dir / "target";
    fs::create_directories(target);
    testing::ProgressRecorder recorder;
    auto written = extract_project_zip(zip, target, recorder.emitter());
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, 0u);
    // Even with nothing to unpack one event is sent, 0 of 0, so a listener hears from the call.
    ASSERT_EQ(recorder.events().size(), 1u);
    EXPECT_EQ(recorder.events()[0].received, 0u);
    EXPECT_EQ(recorder.events()[0].total, 0u);
}

} // namespace
} // namespace quillora::sync

namespace quillora::sync {
namespace {

// A zip whose files declare more bytes than the destination holds is refused before anything is
// written. The destination is a 4 MiB tmpfs mounted in a private mount namespace (root only).
TEST(ZipBomb, DeclaredSizesBeyondTheFreeSpaceAreRefused) {
    // The test plays two parts. Started normally, the variable is unset: it builds the archive,
    // mounts the small file system and starts this same program again with the variable set. That
    // second run comes in here, does the real check and returns before it could start a third.
    if (const char* inner = std::getenv("QUILLORA_BOMB_TARGET")) {
        // The archive lies beside the mount point and not in it, so it takes none of the 4 MiB.
        auto zip = fs::path(inner) / "../bomb.zip";
        auto target = fs::path(inner) / "out";
        fs::create_directories(target);
        auto written = extract_project_zip(zip, target, nullptr);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, "invalidResponse");
        EXPECT_TRUE(written.error().message.starts_with("invalid zip from server: "))
            << written.error().message;
        EXPECT_TRUE(fs::is_empty(target));
        return;
    }
    if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare"))
        GTEST_SKIP() << "needs root and unshare";
    TempDir dir;
    // The 64 MiB of zeros are sixteen times what the destination can hold, but they compress to
    // very little.
    testing::run_tool({"/usr/bin/python3", "-c",
                       "import sys, zipfile\n"
                       "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                       "    z.writestr('zeros.bin', b'\\0' * (64 << 20))\n",
                       (dir / "bomb.zip").string()});
    // The archive itself is smaller than the destination, so a refusal must come from the declared
    // sizes and not from the size of the zip.
    ASSERT_LT(fs::file_size(dir / "bomb.zip"), 1u << 20);
    fs::create_directories(dir / "mnt");
    // The link names the program now running, wherever it was built or started from.
    auto self = fs::read_symlink("/proc/self/exe");
    // The && matters: if the mount fails, the second run does not start and cannot unpack onto the
    // ordinary disk. exec replaces the shell with the test program, whose output is then read
    // here.
    std::string script = "mount -t tmpfs -o size=4m tmpfs '" + (dir / "mnt").string() +
                         "' && QUILLORA_BOMB_TARGET='" + (dir / "mnt").string() + "' exec '" +
                         self.string() +
                         "' --gtest_filter=ZipBomb.DeclaredSizesBeyondTheFreeSpaceAreRefused";
    // With private propagation the mount stays invisible to the rest of the system. It goes away
    // with the last process in the namespace, so nothing has to be unmounted.
    std::string output = testing::run_tool(
        {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script});
    // The outcome of the second run is read from its text. Asking for "1 test" also catches a
    // filter that matches nothing or a run that was skipped, as either would report 0 tests
    // passed.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

} // namespace
} // namespace quillora::sync

namespace quillora::sync {
namespace {

// One entry of a zip written byte by byte: the stored name, the general-purpose flags (0x800
// says "UTF-8"), the extra field and the data.
struct RawExtractEntry {
    // The bytes exactly as they go into the archive; they need not be valid UTF-8.
    std::string name;
    std::uint16_t flags = 0;
    std::string extra;
    std::string data;
};

// Writes two digits per byte, so 0xC3 becomes "c3". The test names contain bytes such as 0xFF that
// JSON text cannot carry directly. Reading each byte as unsigned keeps the shifted value between 0
// and 15, a valid index into the digits.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Writes the entries stored (no compression), the same name and extra field in the local header
// and in the central directory, as most writers do.
void write_raw_zip(const fs::path& zip, const std::vector<RawExtractEntry>& entries) {
    Json list = Json::array();
    for (const auto& entry : entries)
        list.push_back({hex(entry.name), entry.flags, hex(entry.extra), hex(entry.data)});
    write_text(zip.string() + ".json", list.dump());
    // Python's zipfile sets the UTF-8 flag by itself for names outside ASCII, so the script packs
    // the headers by hand to store flags and names as given. The block called common serves both
    // headers, which keeps them in agreement. The offset is taken before the entry is appended, so
    // it points to the entry's local header.
    testing::run_tool(
        {"/usr/bin/python3", "-c",
         "import json, struct, sys, zlib\n"
         "entries = json.load(open(sys.argv[2]))\n"
         "body, directory = b'', b''\n"
         "for name, flags, extra, data in entries:\n"
         "    name, extra, data = (bytes.fromhex(x) for x in (name, extra, data))\n"
         "    crc = zlib.crc32(data)\n"
         "    common = struct.pack('<HHHHHIIIHH', 20, flags, 0, 0, 0x21, crc,\n"
         "                         len(data), len(data), len(name), len(extra))\n"
         "    offset = len(body)\n"
         "    body += b'PK\\x03\\x04' + common + name + extra + data\n"
         "    directory += (b'PK\\x01\\x02' + struct.pack('<H', 0x031e) + common +\n"
         "                  struct.pack('<HHHII', 0, 0, 0, 0o100644 << 16, offset) +\n"
         "                  name + extra)\n"
         "end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(entries),\n"
         "                  len(entries), len(directory), len(body), 0)\n"
         "open(sys.argv[1], 'wb').write(body + directory + end)\n",
         zip.string(), zip.string() + ".json"});
    fs::remove(zip.string() + ".json");
}

// The Info-ZIP Unicode path field: version 1, the checksum of the stored name, the UTF-8 name.
std::string unicode_path_extra(std::string_view stored, std::string_view name) {
    // The checksum covers the stored name and not the UTF-8 one. It ties the field to that name:
    // if the name is changed later without the field, the two no longer match.
    auto checksum = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(stored.data()), stored.size()));
    std::string field;
    // Zip numbers have their low byte first, so 0x7075 is written as 0x75, 0x70.
    auto put16 = [&](std::uint16_t value) {
        field.push_back(static_cast<char>(value & 0xFF));
        field.push_back(static_cast<char>(value >> 8));
    };
    put16(0x7075);
    // The 5 stands for one version byte and four checksum bytes. For a new name of 12 bytes the
    // length is 17; the field's own id and length are not counted.
    put16(static_cast<std::uint16_t>(5 + name.size()));
    field.push_back(1);
    for (int shift = 0; shift < 32; shift += 8)
        field.push_back(static_cast<char>((checksum >> shift) & 0xFF));
    field.append(name);
    return field;
}

// Extraction under the given process locale; the locale is put back afterwards.
SyncResult<std::uint32_t> extract_under_locale(const char* locale, const fs::path& zip,
                                               const fs::path& target) {
    // The text returned by setlocale may be overwritten by its next call, so it is copied before
    // the locale changes.
    std::string saved = std::setlocale(LC_ALL, nullptr);
    // An expectation and not an assertion, because a fatal assertion returns no value and cannot
    // be used in a function that must return one.
    EXPECT_NE(std::setlocale(LC_ALL, locale), nullptr) << locale;
    auto written = extract_project_zip(zip, target, nullptr);
    std::setlocale(LC_ALL, saved.c_str());
    return written;
}

TEST(ZipEntryNamesAsStored, EveryScriptFlaggedOrNotIsWrittenUnderItsOwnName) {
    // Both names look alike on screen but differ in their bytes. They go into the same archive and
    // must end up as two files, so names may not be normalized.
    const std::string nfd = "e\xcc\x81.tex"; // e + combining acute
    const std::string nfc = "\xc3\xa9.tex";  // precomposed
    struct Case {
        RawExtractEntry entry;
        std::string expected; // the relative path written; empty for a folder entry
    };
    // Unflagged names that are valid UTF-8 are read as such; "caf\x82" is not, so it is read as
    // code page 437, where 0x82 is an accented e. In a flagged name the bad byte 0xFF becomes the
    // replacement character U+FFFD. The Unicode path field wins if its checksum fits the stored
    // name, as for "U_.tex"; the one on "stale.tex" was made for "other.tex" and is ignored.
    std::vector<Case> cases = {
        {{"main.tex", 0, "", "ascii"}, "main.tex"},
        {{"\xc3\x9c"
          "ber.tex",
          0x800, "", "german"},
         "\xc3\x9c"
         "ber.tex"},
        {{"r\xc3\xa9sum\xc3\xa9/\xc3\xa9.tex", 0x800, "", "french"},
         "r\xc3\xa9sum\xc3\xa9/\xc3\xa9.tex"},
        {{"\xe4\xb8\xad\xe6\x96\x87/\xe8\xae\xba\xe6\x96\x87.tex", 0x800, "", "chinese"},
         "\xe4\xb8\xad\xe6\x96\x87/\xe8\xae\xba\xe6\x96\x87.tex"},
        {{"\xd0\xa0\xd1\x83\xd1\x81.tex", 0, "", "russian, unflagged"},
         "\xd0\xa0\xd1\x83\xd1\x81.tex"},
        {{"\xce\x95\xce\xbb.tex", 0, "", "greek, unflagged"}, "\xce\x95\xce\xbb.tex"},
        {{"\xd7\xa2\xd7\x91.tex", 0x800, "", "hebrew"}, "\xd7\xa2\xd7\x91.tex"},
        {{"\xe6\x97\xa5\xe6\x9c\xac \xe3\x83\x95.tex", 0x800, "", "japanese"},
         "\xe6\x97\xa5\xe6\x9c\xac \xe3\x83\x95.tex"},
        {{"emoji \xf0\x9f\x93\x84.tex", 0x800, "", "emoji"}, "emoji \xf0\x9f\x93\x84.tex"},
        {{nfd, 0x800, "", "decomposed"}, nfd},
        {{nfc, 0x800, "", "composed"}, nfc},
        {{"bad\xff.tex", 0x800, "", "invalid, flagged"}, "bad\xef\xbf\xbd.tex"},
        {{"caf\x82.tex", 0, "", "cp437, unflagged"}, "caf\xc3\xa9.tex"},
        {{"U_.tex", 0, unicode_path_extra("U_.tex", "\xc3\x9cnicode.tex"), "unicode field"},
         "\xc3\x9cnicode.tex"},
        {{"stale.tex", 0, unicode_path_extra("other.tex", "wrong.tex"), "stale field"},
         "stale.tex"},
        {{"\xe5\x9b\xbe/", 0x800, "", ""}, ""},
    };
    std::vector<RawExtractEntry> entries;
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& c : cases) {
        // Each entry goes into the archive, but a folder adds no expected file; the folder is
        // checked separately in the loop below.
        entries.push_back(c.entry);
        if (!c.expected.empty())
            expected.emplace_back(c.expected, c.entry.data);
    }
    // The table is ordered for reading, while the comparison below needs the order in which
    // tree_files lists the paths.
    std::ranges::sort(expected);
    TempDir dir;
    auto zip = dir / "names.zip";
    write_raw_zip(zip, entries);
    // The plain C locale knows nothing beyond ASCII, so any step that converted names through the
    // locale would fail or alter them there.
    for (const char* locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        auto target = dir / (std::string("out-") + locale);
        fs::create_directories(target);
        auto written = extract_under_locale(locale, zip, target);
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(*written, expected.size());
        EXPECT_EQ(testing::tree_files(target), expected);
        EXPECT_TRUE(fs::is_directory(target / "\xe5\x9b\xbe"));
    }
}

TEST(ZipEntryNamesAsStored, PythonsZipsKeepEveryFile) {
    TempDir dir;
    auto zip = dir / "python.zip";
    // The literal is split after \x9c because a hex escape takes in all hex digits that follow:
    // the "b" and "e" of the name would become part of it.
    testing::python_zip(zip, {{"main.tex", "m"},
                              {"\xc3\x9c"
                               "ber.tex",
                               "u"},
                              {"r\xc3\xa9sum\xc3\xa9/\xc3\xa9.tex", "e"},
                              {"\xe4\xb8\xad\xe6\x96\x87.tex", "c"}});
    auto target = dir / "target";
    fs::create_directories(target);
    testing::ProgressRecorder recorder;
    auto written = extract_project_zip(zip, target, recorder.emitter());
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, 4u);
    EXPECT_EQ(testing::tree_files(target), unzip_oracle(zip, dir / "oracle"));
    EXPECT_EQ(recorder.events().back().received, 4u);
}

// Packing and unpacking give back the same tree, names byte for byte, whatever the locale (the
// window's process takes the user's).
TEST(ZipRoundTrip, PackThenExtractGivesBackTheSameTree) {
    TempDir dir;
    auto source = dir / "source";
    // The list holds the same accented letter composed and decomposed, a space, several scripts,
    // and folders as well as files with names outside ASCII.
    const std::vector<std::string> names = {
        "main.tex",
        "\xc3\x9c"
        "ber.tex",
        "r\xc3\xa9sum\xc3\xa9/\xc3\xa9.tex",
        "\xe4\xb8\xad\xe6\x96\x87/\xe8\xae\xba\xe6\x96\x87.tex",
        "\xd0\xa0\xd1\x83\xd1\x81/\xce\x95\xce\xbb.tex",
        "e\xcc\x81.tex",
        "\xc3\xa9.tex",
        "emoji \xf0\x9f\x93\x84.tex",
        "sp ace/\xd7\xa2\xd7\x91.bib",
    };
    // Each file has its own text and length: number 0 holds "content 0" and number 3 adds 300
    // letters to its text. Two files with their names swapped would therefore be noticed.
    for (std::size_t i = 0; i < names.size(); ++i)
        write_text(source / names[i], "content " + std::to_string(i) + std::string(i * 100, 'z'));
    auto before = testing::tree_files(source);
    for (const char* locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        std::string saved = std::setlocale(LC_ALL, nullptr);
        // A failed setlocale leaves the locale as it was, so the test can stop here without
        // putting anything back.
        ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr);
        auto zip = dir / (std::string("round-") + locale + ".zip");
        auto packed = zip_project_folder(nullptr, source, zip);
        auto target = dir / (std::string("back-") + locale);
        fs::create_directories(target);
        auto written = extract_project_zip(zip, target, nullptr);
        // The locale is put back before the results are checked. A failed assertion leaves the
        // test at once, and the tests after it would otherwise run under the wrong locale.
        std::setlocale(LC_ALL, saved.c_str());
        ASSERT_TRUE(packed) << packed.error().message;
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(*packed, names.size());
        EXPECT_EQ(*written, names.size());
        EXPECT_EQ(testing::tree_files(target), before);
    }
}

} // namespace
} // namespace quillora::sync
