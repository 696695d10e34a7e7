/*
 * Checks how folders of the private template library become templates: which ids are accepted,
 * which file is the main document, how template.json is read, which entries are skipped or
 * refused, and how the revision digest is formed. Each test gets a new backend on a temporary
 * folder, writes template folders with `add`, then resolves them by id or lists the library.
 * Several tests change one folder step by step and resolve it again after each step, so their
 * order matters. The expected messages are compared as text, which ties these tests to the exact
 * wording.
 */
#include "core/backend/lifecycle.hpp"
#include "core/templates/template_library.hpp"
#include "core/templates/template_listing.hpp"
#include "core/templates/template_metadata.hpp"
#include "platform/hash.hpp"
#include "platform/runtime/memory_account.hpp"
#include "tests/support/stated_whole.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

class TemplateLibraryTest : public ::testing::Test {
  protected:
    fs::path library() const { return template_library_root(m_test.backend); }
    // Adds to a folder that is already there and overwrites files of the same key. Keys may
    // contain slashes, such as sub/b.tex, but only the template's own folder is created here, so
    // `write_text` has to create the folders in between.
    fs::path add(const std::string& folder, const std::map<std::string, std::string>& files) {
        auto path = library() / folder;
        fs::create_directories(path);
        for (const auto& [key, text] : files)
            write_text(path / key, text);
        return path;
    }
    Result<ResolvedTemplate> resolve(std::string_view id) {
        return resolve_template(m_test.backend, id);
    }
    // Gives the word "resolved" on success, so that one table can list accepted ids beside the
    // messages of refused ones.
    std::string error_of(std::string_view id) {
        auto resolved = resolve(id);
        return resolved ? "resolved" : resolved.error();
    }

    // Declared before the backend, which is built from its path. Members are destroyed in reverse
    // order, so the backend is gone before its folder is deleted.
    TempDir m_dir;
    testing::TestBackend m_test{m_dir.path()};
};

const std::string k_article = "\\documentclass{article}\n\\begin{document}Hi\\end{document}\n";

TEST_F(TemplateLibraryTest, RevisionMatchesTheLengthPrefixedDigest) {
    add("paper", {{"main.tex", "abc"}});
    auto resolved = resolve("private:paper");
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved->revision, "378b5167c391392e29c189e02f21cd570d3bb1af");
    // The length 27 is given because the literal contains zero bytes and would otherwise end after
    // the first byte. It is made of 8 bytes of key length, the 8 bytes of main.tex, 8 bytes of
    // content length and the 3 bytes abc.
    std::string stream("\x08\0\0\0\0\0\0\0main.tex\x03\0\0\0\0\0\0\0abc", 27);
    EXPECT_EQ(sha1_hex(stream), resolved->revision);

    // Without a template.json the folder supplies the name and the other values are defaults.
    EXPECT_EQ(resolved->name, "paper");
    EXPECT_EQ(resolved->description, "");
    EXPECT_EQ(resolved->category, "starter");
    EXPECT_TRUE(resolved->tags.empty());
    EXPECT_EQ(resolved->main_file, "main.tex");

    // The same digest in upper case is refused: revisions are compared as exact text, not as hex
    // numbers.
    auto checked = check_template_revision(m_test.backend, "private:paper",
                                           "378B5167C391392E29C189E02F21CD570D3BB1AF");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "Template changed. Refresh the template gallery and try again.");
}

