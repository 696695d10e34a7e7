/*
 * Checks the project commands at two levels: the first two tests send JSON requests to the
 * headless driver and look the answers up by request id, while the last one calls the backend
 * functions in this process. A driver test runs the driver several times on one temporary folder,
 * and the project id from the registering run is used in the later runs, so a project has to
 * outlive the run that registered it. The steps build on one another, with files written or moved
 * by one request being read, listed or refused by later ones.
 */
#include "core/backend/command_facade.hpp"
#include "core/backend/lifecycle.hpp"
#include "tests/support/flagless_rename_mount.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Compared as a whole with the errors of all four refused commands, so a change of wording in the
// backend has to be made here too.
constexpr const char* k_locked = "Project is locked by an agent turn or pending review";

// Runs the driver on `requests` ({"id", "command", "args"} built from the table) and returns
// the answers by id.
std::map<std::string, Json> drive(const fs::path& root, const std::vector<Json>& requests) {
    // The driver reads one request per line. dump() without an indent escapes line breaks inside
    // strings, so a request cannot spill over into a second line.
    std::string input;
    for (const auto& request : requests)
        input += request.dump() + "\n";
    auto run = testing::run_driver(root, input);
    // A fatal assertion cannot be used in a function that returns a value, so a failed run is
    // reported here and the answers it did give are still returned.
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    std::map<std::string, Json> answers;
    // Lines without a string id are passed over. Keying by id frees the tests from the order of
    // the answers, but an id used twice in one run keeps just its last answer.
    for (const auto& line : run.lines)
        if (line.contains("id") && line["id"].is_string())
            answers[line["id"]] = line;
    return answers;
}

// The id is free text chosen by the test; it has to be unique within one run for drive() to keep
// the answers apart.
Json request(const std::string& id, const std::string& command, Json args) {
    return {{"id", id}, {"command", command}, {"args", std::move(args)}};
}

// Gives file content in the form the commands take, an array of numbers: "one" becomes
// [111,110,101]. Reading through unsigned char keeps bytes above 127 positive where plain char is
// signed, and starting from Json::array() makes empty text [] and not null.
Json bytes_json(std::string_view text) {
    auto list = Json::array();
    for (unsigned char c : text)
        list.push_back(c);
    return list;
}

