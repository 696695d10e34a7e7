/*
 * Runs the file system calls against real entries in temporary folders and compares the outcomes
 * with expected types, contents and error texts. Most tests build a fresh Zoo and walk a table of
 * its names through one call; a success is written as an empty string, so good and bad rows are
 * compared alike. The common theme is entries that are not plain files or folders: links are
 * followed only on request, opening a pipe does not wait for a writer, and a refusal leaves what
 * is there unchanged.
 */
#include "platform/fs/file.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/unprivileged_thread.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// An open that must not follow links reports this error for a single link too, so no real loop is
// needed. 40 is its number on Linux.
constexpr const char* k_loop = "Too many levels of symbolic links (os error 40)";
constexpr const char* k_exists = "File exists (os error 17)";
constexpr const char* k_not_folder = "Not a directory (os error 20)";

// A folder holding one entry of every kind that matters: a file, a folder, links to each, a
// dangling link and a named pipe.
struct Zoo {
    Zoo() {
        write_text(dir / "file", "file text");
        std::filesystem::create_directory(dir / "folder");
        write_text(dir / "folder" / "inner", "inner");
        std::filesystem::create_symlink(dir / "file", dir / "link-to-file");
        std::filesystem::create_directory_symlink(dir / "folder", dir / "link-to-folder");
        // Nothing creates the target, so the name "missing" also serves the tests as an entry that
        // is not there.
        std::filesystem::create_symlink(dir / "missing", dir / "dangling");
        EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    }
    TempDir dir;
};

TEST(FsCalls, FolderListsEveryEntryWithItsOwnType) {
    Zoo zoo;
    auto folder = Folder::open(zoo.dir.path());
    ASSERT_TRUE(folder) << folder.error();
    std::map<std::string, EntryType> seen;
    for (;;) {
        auto entry = folder->next();
        ASSERT_TRUE(entry) << entry.error();
        if (!*entry)
            break;
        seen[std::string((*entry)->name_view())] = (*entry)->type;
    }
    std::map<std::string, EntryType> expected{
        {"file", EntryType::File},         {"folder", EntryType::Folder},
        {"link-to-file", EntryType::Link}, {"link-to-folder", EntryType::Link},
        {"dangling", EntryType::Link},     {"fifo", EntryType::Other}};
    // Comparing whole maps also shows that nothing extra is listed: no "." or "..", and not
    // "inner" from the folder below. The map sorts the names, so the order of reading does not
    // matter.
    EXPECT_EQ(seen, expected);
}

TEST(FsCalls, OpeningChildrenNeverFollowsALink) {
    Zoo zoo;
    auto folder = Folder::open(zoo.dir.path());
    ASSERT_TRUE(folder);
    struct Case {
        const char* name;
        const char* open_error; // "" when Folder::open_folder succeeds
        bool real;              // what open_folder_if_real finds
    };
    // The full message for a link begins with its path, which depends on the temporary folder, so
    // the table holds only the rest and the loop puts the path in front of it.
    const std::string link_text = std::string(": ") + k_folder_link_text;
    for (auto [name, open_error, real] :
         {Case{"folder", "", true}, Case{"link-to-folder", link_text.c_str(), false},
          Case{"file", k_not_folder, false}, Case{"fifo", k_not_folder, false},
          Case{"dangling", link_text.c_str(), false}}) {
        SCOPED_TRACE(name);
        auto child = folder->open_folder(name);
        // A link is named by its path.
        auto expected = open_error == link_text ? (zoo.dir / name).string() + open_error
                                                : std::string(open_error);
        EXPECT_EQ(child ? std::string() : child.error(), expected);
        // Where open_folder fails with a message, this call succeeds without a value: a link or a
        // file in the folder's place is an answer here and not an error.
        auto if_real = folder->open_folder_if_real(name);
        ASSERT_TRUE(if_real) << if_real.error();
        EXPECT_EQ(if_real->has_value(), real);
    }
    auto info = folder->info("link-to-file");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, EntryType::Link);
}