// Python's struct and hashlib compute the revision of a template folder on their own.
TEST_F(TemplateLibraryTest, RevisionAgreesWithAnIndependentPythonDigest) {
    // The keys are picked for their order: as bytes, the upper case Z.txt sorts before main.tex,
    // and sub/a.bib before sub/b.tex although it is listed after it here.
    auto folder = add("mixed", {{"main.tex", k_article},
                                {"template.json", R"({"name":"Mixed"})"},
                                {"sub/b.tex", "b"},
                                {"sub/a.bib", "@misc{x}"},
                                {"Z.txt", "z"}});
    // A folder without files has no key among the files, so it can reach the digest only through
    // the separate list of folders.
    fs::create_directories(folder / "sub/empty");
    write_text(folder / "main.log", "skipped");
    auto resolved = resolve("private:mixed");
    ASSERT_TRUE(resolved) << resolved.error();
    auto script = m_dir / "revision.py";
    // The digest takes all files first, sorted by the bytes of their relative path: key length,
    // key, content length, content, with lengths as 8 little-endian bytes. The folders follow,
    // sorted too, with length and key only. The lengths keep neighbours apart: without them, key
    // "ab" with content "c" would hash like key "a" with content "bc". A change to the order or
    // layout changes the revision of every template.
    write_text(script, R"(import hashlib, os, struct, sys
root = sys.argv[1]
files, folders = {}, []
for base, dirs, names in os.walk(root):
    for d in dirs:
        folders.append(os.path.relpath(os.path.join(base, d), root).encode())
    for n in names:
        if n.endswith('.log'):
            continue
        path = os.path.join(base, n)
        files[os.path.relpath(path, root).encode()] = open(path, 'rb').read()
h = hashlib.sha1()
for key in sorted(files):
    h.update(struct.pack('<Q', len(key)) + key + struct.pack('<Q', len(files[key])) + files[key])
for key in sorted(folders):
    h.update(struct.pack('<Q', len(key)) + key)
print(h.hexdigest())
)");
    auto out = m_dir / "python.txt";
    ASSERT_EQ(std::system(("python3 '" + script.string() + "' '" + folder.string() + "' > '" +
                           out.string() + "'")
                              .c_str()),
              0);
    // Python's print ends the digest with a newline, which is added to the expected text.
    EXPECT_EQ(testing::read_text(out), resolved->revision + "\n");
    EXPECT_EQ(resolved->folders, (std::vector<std::string>{"sub", "sub/empty"}));
}

