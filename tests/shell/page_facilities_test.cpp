// The page's file-system and path facilities without a window: the file scope as the boundary
// between the page and the disk, the operations' answers, and bad arguments.

#include "shell/facilities/facility_table.hpp"
#include "tests/shell/fake_shell_app.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quillora::testing {
namespace {

namespace fs = std::filesystem;

// Built on first use and shared by the tests. It registers just the fs and path facilities, so a
// name from elsewhere isn't found here.
const FacilityTable& facilities() {
    static const FacilityTable table = [] {
        FacilityTable built;
        add_fs_facility(built);
        add_path_facility(built);
        return built;
    }();
    return table;
}

// Runs one facility directly through run_facility, without dispatch_command, and returns what it
// answered. An unknown name gives a failed answer whose text, "not found", is made up here rather
// than by the facilities.
Answer call(const std::shared_ptr<ShellApp>& app, const std::string& name, Json args) {
    Answer answer;
    bool answered = false;
    Invocation invocation;
    invocation.command = name;
    invocation.args = std::move(args);
    invocation.app = app;
    // The callback refers to this function's locals, so it must run before call() returns; a
    // facility that answered later would write to dead variables.
    invocation.responder = Responder([&](bool ok, std::string text) {
        answer = {ok, Json::parse(text)};
        answered = true;
    });
    if (!run_facility(facilities(), invocation))
        return {false, Json("not found")};
    // Tells a facility that accepted the call but never answered from one that answered with a
    // failure, since both would leave `ok` false.
    EXPECT_TRUE(answered) << name;
    return answer;
}

// An application whose data folder and one project folder are open to the page, beside a
// sibling folder and an outside folder that are not.
struct ScopeFixture {
    // Declared first because the initialisers of the folders below are built from it, and members
    // are initialised in declaration order.
    TempDir temp;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    fs::path data = temp / "data" / "com.quillora.app";
    fs::path project = temp / "projects" / "paper";
    // Its name starts with the project's own, "paper", so a scope check that compared plain string
    // prefixes would wrongly let it in.
    fs::path sibling = temp / "projects" / "paper-notes";
    fs::path outside = temp / "outside";