TEST(ProjectCommands, EightCommandsThroughTheDriver) {
    TempDir temp;
    // The place matters: list_default_projects has to answer exactly one entry, this folder in
    // home/Documents/Quillora under the driver's root.
    auto root = temp / "home/Documents/Quillora/paper";
    testing::write_text(root / "main.tex", "\\documentclass{article}");

    auto first = drive(temp.path(), {request("register", "project_register", {{"root", root}}),
                                     request("defaults", "list_default_projects", Json::object()),
                                     request("no-root", "project_register", Json::object())});
    // Fatal, because the id taken from this answer goes into the requests of all later runs.
    ASSERT_TRUE(first["register"].contains("ok")) << first["register"];
    auto project = first["register"]["ok"];
    EXPECT_EQ(project["root"], root.string());
    EXPECT_EQ(project["name"], "paper");
    std::string id = project["id"];
    ASSERT_EQ(first["defaults"]["ok"].size(), 1u);
    EXPECT_EQ(first["defaults"]["ok"][0]["path"], root.string());
    EXPECT_TRUE(first["no-root"]["error"].get<std::string>().find("`root`") != std::string::npos);

    // The requests rely on being handled in order: the write creates chapters/one.tex, the rename
    // moves it, the read finds it under the new name and the list counts the result. A null
    // expectedRevision fits only a file that does not exist yet, so the same null that lets the
    // new chapter through is refused for main.tex, which is already on disk.
    auto edit =
        drive(temp.path(),
              {request("write", "project_write",
                       {{"projectId", id},
                        {"path", "chapters/one.tex"},
                        {"bytes", bytes_json("one")},
                        {"expectedRevision", nullptr}}),
               request("stale", "project_write",
                       {{"projectId", id},
                        {"path", "main.tex"},
                        {"bytes", bytes_json("x")},
                        {"expectedRevision", nullptr}}),
               request("mkdir", "project_mutate",
                       {{"projectId", id},
                        {"path", "figures"},
                        {"action", "mkdir"},
                        {"destination", nullptr}}),
               request("move", "project_mutate",
                       {{"projectId", id},
                        {"path", "chapters/one.tex"},
                        {"action", "rename"},
                        {"destination", "chapters/first.tex"}}),
               request("read", "project_read", {{"projectId", id}, {"path", "chapters/first.tex"}}),
               request("list", "project_list", {{"projectId", id}}),
               request("unknown", "project_list", {{"projectId", "x"}})});
    EXPECT_EQ(edit["write"]["ok"], "fe05bcdcdc4928012781a5f1a2a77cbb5398e106");
    EXPECT_EQ(edit["stale"]["error"], "File changed on disk. Reload before saving.");
    EXPECT_TRUE(edit["mkdir"]["ok"].is_null());
    EXPECT_TRUE(edit["move"]["ok"].is_null());
    // The revision is the one the write answered, although the file has been renamed in between:
    // it does not depend on the path.
    EXPECT_EQ(edit["read"]["ok"], (Json{{"bytes", bytes_json("one")},
                                        {"revision", "fe05bcdcdc4928012781a5f1a2a77cbb5398e106"}}));
    auto listing = edit["list"]["ok"];
    // Two files, main.tex and chapters/first.tex, and two folders, chapters and figures; the
    // renamed chapter must not be listed twice.
    EXPECT_EQ(listing["files"].size(), 2u);
    EXPECT_EQ(listing["folders"].size(), 2u);
    EXPECT_EQ(edit["unknown"]["error"], "Unknown project");

    // A review file named after the project id is enough to lock the project, even with an empty
    // object in it. The next run finds the lock on disk.
    testing::write_text(temp / ("data/review-" + id + ".json"), "{}");
    auto locked = drive(
        temp.path(),
        {request("write", "project_write",
                 {{"projectId", id},
                  {"path", "new.tex"},
                  {"bytes", bytes_json("x")},
                  {"expectedRevision", nullptr}}),
         request("mutate", "project_mutate",
                 {{"projectId", id}, {"path", "figures"}, {"action", "delete"}}),
         request("rename", "project_rename", {{"projectId", id}, {"name", "renamed"}}),
         request("relocate", "project_relocate", {{"projectId", id}, {"root", temp / "home"}}),
         request("register", "project_register", {{"root", root}}),
         request("read", "project_read", {{"projectId", id}, {"path", "main.tex"}})});
    for (const char* refused : {"write", "mutate", "rename", "relocate"})
        EXPECT_EQ(locked[refused]["error"], k_locked) << refused;
    // Registering a known root again answers the existing id and makes no second project. This and
    // reading stay possible under the lock.
    EXPECT_EQ(locked["register"]["ok"]["id"], id);
    EXPECT_TRUE(locked["read"].contains("ok"));
    // An error text alone would not show that nothing happened, so the disk is checked as well.
    EXPECT_TRUE(fs::is_directory(root / "figures"));
    EXPECT_FALSE(fs::exists(root / "new.tex"));

    fs::remove(temp / ("data/review-" + id + ".json"));
    auto moved = drive(
        temp.path(), {request("rename", "project_rename", {{"projectId", id}, {"name", "essay"}})});
    // The new name replaces the last part of the root, so .../Quillora/paper becomes
    // .../Quillora/essay.
    EXPECT_EQ(moved["rename"]["ok"]["root"], (root.parent_path() / "essay").string());
    auto relocated =
        drive(temp.path(), {request("relocate", "project_relocate",
                                    {{"projectId", id}, {"root", root.parent_path()}})});
    // After a relocation the name follows the last part of the new root, replacing the name
    // "essay" given just before.
    EXPECT_EQ(relocated["relocate"]["ok"]["name"], "Quillora");
}