TEST_F(TemplateLibraryTest, IdsAreOnePlainFolderOfTheLibrary) {
    add("paper", {{"main.tex", k_article}});
    struct Case {
        std::string id;
        std::string expected;
    };
    // Ids fail at two stages. A wrong prefix or more than one path component gives "Unknown
    // private template". A single component such as ".." or "C:" gets past that and is stopped by
    // the relative path rule, whose message speaks of mainFile even when the path came from an id.
    std::vector<Case> cases = {
        {"private:", "Unknown private template"},
        {"Private:paper", "Unknown private template"},
        {"private:a/b", "Unknown private template"},
        {"private:./a", "Unknown private template"},
        {"private", "Unknown private template"},
        {"private:..", "mainFile must be a relative .tex path inside the template"},
        {"private:/", "mainFile must be a relative .tex path inside the template"},
        {"private:C:", "mainFile must be a relative .tex path inside the template"},
        {"private:paper", "resolved"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(error_of(test.id), test.expected) << test.id;

    // A trailing slash still names one folder, so the id resolves, but the slash is kept in both
    // the id and the default name.
    auto trailing = resolve("private:paper/");
    ASSERT_TRUE(trailing) << trailing.error();
    EXPECT_EQ(trailing->id, "private:paper/");
    EXPECT_EQ(trailing->name, "paper/");

    // Only the start is compared, because the rest of the text comes from the operating system.
    EXPECT_TRUE(error_of("private:missing").starts_with("Template is unavailable: No such file"));
    write_text(library() / "plain", "x");
    EXPECT_EQ(error_of("private:plain"), "Template must be a directory, not a symlink");
    // The link leads to a template that resolves under its own id, so the refusal is due to the
    // link alone.
    fs::create_directory_symlink(library() / "paper", library() / "linked");
    EXPECT_EQ(error_of("private:linked"), "Template must be a directory, not a symlink");
}

TEST_F(TemplateLibraryTest, RelativePathRule) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // This rule looks only at the shape of the path: main.txt passes here and is turned down
    // later, when the main file is chosen. Doubled slashes and an inner "." pass, a leading "./"
    // does not, and ".." is refused in any place.
    std::vector<Case> cases = {
        {"main.tex", true},    {"sub/main.tex", true},   {"a//b.tex", true},
        {"a/./b.tex", true},   {"main.txt", true},       {"", false},
        {"./main.tex", false}, {"sub\\main.tex", false}, {"C:main.tex", false},
        {"/main.tex", false},  {"../main.tex", false},   {"a/../b.tex", false},
    };
    for (const auto& test : cases)
        EXPECT_EQ(validate_main_file(test.text).has_value(), test.accepted) << test.text;
}

TEST_F(TemplateLibraryTest, MainDocumentDetection) {
    struct Case {
        std::string text;
        bool counts;
    };
    // The command counts when a white space character, "[" or "{" follows it on the same line and
    // no "%" stands before it on that line, not even an escaped one. A line ends at "\n" or
    // "\r\n", and a carriage return elsewhere is white space. So "\documentclass\r\n" does not
    // count, while "\documentclass\r\r\n" does, because only the last "\r" belongs to the line
    // end. A lone 0xC2 is half of a no-break space and does not count as white space.
    std::vector<Case> cases = {
        {"\\documentclass{article}", true},
        {"\\documentclass[a4paper]{article}", true},
        {"\\documentclass\t{article}", true},
        {"\\documentclass\xC2\xA0{article}", true},
        {"\\documentclass [x]{article}", true},
        {"\\documentclassx{article}", false},
        {"\\documentclass", false},
        {"\\documentclass\n{article}", false},
        {"\\documentclass%\n{article}", false},
        {"% \\documentclass{article}", false},
        {"text \\% \\documentclass{article}", false},
        {"\\documentclass1 \\documentclass{x}", true},
        {"a\r\n\\documentclass\r\n", false},
        {"\\documentclass\r", true},
        {"\\documentclass\r%\n", true},
        {"\\documentclass\r\r\n", true},
        {"x%\n\\documentclass{a}", true},
        {"\\documentclass\xC2", false},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(has_documentclass(test.text), test.counts) << test.text;
        // The same, read in two pieces cut anywhere, and a byte at a time.
        for (std::size_t cut = 0; cut <= test.text.size(); ++cut) {
            // A cut may fall inside the command, between "\r" and "\n", or between the two bytes
            // of a no-break space, so the scan has to carry an undecided state from one piece to
            // the next. Cuts at 0 and at the full length also feed it an empty piece.
            DocumentclassScan scan;
            scan.add(std::string_view(test.text).substr(0, cut));
            scan.add(std::string_view(test.text).substr(cut));
            // Some texts are settled only by `finish`: after a final "\r" the scan cannot know
            // whether a "\n" would follow, and the end of the text makes it plain white space.
            EXPECT_EQ(scan.finish(), test.counts) << test.text << " cut at " << cut;
        }
        DocumentclassScan bytes;
        for (char byte : test.text)
            bytes.add(std::string_view(&byte, 1));
        EXPECT_EQ(bytes.finish(), test.counts) << test.text << " a byte at a time";
    }
}

// The listing reads each file a buffer at a time: it finds the same main document, revision and
// failures as a resolution that reads the files whole, for files longer than its buffer whose
// command straddles two buffers.
TEST_F(TemplateLibraryTest, TheListingsStreamingResolutionAgreesWithTheWholeOne) {
    // With the newline, or the "%" in the second template, 65532 bytes come before the command, so
    // a 65536-byte boundary falls after its first four characters, "\doc". In the second template
    // the comment sign lies far back in the earlier buffer and must still hide the command.
    std::string long_prose(65536 - 5, 'x');
    add("straddling", {{"main.tex", long_prose + "\n\\documentclass{article}"},
                       {"notes.tex", std::string(200000, 'y')},
                       {"figures/data.bin", std::string(300000, '\x7f')}});
    add("commented",
        {{"main.tex", "%" + long_prose + "\\documentclass{article}"}, {"other.tex", "x"}});
    add("meta", {{"sub/main.tex", "x"}, {"template.json", R"({"mainFile":"sub/main.tex"})"}});
    add("bad-meta", {{"main.tex", k_article}, {"template.json", "{"}});
    add("none", {{"readme.md", "x"}});
    // The list covers a main document found by its command, one named in template.json, and three
    // failures: no clear main document, broken JSON and no .tex file at all.
    for (const std::string folder : {"straddling", "commented", "meta", "bad-meta", "none"}) {
        auto whole = resolve_template(m_test.backend, "private:" + folder);
        auto streamed =
            resolve_template(m_test.backend, "private:" + folder, TemplateContent::Hash);
        ASSERT_EQ(whole.has_value(), streamed.has_value()) << folder;
        // Failures must agree word for word too, since the listing shows them as issues and the
        // full resolution returns them for the same folder.
        if (!whole) {
            EXPECT_EQ(streamed.error(), whole.error()) << folder;
            continue;
        }
        EXPECT_EQ(streamed->main_file, whole->main_file) << folder;
        EXPECT_EQ(streamed->revision, whole->revision) << folder;
        // Hashing reads all the contents but hands none back, so a caller that needs the files has
        // to resolve without `TemplateContent::Hash`.
        EXPECT_TRUE(streamed->files.empty()) << folder;
    }
    auto straddling = resolve("private:straddling");
    ASSERT_TRUE(straddling);
    EXPECT_EQ(straddling->main_file, "main.tex");
}

TEST_F(TemplateLibraryTest, MainFileChoiceAndItsFailures) {
    add("one", {{"main.tex", k_article}, {"chapter1.tex", "text"}});
    add("both", {{"main.tex", k_article}, {"other.tex", k_article}});
    add("neither", {{"a.tex", "x"}, {"b.tex", "y"}});
    add("single", {{"paper.tex", "no class here"}});
    add("upper", {{"Main.TEX", "x"}});
    add("none", {{"readme.md", "x"}});
    add("given", {{"sub/main.tex", "x"},
                  {"main.txt", "x"},
                  {"main.tex", "x"},
                  {"template.json", R"({"mainFile":"sub/main.tex"})"}});
    struct Case {
        std::string folder;
        std::string expected; // main file or failure
    };
    // A mainFile in template.json decides first. Otherwise a lone .tex file is taken even without
    // a document class, and among several the only one with the command wins. None with the
    // command and more than one with it end in the same message. The extension is recognised in
    // any case, as Main.TEX shows.
    std::vector<Case> cases = {
        {"one", "main.tex"},
        {"both", "Several main documents found; set mainFile in template.json"},
        {"neither", "Several main documents found; set mainFile in template.json"},
        {"single", "paper.tex"},
        {"upper", "Main.TEX"},
        {"none", "Add a .tex file to this folder"},
        {"given", "sub/main.tex"},
    };
    for (const auto& test : cases) {
        auto resolved = resolve("private:" + test.folder);
        EXPECT_EQ(resolved ? resolved->main_file : resolved.error(), test.expected) << test.folder;
    }

    // Each text is pasted into JSON, so the four backslashes here are two in the file and one
    // after parsing. The last two cases pass the path rule and fail afterwards: main.txt exists
    // but is no .tex file, and MAIN.tex differs in case from the file that exists.
    std::vector<std::pair<std::string, std::string>> main_files = {
        {"./main.tex", "mainFile must be a relative .tex path inside the template"},
        {"sub\\\\main.tex", "mainFile must be a relative .tex path inside the template"},
        {"C:main.tex", "mainFile must be a relative .tex path inside the template"},
        {"", "mainFile must be a relative .tex path inside the template"},
        {"main.txt", "mainFile must name an existing .tex file"},
        {"MAIN.tex", "mainFile must name an existing .tex file"},
    };
    for (const auto& [main_file, expected] : main_files) {
        // Overwrites the template.json on which the "given" case above depends, so this loop has
        // to come after that one.
        write_text(library() / "given/template.json", R"({"mainFile":")" + main_file + "\"}");
        EXPECT_EQ(error_of("private:given"), expected) << main_file;
    }
}