TEST(FsCalls, OpenHonoursLinksAndNeverWaitsForAPipe) {
    Zoo zoo;
    // Without NoWait, opening a pipe for reading waits until some process opens it for writing,
    // and here none does. The loop changes only the treatment of links from this base.
    const OpenOptions no_follow{Access::Read, Creation::OpenExisting, Links::NoFollow,
                                Blocking::NoWait};
    struct Case {
        const char* name;
        Links links;
        const char* error; // "" when the open succeeds
        EntryType type;    // of the open file
    };
    // A dangling link that is not followed fails as a link, not as a missing file, because its
    // target is not looked up. The type is not used in rows with an error.
    for (auto [name, links, error, type] :
         {Case{"file", Links::NoFollow, "", EntryType::File},
          Case{"link-to-file", Links::NoFollow, k_loop, EntryType::File},
          Case{"link-to-file", Links::Follow, "", EntryType::File},
          Case{"dangling", Links::NoFollow, k_loop, EntryType::File},
          Case{"fifo", Links::NoFollow, "", EntryType::Other}}) {
        SCOPED_TRACE(std::string(name) + (links == Links::Follow ? " follow" : " no-follow"));
        auto options = no_follow;
        options.links = links;
        auto file = open_file(zoo.dir / name, options);
        ASSERT_EQ(file ? std::string() : file.error(), error);
        if (!file)
            continue;
        auto info = file->info();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->type, type);
        std::string content;
        ASSERT_TRUE(file->read_to_end(content)); // a pipe without writer reads as empty
        EXPECT_EQ(content, type == EntryType::File ? "file text" : "");
        EXPECT_NE(::fcntl(file->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
    }
    auto folder = Folder::open(zoo.dir / "link-to-folder", Links::NoFollow);
    EXPECT_EQ(folder ? std::string() : folder.error(),
              (zoo.dir / "link-to-folder").string() + ": " + k_folder_link_text);
    auto file_there = Folder::open(zoo.dir / "file", Links::NoFollow);
    EXPECT_EQ(file_there ? std::string() : file_there.error(), k_not_folder);
    EXPECT_TRUE(Folder::open(zoo.dir / "link-to-folder", Links::Follow));
}

// A message built from a held folder's handle path names the folder by its own path, as long as
// the handle is open; whatever else looks like one is left as it stands.
TEST(FsCalls, MessagesNameHeldFoldersByTheirOwnPath) {
    TempDir dir;
    fs::create_directories(dir / "project" / "sub");
    auto held = Folder::open(dir / "project", Links::NoFollow);
    ASSERT_TRUE(held) << held.error();
    // The expected name has all links resolved, as the system reports the path behind an open
    // descriptor; a temporary folder reached through a link would otherwise not match.
    auto own = fs::canonical(dir / "project").string();
    auto handle = held->handle_path().string();
    struct Case {
        std::string text;
        std::string named;
    };
    // A text may name the handle more than once, and each place is replaced. The rows after that
    // look like handle paths but have a descriptor number that is not open, no number, or a letter
    // instead, and come back unchanged.
    for (const auto& [text, named] : {
             Case{"could not find repository at '" + handle + "/.codexorvel/history'",
                  "could not find repository at '" + own + "/.codexorvel/history'"},
             Case{handle + " is not a regular file", own + " is not a regular file"},
             Case{handle + "/a and " + handle + "/b", own + "/a and " + own + "/b"},
             Case{"/proc/self/fd/999999/x", "/proc/self/fd/999999/x"},
             Case{"/proc/self/fd/", "/proc/self/fd/"},
             Case{"/proc/self/fd/x", "/proc/self/fd/x"},
             Case{"no handle here", "no handle here"},
         }) {
        EXPECT_EQ(name_held_folders(text), named);
    }
    // Opened below the handle: its message names the folder too.
    auto pipe = ::mkfifo((dir / "project" / "sub" / "pipe").c_str(), 0600);
    ASSERT_EQ(pipe, 0);
    auto read = open_regular_file(held->handle_path() / "sub" / "pipe");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), own + "/sub/pipe is not a regular file");
}