// On a file system that refuses the no-replace rename (as the NFS client and 9p do; here a FUSE
// mount), a file or folder renamed in a project and the project itself renamed arrive under
// their new names, and a name already taken is still refused.
TEST(ProjectCommands, RenamesWorkWhereTheFileSystemRefusesTheNoReplaceFlag) {
    if (auto why = testing::flagless_rename_mount_unavailable())
        GTEST_SKIP() << *why;
    TempDir temp;
    // Declared after the temporary folder, so it is destroyed first, while the folder holding both
    // of its directories still exists.
    auto mount = testing::FlaglessRenameMount::mount(temp / "backing", temp / "mount");
    ASSERT_TRUE(mount) << mount.error();
    auto root = mount->path() / "paper";
    testing::write_text(root / "main.tex", "main");
    testing::write_text(root / "chapters/one.tex", "one");
    testing::write_text(root / "taken.tex", "taken");
    // Left empty on purpose: a plain POSIX rename silently replaces an empty folder, as it does an
    // existing file, so the refusals below cannot come from such a rename itself.
    fs::create_directories(mount->path() / "taken");

    auto registered =
        drive(temp.path(), {request("register", "project_register", {{"root", root}})});
    ASSERT_TRUE(registered["register"].contains("ok")) << registered["register"];
    std::string id = registered["register"]["ok"]["id"];
    // The old path doubles as the request id, so answers are looked up by the name a file had
    // before its rename.
    auto mutate = [&](const std::string& path, const std::string& destination) {
        return request(path, "project_mutate",
                       {{"projectId", id},
                        {"path", path},
                        {"action", "rename"},
                        {"destination", destination}});
    };
    // Order matters here too: paper.tex exists only after the first rename, and the project's own
    // successful rename comes last because it moves the root.
    auto renamed = drive(
        temp.path(), {mutate("main.tex", "paper.tex"), mutate("chapters", "parts"),
                      mutate("paper.tex", "taken.tex"),
                      request("taken", "project_rename", {{"projectId", id}, {"name", "taken"}}),
                      request("essay", "project_rename", {{"projectId", id}, {"name", "essay"}})});
    EXPECT_TRUE(renamed["main.tex"]["ok"].is_null()) << renamed["main.tex"];
    EXPECT_TRUE(renamed["chapters"]["ok"].is_null()) << renamed["chapters"];
    EXPECT_EQ(renamed["paper.tex"]["error"], "Destination exists");
    EXPECT_EQ(renamed["taken"]["error"], "Destination exists");
    auto essay = mount->path() / "essay";
    EXPECT_EQ(renamed["essay"]["ok"]["root"], essay.string()) << renamed["essay"];
    // Both files keep their own text, which shows that the refused rename onto taken.tex replaced
    // nothing.
    EXPECT_EQ(testing::read_text(essay / "paper.tex"), "main");
    EXPECT_EQ(testing::read_text(essay / "parts/one.tex"), "one");
    EXPECT_EQ(testing::read_text(essay / "taken.tex"), "taken");
    EXPECT_FALSE(fs::exists(essay / "main.tex"));
    EXPECT_FALSE(fs::exists(essay / "chapters"));
    EXPECT_FALSE(fs::exists(root));
    // Still empty, so the refused project rename did not move the project into the folder either.
    EXPECT_TRUE(fs::is_empty(mount->path() / "taken"));
}

TEST(CommandFacade, RefusesAfterShutdownAndClosesFailedOperations) {
    TempDir temp;
    testing::TestBackend test(temp.path());
    fs::create_directories(temp / "p");
    auto project = backend_project_register(test.backend, temp / "p");
    ASSERT_TRUE(project) << project.error();
    // The project id is valid and only the path is wrong, so the command fails after it has begun
    // its work.
    auto failed = backend_project_write(test.backend, project->id, "../x", Bytes{}, std::nullopt);
    EXPECT_EQ(failed.error(), "Expected a project-relative path");
    // Taken before the shutdown, to show at the end that the refused registration left the stored
    // project list unchanged.
    auto before = testing::read_text(temp / "data/projects.json");

    shutdown_backend(test.backend); // returns: the failed write closed its operation
    fs::create_directories(temp / "q");
    // The folder exists, so a missing root cannot be the reason for the refusal.
    EXPECT_EQ(backend_project_register(test.backend, temp / "q").error(),
              "Backend is shutting down");
    EXPECT_EQ(backend_project_list(test.backend, project->id).error(), "Backend is shutting down");
    EXPECT_EQ(testing::read_text(temp / "data/projects.json"), before);
}

} // namespace
} // namespace quillora