TEST_F(TemplateLibraryTest, TemplateJsonIsReadStrictly) {
    add("meta", {{"main.tex", k_article}});
    // Replaces the one template.json of the same folder and resolves again, so each call sees only
    // its own JSON but all the other files written so far.
    auto with_json = [&](const std::string& json) {
        write_text(library() / "meta/template.json", json);
        return resolve("private:meta");
    };
    auto full = with_json(R"({"name":"Thesis","description":"Long","category":"academic",)"
                          R"("tags":["a","b"],"mainFile":"main.tex"})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->name, "Thesis");
    EXPECT_EQ(full->description, "Long");
    EXPECT_EQ(full->category, "academic");
    EXPECT_EQ(full->tags, (std::vector<std::string>{"a", "b"}));
    // The root template.json supplies the metadata and is not handed out as one of the template's
    // files.
    EXPECT_FALSE(full->files.contains("template.json"));

    // The members may also come as an array, in the order name, description, category, tags,
    // mainFile. Null stands for a value not given in the text members, while null tags are refused
    // below, as is an array that is too short.
    auto array = with_json(R"(["Arr", null, "creative", [], null])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->name, "Arr");
    EXPECT_EQ(array->category, "creative");

    // A name of white space alone falls back to the folder's name, and the ideographic space
    // U+3000 counts as white space. A blank description is kept, and a name with other characters
    // keeps its outer spaces.
    auto blank = with_json(R"({"name":"   ","description":"  "})");
    ASSERT_TRUE(blank) << blank.error();
    EXPECT_EQ(blank->name, "meta");
    EXPECT_EQ(blank->description, "  ");
    auto unicode_blank = with_json("{\"name\":\"\xE3\x80\x80\"}");
    ASSERT_TRUE(unicode_blank);
    EXPECT_EQ(unicode_blank->name, "meta");
    auto untrimmed = with_json(R"({"name":" x "})");
    ASSERT_TRUE(untrimmed);
    EXPECT_EQ(untrimmed->name, " x ");

    // Unknown and repeated keys, a byte order mark, text after the value and values of the wrong
    // type are all errors here, so a typing slip in template.json is reported and not silently
    // ignored.
    std::vector<std::string> invalid = {
        R"({"name":"x","author":"me"})",
        R"({"tags":null})",
        R"({"name":"a","name":"b"})",
        "\xEF\xBB\xBF{}",
        R"({} trailing)",
        R"({"name":3})",
        R"(["a","b"])",
        R"("text")",
        R"({"tags":[1]})",
    };
    for (const auto& json : invalid) {
        auto resolved = with_json(json);
        ASSERT_FALSE(resolved) << json;
        EXPECT_TRUE(resolved.error().starts_with("Invalid template.json: ")) << resolved.error();
    }
    // Categories are matched in exact case: "academic" was accepted above.
    auto category = with_json(R"({"category":"Academic"})");
    EXPECT_EQ(category.error(), "Unknown category in template.json");
    // A bad category is reported only once the main document is settled.
    write_text(library() / "meta/second.tex", k_article);
    EXPECT_EQ(with_json(R"({"category":"Academic"})").error(),
              "Several main documents found; set mainFile in template.json");
}

TEST_F(TemplateLibraryTest, WalkSkipsByProductsAndRefusesLinks) {
    auto folder = add("walk", {{"main.tex", k_article}});
    auto base = resolve("private:walk");
    ASSERT_TRUE(base);
    // All of these are passed over: the extensions in any case and for folders as well, as
    // notes.out shows, and some names outright. The node_modules link leads to the file system
    // root and is skipped by its name before the refusal of links is reached.
    write_text(folder / "main.aux", "x");
    write_text(folder / "Main.LOG", "x");
    write_text(folder / ".git/config", "x");
    write_text(folder / "notes.out/inside.tex", "x");
    write_text(folder / "target", "x");
    fs::create_directory_symlink("/", folder / "node_modules");
    auto skipped = resolve("private:walk");
    ASSERT_TRUE(skipped) << skipped.error();
    // An unchanged revision shows that none of the skipped entries, nor their folders, went into
    // the digest.
    EXPECT_EQ(skipped->revision, base->revision);

    // An empty folder is part of the template, so creating one changes the revision though no file
    // did.
    fs::create_directories(folder / "empty");
    auto with_folder = resolve("private:walk");
    ASSERT_TRUE(with_folder);
    EXPECT_NE(with_folder->revision, base->revision);
    EXPECT_EQ(with_folder->folders, std::vector<std::string>{"empty"});

    write_text(folder / "template.json", "{}");
    auto with_json = resolve("private:walk");
    ASSERT_TRUE(with_json);
    EXPECT_NE(with_json->revision, with_folder->revision);
    // Only the template.json at the root is metadata; one in a subfolder is an ordinary file of
    // the template.
    write_text(folder / "empty/template.json", "{}");
    auto nested = resolve("private:walk");
    ASSERT_TRUE(nested);
    EXPECT_TRUE(nested->files.contains("empty/template.json"));

    // Even a link to a file inside the same template is refused. This comes last because the
    // folder no longer resolves once the link is there.
    fs::create_symlink("main.tex", folder / "data");
    EXPECT_EQ(error_of("private:walk"),
              "Symlinks are not supported: " + (folder / "data").string());
}

// The walk asks the stop before each entry and ends at once with the shutdown's message; the
// listing answers that message, not an issue of the template it was reading.
TEST_F(TemplateLibraryTest, TheStopIsHeardBetweenFiles) {
    std::map<std::string, std::string> many = {{"main.tex", k_article}};
    for (int i = 0; i < 50; ++i)
        many["part" + std::to_string(i) + ".tex"] = "x";
    auto folder = add("big", many);
    int asked = 0;
    TemplateFiles files;
    std::vector<std::string> folders;
    MemoryAccount::Charge room;
    // The stop answers no five times and yes at the sixth question. Exactly 6 questions show that
    // the walk asks nothing more after a yes, and five entries passed at most allow five files,
    // out of the 51 in the folder.
    auto walked =
        read_template_files(folder, folder, files, folders, room,
                            ShutdownCheck(std::function<bool()>([&] { return ++asked > 5; })));
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error(), "Backend is shutting down");
    EXPECT_EQ(asked, 6);
    EXPECT_LE(files.size(), 5u);

    // The shutdown cannot be undone in this test, so the listing is tried after the walk. It must
    // fail as a whole and not return a list with an issue for "big".
    shutdown_backend(m_test.backend);
    auto list = list_private_templates(m_test.backend);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "Backend is shutting down");
}