    ScopeFixture() {
        // The folders, files and links are made before the scope is opened below, so both allowed
        // folders exist when they are registered.
        for (const fs::path& folder : {data, project, sibling, outside})
            fs::create_directories(folder);
        write_text(data / "settings.json", "{}");
        write_text(project / "main.tex", "\\documentclass{article}");
        write_text(sibling / "secret.txt", "sibling");
        write_text(outside / "secret.txt", "outside");
        // The two links point in opposite directions: this one sits in the project but leads
        // outside, while the next sits in the data folder and leads to an allowed project file. A
        // check on the link's own location would treat both alike.
        fs::create_symlink(outside / "secret.txt", project / "link-out.txt");
        fs::create_symlink(project / "main.tex", data / "link-in.tex");
        app->file_scope().allow_application_folder(data, ScopeDepth::Recursive);
        EXPECT_TRUE(app->file_scope().allow_project_directory(project.string()));
    }
};

// Each row is read through read_text_file, and the outcome tells where it stopped: "forbidden"
// comes from the scope, "error:" from the disk after the scope let the path through. So
// missing/file.tex inside the project must give a disk error.
TEST(PageFileScope, EveryPathIsResolvedAndCheckedBeforeUse) {
    ScopeFixture f;
    // In link-out.txt/../main.tex the ".." cancels the link's name as text, giving the project's
    // main.tex; following the link first would lead to the outside folder. The row with a zero
    // byte passes its length, 8, because a string built from the bare literal would stop at
    // "/tmp/a".
    struct Row {
        std::string path;
        const char* expected; // "text:<content>", "forbidden" or "error:<start of the message>"
    } rows[] = {
        {"main.tex", "forbidden"},                                         // relative
        {"paper/main.tex", "forbidden"},                                   // relative
        {(f.project / "../paper-notes/secret.txt").string(), "forbidden"}, // ".." escape
        {(f.project / "../../outside/secret.txt").string(), "forbidden"},
        {(f.project / "link-out.txt").string(), "forbidden"},                 // a link out
        {(f.data / "link-in.tex").string(), "text:\\documentclass{article}"}, // a link in
        {(f.project / "missing/file.tex").string(), "error:No such file or directory"},
        {(f.project / "main.tex").string(), "text:\\documentclass{article}"},
        {(f.project / "sub/../main.tex").string(), "text:\\documentclass{article}"},
        {(f.project / "link-out.txt/../main.tex").string(), "text:\\documentclass{article}"},
        {(f.sibling / "secret.txt").string(), "forbidden"}, // sibling of the project
        {f.data.string(), "error:Is a directory"},          // the data folder itself
        {(f.data / "settings.json").string(), "text:{}"},
        {(f.temp / "data").string(), "forbidden"}, // above the data folder
        {"/etc/passwd", "forbidden"},
        {std::string("/tmp/a\0b", 8), "forbidden"},
        {"", "forbidden"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        Answer answer = call(f.app, "plugin:fs|read_text_file", {{"path", row.path}});
        std::string expected = row.expected;
        if (expected == "forbidden") {
            EXPECT_FALSE(answer.ok);
            // The message repeats the path exactly as the page sent it, not the resolved form, so
            // a refused link doesn't reveal its target.
            EXPECT_EQ(answer.value, "forbidden path: " + row.path);
        } else if (expected.starts_with("text:")) {
            EXPECT_TRUE(answer.ok) << answer.value;
            // Drops the five characters of "text:" and compares the whole content.
            EXPECT_EQ(answer.value, expected.substr(5));
        } else {
            EXPECT_FALSE(answer.ok);
            // Drops the six characters of "error:" and compares just the start, so a suffix such
            // as an error number may follow.
            EXPECT_TRUE(answer.value.get<std::string>().starts_with(expected.substr(6)))
                << answer.value;
        }
    }
    // The data folder itself can be listed; a folder above it cannot.
    Answer listing = call(f.app, "plugin:fs|read_dir", {{"path", f.data.string()}});
    ASSERT_TRUE(listing.ok) << listing.value;
    // Array order counts in this comparison, so entries must come sorted by name. The link is
    // reported as a link and not as a file, although its target is a regular file.
    EXPECT_EQ(
        listing.value,
        Json::parse(R"([{"isDirectory":false,"isFile":false,"isSymlink":true,"name":"link-in.tex"},
                              {"isDirectory":false,"isFile":true,"isSymlink":false,"name":"settings.json"}])"));
    EXPECT_FALSE(call(f.app, "plugin:fs|read_dir", {{"path", (f.temp / "data").string()}}).ok);
}

// Each call pairs one allowed path with one forbidden path, and the message must name the
// forbidden one. Checking only the source or only the destination would let one of these calls
// through.
TEST(PageFileScope, CopyAndRenameCheckBothPaths) {
    ScopeFixture f;
    std::string inside = (f.project / "copy.tex").string();
    std::string out = (f.outside / "stolen.txt").string();
    EXPECT_EQ(call(f.app, "plugin:fs|copy_file",
                   {{"fromPath", (f.project / "main.tex").string()}, {"toPath", out}})
                  .value,
              "forbidden path: " + out);
    EXPECT_EQ(call(f.app, "plugin:fs|copy_file",
                   {{"fromPath", (f.outside / "secret.txt").string()}, {"toPath", inside}})
                  .value,
              "forbidden path: " + (f.outside / "secret.txt").string());
    EXPECT_EQ(call(f.app, "plugin:fs|rename",
                   {{"oldPath", (f.project / "main.tex").string()}, {"newPath", out}})
                  .value,
              "forbidden path: " + out);
    // The refusal must come before any change on disk: neither destination may exist, not even as
    // an empty file.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(inside));
    // A write through a link that leads out is refused; the outside file keeps its content.
    Answer through = call(f.app, "plugin:fs|write_text_file",
                          {{"path", (f.project / "link-out.txt").string()}, {"data", "x"}});
    EXPECT_FALSE(through.ok);
    EXPECT_EQ(read_text(f.outside / "secret.txt"), "outside");
}

// The steps build on each other: main.tex is replaced and then appended to, and bytes.bin is
// copied to copy.bin, which is renamed to moved.bin. The final listing depends on all of them, so
// changing a step means changing that list.
TEST(PageFileSystem, WritesReadsCopiesRenamesAndRemovesInsideTheScope) {
    ScopeFixture f;
    auto path = [&](const char* name) { return (f.project / name).string(); };
    ::chmod(path("main.tex").c_str(), 0640);
    ASSERT_TRUE(
        call(f.app, "plugin:fs|write_text_file", {{"path", path("main.tex")}, {"data", "a\r\nb\n"}})
            .ok);
    // The replaced file keeps its permissions and no temporary file stays behind.
    struct stat info {};
    ::stat(path("main.tex").c_str(), &info);
    // st_mode also carries the file type, which the mask removes.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    ASSERT_TRUE(call(f.app, "plugin:fs|write_text_file",
                     {{"path", path("main.tex")}, {"data", "c"}, {"append", true}})
                    .ok);
    // After the append the file holds "a\r\nb\nc". The lines come back without "\r\n" or "\n", and
    // the last one counts although no line break ends it.
    EXPECT_EQ(call(f.app, "plugin:fs|read_text_file_lines", {{"path", path("main.tex")}}).value,
              Json::array({"a", "b", "c"}));
    // File bytes travel as an array of numbers from 0 to 255. The zero byte and 255, which is
    // never valid in UTF-8, would show up any handling of the data as text.
    ASSERT_TRUE(
        call(f.app, "plugin:fs|write_file", {{"path", path("bytes.bin")}, {"data", {0, 255, 7}}})
            .ok);
    EXPECT_EQ(call(f.app, "plugin:fs|read_file", {{"path", path("bytes.bin")}}).value,
              Json::array({0, 255, 7}));
    ASSERT_TRUE(call(f.app, "plugin:fs|copy_file",
                     {{"fromPath", path("bytes.bin")}, {"toPath", path("copy.bin")}})
                    .ok);
    ASSERT_TRUE(call(f.app, "plugin:fs|rename",
                     {{"oldPath", path("copy.bin")}, {"newPath", path("moved.bin")}})
                    .ok);
    EXPECT_EQ(call(f.app, "plugin:fs|exists", {{"path", path("copy.bin")}}).value, false);
    EXPECT_EQ(call(f.app, "plugin:fs|exists", {{"path", path("moved.bin")}}).value, true);
    fs::create_directories(f.project / "folder" / "inner");
    // The folder contains "inner", so removing it without `recursive` must fail and leave it in
    // place for the recursive call below.
    Answer not_recursive = call(f.app, "plugin:fs|remove", {{"path", path("folder")}});
    EXPECT_FALSE(not_recursive.ok);
    EXPECT_EQ(not_recursive.value, "Directory not empty (os error 39)");
    EXPECT_TRUE(
        call(f.app, "plugin:fs|remove", {{"path", path("folder")}, {"recursive", true}}).ok);
    EXPECT_FALSE(fs::exists(f.project / "folder"));
    EXPECT_EQ(call(f.app, "plugin:fs|remove", {{"path", path("nothing")}}).value,
              "No such file or directory (os error 2)");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(f.project))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before the comparison. The
    // exact list also proves that copy.bin is gone and no temporary file is left.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"bytes.bin", "link-out.txt", "main.tex", "moved.bin"}));
}