TEST(FsCalls, CreateNewAndRenameNeverReplaceAnything) {
    Zoo zoo;
    std::filesystem::create_directory(zoo.dir / "empty-folder");
    // CreateNew fails for a name that exists in any form. That includes a dangling link, which
    // plain creation would follow, making a file at the link's target.
    const OpenOptions create_new{Access::Write, Creation::CreateNew, Links::NoFollow};
    for (const char* name :
         {"file", "folder", "link-to-file", "dangling", "fifo", "empty-folder"}) {
        SCOPED_TRACE(name);
        auto created = open_file(zoo.dir / name, create_new);
        EXPECT_EQ(created ? std::string() : created.error(), k_exists);

        // A plain rename would replace the file, the links and the pipe here without a word. The
        // source is written anew in each round, and after the refusal it must still hold its text.
        write_text(zoo.dir / "source", "source text");
        auto renamed = rename_no_replace(zoo.dir / "source", zoo.dir / name);
        EXPECT_EQ(renamed ? std::string() : renamed.error(), k_exists);
        EXPECT_EQ(read_text(zoo.dir / "source"), "source text");
    }
    EXPECT_FALSE(std::filesystem::exists(zoo.dir / "missing")); // the dangling link's target
    EXPECT_EQ(read_text(zoo.dir / "file"), "file text");
    ASSERT_TRUE(rename_no_replace(zoo.dir / "source", zoo.dir / "fresh"));
    EXPECT_EQ(read_text(zoo.dir / "fresh"), "source text");
    EXPECT_FALSE(std::filesystem::exists(zoo.dir / "source"));
}

TEST(FsCalls, FileInfoTellsALinkFromItsTarget) {
    Zoo zoo;
    struct Case {
        const char* name;
        Links links;
        const char* error;
        EntryType type;
    };
    // The dangling link shows the difference best: asked about itself it is a link that exists,
    // followed it is a missing file. The type in that failing row is not checked.
    for (auto [name, links, error, type] :
         {Case{"link-to-file", Links::NoFollow, "", EntryType::Link},
          Case{"link-to-file", Links::Follow, "", EntryType::File},
          Case{"link-to-folder", Links::Follow, "", EntryType::Folder},
          Case{"dangling", Links::NoFollow, "", EntryType::Link},
          Case{"dangling", Links::Follow, "No such file or directory (os error 2)",
               EntryType::Other},
          Case{"fifo", Links::Follow, "", EntryType::Other}}) {
        SCOPED_TRACE(name);
        auto info = file_info(zoo.dir / name, links);
        ASSERT_EQ(info ? std::string() : info.error(), error);
        if (info) {
            EXPECT_EQ(info->type, type);
        }
    }
    auto same = file_info(zoo.dir / "link-to-file", Links::Follow);
    auto target = file_info(zoo.dir / "file", Links::NoFollow);
    ASSERT_TRUE(same && target);
    EXPECT_TRUE(same->same_file(*target));
    EXPECT_EQ(same->size, 9u);

    // Only a missing entry becomes a success without a value. A path that runs through a file is a
    // different error and stays one.
    auto missing = file_info_if_present(zoo.dir / "nothing", Links::Follow);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    auto under_file = file_info_if_present(zoo.dir / "file" / "below", Links::Follow);
    EXPECT_EQ(under_file ? std::string() : under_file.error(), k_not_folder);
}

TEST(FsCalls, CopyFileDataCopiesEveryByteAndKeepsTimesWhenAsked) {
    TempDir dir;
    std::string content;
    // Counting numbers make the content differ from place to place, so a chunk that is lost,
    // repeated or written at the wrong offset shows. The size is a little over 3 MiB, at least
    // 3,145,745 bytes.
    for (int i = 0; content.size() < 3 * 1024 * 1024 + 17; ++i)
        content += std::to_string(i) + ' ';
    write_text(dir / "source", content);
    auto in = open_file(dir / "source", OpenOptions{});
    auto out = open_file(dir / "copy",
                         OpenOptions{Access::Write, Creation::CreateOrTruncate, Links::NoFollow});
    ASSERT_TRUE(in && out);
    auto info = in->info();
    ASSERT_TRUE(info);
    ASSERT_TRUE(copy_file_data(*in, *out, info->size));
    timespec old_time{1'000'000'000, 123'456'789};
    // The times are set after the data, since a later write would move the modification time to
    // the present, and before close(), while the file is still open.
    ASSERT_TRUE(out->set_times(old_time, old_time));
    ASSERT_TRUE(out->close());
    EXPECT_EQ(read_text(dir / "copy"), content);
    auto copied = file_info(dir / "copy", Links::NoFollow);
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->modified.tv_sec, old_time.tv_sec);
    EXPECT_EQ(copied->modified.tv_nsec, old_time.tv_nsec);
}