// A template's files are read through the process's memory account: one, or all of them
// together, past what the whole lets a read hold is refused by name before any is read; the
// room the files hold goes with the template until it goes.
TEST_F(TemplateLibraryTest, FilesAreReadWithinTheWholeAndKeepTheirRoom) {
    auto& account = MemoryAccount::process();
    constexpr std::size_t k_whole = 1 << 20;
    testing::StatedWhole whole(k_whole);
    // Spells out `k_whole`, 1 << 20, in digits, so the two have to change together.
    const std::string limit = ": larger than the 1048576 bytes the program may hold";
    struct Case {
        std::string folder;
        std::map<std::string, std::string> files;
        std::string refused; // the key named, "" for the folder, "-" when it is read
    };
    // `big` is one byte over the whole by itself. Each `half` is 524289 bytes, so one fits, but
    // two make 1048578, which is 2 bytes over, and then the message names the folder because no
    // single file is to blame.
    const std::string big(k_whole + 1, 'x');
    const std::string half(k_whole / 2 + 1, 'x');
    const std::vector<Case> cases = {
        {"one", {{"main.tex", k_article}, {"figure.eps", big}}, "figure.eps"},
        {"two", {{"main.tex", k_article}, {"a.eps", half}, {"b.eps", half}}, ""},
        {"fits", {{"main.tex", k_article}, {"a.eps", half}}, "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto folder = add(c.folder, c.files);
        // The account belongs to the process and may already hold other charges, so the checks
        // compare with this starting count and not with zero.
        const std::size_t before = account.counted();
        auto resolved = resolve("private:" + c.folder);
        if (c.refused == "-") {
            ASSERT_TRUE(resolved) << resolved.error();
            EXPECT_GE(account.counted(), before + half.size() + k_article.size());
            // Assigning a failure destroys the resolved template and with it the room it holds;
            // otherwise the count below could not be back at its start.
            resolved = failure("gone");
        } else {
            ASSERT_FALSE(resolved);
            EXPECT_EQ(resolved.error(),
                      (c.refused.empty() ? folder : folder / c.refused).string() + limit);
        }
        EXPECT_EQ(account.counted(), before);
    }
}

TEST_F(TemplateLibraryTest, ListingSortsTemplatesAndIssues) {
    auto empty = list_private_templates(m_test.backend);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(template_list_json(*empty).dump(),
              R"({"root":")" + library().string() + R"(","templates":[],"issues":[]})");

    // Two templates share the name Alpha and are added in reverse order, so the result shows that
    // names are sorted first and equal names by id.
    add("b1", {{"main.tex", k_article}, {"template.json", R"({"name":"beta"})"}});
    add("a2", {{"main.tex", k_article}, {"template.json", R"({"name":"Alpha"})"}});
    add("a1", {{"main.tex", k_article}, {"template.json", R"({"name":"Alpha"})"}});
    add("Zeta", {{"notes.md", "x"}});
    add("alpha", {{"main.tex", k_article}, {"template.json", R"({"author":"me"})"}});
    // A hidden folder and a plain file in the library are left out altogether, whereas a link and
    // a folder whose name is not UTF-8 are each reported as an issue.
    add(".hidden", {{"main.tex", k_article}});
    write_text(library() / "notes.txt", "x");
    fs::create_directory_symlink(library() / "a1", library() / "shared");
    fs::create_directories(library() / std::string("bad\xFF"));

    auto list = list_private_templates(m_test.backend);
    ASSERT_TRUE(list) << list.error();
    std::vector<std::string> ids;
    for (const auto& summary : list->templates)
        ids.push_back(summary.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"private:a1", "private:a2", "private:b1"}));
    std::vector<std::string> folders;
    for (const auto& issue : list->issues)
        folders.push_back(issue.folder);
    // Issues are sorted by the folder's bytes, so Zeta comes before alpha. The byte 0xFF cannot
    // stand in JSON text and is shown as U+FFFD.
    EXPECT_EQ(folders, (std::vector<std::string>{"Zeta", "alpha", "bad\xEF\xBF\xBD", "shared"}));
    EXPECT_EQ(list->issues[0].message, "Add a .tex file to this folder");
    EXPECT_TRUE(list->issues[1].message.starts_with("Invalid template.json: "));
    EXPECT_TRUE(list->issues[2].message.starts_with("Template is unavailable: "));
    EXPECT_EQ(list->issues[3].message, "Template must be a directory, not a symlink");

    auto json = template_list_json(*list);
    EXPECT_EQ(json["templates"][0].dump(),
              R"({"id":"private:a1","name":"Alpha","description":"","category":"starter",)"
              R"("tags":[],"mainFile":"main.tex","revision":")" +
                  list->templates[0].revision + R"("})");

    // A file in place of the root is a failure, not an empty gallery.
    fs::remove_all(library());
    write_text(library(), "x");
    EXPECT_FALSE(list_private_templates(m_test.backend));
}

} // namespace
} // namespace quillora