// The fs rows that give a string path use one inside the project, so the refusal comes from the
// bad argument and not from the scope. 256 is the first value too large for a byte, and an array
// in place of the argument object counts as a missing key.
TEST(PageFacilities, WrongArgumentsAreAnsweredWithTheKeyAndCause) {
    ScopeFixture f;
    struct Row {
        const char* name;
        Json args;
        const char* expected;
    } rows[] = {
        {"plugin:fs|read_file", Json::object(),
         "invalid args `path` for command `plugin:fs|read_file`: command plugin:fs|read_file "
         "missing required key path"},
        {"plugin:fs|exists",
         {{"path", 5}},
         "invalid args `path` for command `plugin:fs|exists`: invalid type: integer `5`, "
         "expected a string"},
        {"plugin:fs|write_file",
         {{"path", (f.project / "x").string()}, {"data", {1, 256}}},
         "invalid args `data` for command `plugin:fs|write_file`: invalid value: integer `256`, "
         "expected u8"},
        {"plugin:fs|remove",
         {{"path", (f.project / "x").string()}, {"recursive", "yes"}},
         "invalid args `recursive` for command `plugin:fs|remove`: invalid type: string "
         "\"yes\", expected a boolean"},
        {"plugin:path|join",
         {{"paths", "a"}},
         "invalid args `paths` for command `plugin:path|join`: invalid type: string \"a\", "
         "expected a sequence"},
        {"plugin:path|resolve_directory",
         {{"directory", "nowhere"}},
         "unknown directory `nowhere`"},
        {"plugin:fs|read_file", Json::array({1}),
         "invalid args `path` for command `plugin:fs|read_file`: command plugin:fs|read_file "
         "missing required key path"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Answer answer = call(f.app, row.name, row.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, row.expected);
    }
    // No facility has this name, so run_facility returns false and the text comes from call()
    // itself.
    EXPECT_EQ(call(f.app, "plugin:fs|no_such", Json::object()).value, "not found");
}

// The app has no folders opened to it and the paths needn't exist, since these answers come from
// the text alone. For example "/a/./b/../c/" drops ".", cancels "b" against ".." and loses the
// last slash, giving "/a/c". In join, an absolute part such as "/b" discards what came before it.
TEST(PagePaths, NamesAndFoldersAreComputedAsText) {
    auto app = std::make_shared<FakeApp>();
    struct Row {
        const char* name;
        Json args;
        Json expected;
    } rows[] = {
        {"plugin:path|basename", {{"path", "/a/b/paper.tex"}}, "paper.tex"},
        {"plugin:path|basename", {{"path", "/a/b/paper.tex"}, {"ext", ".tex"}}, "paper"},
        {"plugin:path|basename", {{"path", "/a/b/"}}, "b"},
        {"plugin:path|dirname", {{"path", "/a/b/paper.tex"}}, "/a/b"},
        {"plugin:path|dirname", {{"path", "paper.tex"}}, "."},
        {"plugin:path|dirname", {{"path", "/"}}, "/"},
        {"plugin:path|extname", {{"path", "/a/paper.tar.gz"}}, "gz"},
        {"plugin:path|extname", {{"path", "/a/README"}}, ""},
        {"plugin:path|is_absolute", {{"path", "/a"}}, true},
        {"plugin:path|is_absolute", {{"path", "a/b"}}, false},
        {"plugin:path|normalize", {{"path", "/a/./b/../c/"}}, "/a/c"},
        {"plugin:path|normalize", {{"path", ""}}, "."},
        {"plugin:path|join", {{"paths", {"/a", "b/../c", "d.tex"}}}, "/a/c/d.tex"},
        {"plugin:path|join", {{"paths", {"a", "/b"}}}, "/b"},
        {"plugin:path|resolve", {{"paths", {"/x", "y", ".."}}}, "/x"},
    };
    for (const Row& row : rows) {
        // The inner parentheses make a std::string first; without them two character pointers
        // would be added, which doesn't compile.
        SCOPED_TRACE(row.name + (" " + row.args.dump()));
        Answer answer = call(app, row.name, row.args);
        EXPECT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, row.expected);
    }
    Answer temp = call(app, "plugin:path|resolve_directory", {{"directory", "temp"}});
    // Cuts trailing slashes from the expected text: for "/tmp/" the last other character is at
    // index 3, so 4 characters remain, "/tmp".
    EXPECT_EQ(temp.value, fs::temp_directory_path().lexically_normal().string().substr(
                              0, fs::temp_directory_path().string().find_last_not_of('/') + 1));
    // A relative part is completed to a full path that depends on where the test runs, so only its
    // being absolute is checked.
    Answer relative = call(app, "plugin:path|resolve", {{"paths", {"x"}}});
    EXPECT_TRUE(fs::path(relative.value.get<std::string>()).is_absolute());
}

} // namespace
} // namespace quillora::testing