TEST(FsCalls, AFileStreamsIntoTheByteArrayTextOfItsWholeContent) {
    Zoo zoo;
    // Sizes around the pieces the file is read in, with every byte value present.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{256} << 10,
                             (std::size_t{256} << 10) + 1, std::size_t{700'001}}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        // Because 7 is odd, each full run of 256 bytes holds every value once, and i / 256 shifts
        // the next run by one: byte 0 is 0 and byte 256 is 1. Neighbouring runs that were swapped
        // or repeated would therefore show.
        for (std::size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>((i * 7 + i / 256) % 256);
        write_text(zoo.dir / "file", content);
        std::string expected = "{\"bytes\":";
        append_json_byte_array(
            expected,
            std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
        std::string out = "{\"bytes\":";
        ASSERT_TRUE(append_file_json_byte_array(out, zoo.dir / "file", 1));
        EXPECT_EQ(out, expected);
    }
    struct Case {
        const char* name;
        std::string error;
    };
    for (const auto& [name, error] :
         {Case{"link-to-file", k_loop}, Case{"folder", "Is a directory (os error 21)"},
          Case{"missing", "No such file or directory (os error 2)"},
          Case{"fifo", (zoo.dir / "fifo").string() + " is not a regular file"}}) {
        SCOPED_TRACE(name);
        std::string out;
        auto appended = append_file_json_byte_array(out, zoo.dir / name);
        EXPECT_EQ(appended ? std::string() : appended.error(), error);
    }
}

// Permission bits are set without opening the file for reading or writing, so a file its owner
// may neither read nor write gets them too; a link, a folder, a pipe or a missing name is left
// alone (a link's target too).
TEST(FsCalls, FolderSetsFilePermissionsWithoutOpeningTheFile) {
    Zoo zoo;
    write_text(zoo.dir / "locked", "locked text");
    fs::permissions(zoo.dir / "locked", fs::perms::none);
    fs::permissions(zoo.dir / "file", fs::perms(0644));
    // lstat looks at the link itself, not its target, and the mask keeps the permission, set-id
    // and sticky bits without the file type.
    auto mode_of = [](const fs::path& path) {
        struct stat status;
        EXPECT_EQ(::lstat(path.c_str(), &status), 0);
        return status.st_mode & 07777;
    };
    // The umask has a say in these modes, so they are recorded rather than assumed.
    auto folder_mode = mode_of(zoo.dir / "folder");
    auto fifo_mode = mode_of(zoo.dir / "fifo");
    struct Case {
        const char* name;
        unsigned bits;
        bool set;
    };
    const Case cases[] = {{"locked", 0640, true},        {"file", 0700, true},
                          {"link-to-file", 0600, false}, {"folder", 0700, false},
                          {"fifo", 0666, false},         {"missing", 0600, false}};
    auto folder = Folder::open(zoo.dir.path());
    ASSERT_TRUE(folder) << folder.error();
    // Root's capabilities override permission bits, so under root the opens below would succeed
    // and prove nothing. An ASSERT that fails in the inner lambda leaves only that lambda; it does
    // not by itself end the test.
    ASSERT_TRUE(testing::run_without_capabilities([&] {
        // Without the capabilities the owner cannot open the locked file at all.
        EXPECT_LT(::open((zoo.dir / "locked").c_str(), O_RDONLY | O_CLOEXEC), 0);
        EXPECT_LT(::open((zoo.dir / "locked").c_str(), O_WRONLY | O_CLOEXEC), 0);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // A name that is not a plain file gives false, not an error, so a caller must look at
            // the value as well as at the success.
            auto set = folder->set_file_permissions(c.name, c.bits);
            ASSERT_TRUE(set) << set.error();
            EXPECT_EQ(*set, c.set);
        }
    }));
    EXPECT_EQ(mode_of(zoo.dir / "locked"), 0640u);
    EXPECT_EQ(read_text(zoo.dir / "locked"), "locked text");
    EXPECT_EQ(mode_of(zoo.dir / "file"), 0700u); // not 0600 through the link
    EXPECT_EQ(mode_of(zoo.dir / "folder"), folder_mode);
    EXPECT_EQ(mode_of(zoo.dir / "fifo"), fifo_mode);
}

} // namespace
} // namespace quillora
