#include "core/backend/lifecycle.hpp"
#include "core/skills/held_skills.hpp"
#include "core/skills/installed_skills.hpp"
#include "core/skills/skill_changes.hpp"
#include "core/skills/skills_facade.hpp"
#include "platform/runtime/memory_account.hpp"
#include "tests/core/skills/skills_fixture.hpp"
#include "tests/support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Clears every proxy variable and points the raw bases at `bases` for one test.
class SkillsEnvironment {
  public:
    explicit SkillsEnvironment(const std::string& bases) {
        for (const char* name : k_proxy_names) {
            if (const char* value = std::getenv(name))
                m_saved.emplace_back(name, value);
            ::unsetenv(name);
        }
        ::setenv("QUILLORA_SKILLS_RAW_BASES", bases.c_str(), 1);
    }
    ~SkillsEnvironment() {
        for (const char* name : k_proxy_names)
            ::unsetenv(name);
        for (const auto& [name, value] : m_saved)
            ::setenv(name.c_str(), value.c_str(), 1);
        ::unsetenv("QUILLORA_SKILLS_RAW_BASES");
    }

  private:
    static constexpr const char* k_proxy_names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                                    "http_proxy",  "ALL_PROXY",   "all_proxy",
                                                    "NO_PROXY",    "no_proxy"};
    std::vector<std::pair<std::string, std::string>> m_saved;
};

using InstalledSkillsTest = testing::SkillsFixture;

TEST_F(InstalledSkillsTest, ReportsAMissingOrEmptyRootAsNothingInstalled) {
    auto status = check_skills_installed(backend, std::nullopt);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->installed);
    EXPECT_EQ(status->skill_count, 0u);
    EXPECT_EQ(status->location, root.string());
    EXPECT_TRUE(list_installed_skills(backend, std::nullopt)->empty());
    fs::create_directories(root / "empty");
    EXPECT_EQ(check_skills_installed(backend, std::nullopt)->skill_count, 0u);
    EXPECT_EQ(skills_status_json(*check_skills_installed(backend, std::nullopt)).dump(),
              R"({"installed":false,"skill_count":0,"location":")" + root.string() + "\"}");
}

TEST_F(InstalledSkillsTest, CountsAndListsSkillsSortedByName) {
    skill(root / "z-one", "# alpha\n\nlower");
    skill(root / "group" / "a-two", "# beta\n");
    skill(root / "m-three", "# Alpha\n");
    skill(root / "y", "# Zeta\n");
    write_text(root / "broken" / "SKILL.md", "# Broken \xff");
    skill(dir / "outside" / "linked", "# Linked\n");
    fs::create_directory_symlink(dir / "outside" / "linked", root / "linked");
    auto status = check_skills_installed(backend, std::nullopt);
    EXPECT_TRUE(status->installed);
    EXPECT_EQ(status->skill_count, 5u); // the unreadable one counts, the link does not
    auto list = list_installed_skills(backend, std::nullopt);
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (const auto& skill : *list)
        names.push_back(skill.name + "@" + skill.folder);
    EXPECT_EQ(names,
              (std::vector<std::string>{"Alpha@m-three", "Zeta@y", "alpha@z-one", "beta@a-two"}));
    EXPECT_EQ(
        installed_skill_json(list->at(2)).dump(),
        R"({"id":"z-one","name":"alpha","domain":"z","description":"lower","folder":"z-one"})");
}

TEST_F(InstalledSkillsTest, ARootHoldingSkillMdIsTheOnlySkill) {
    skill(root, "# Root skill\n");
    skill(root / "inner", "# Inner\n");
    EXPECT_EQ(check_skills_installed(backend, std::nullopt)->skill_count, 1u);
    auto list = list_installed_skills(backend, std::nullopt);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->at(0).id, "skills");
}

TEST_F(InstalledSkillsTest, ProjectPathsMustBeAbsoluteAndSelectTheProjectRoot) {
    for (std::string relative : {"", "relative/project", "."}) {
        EXPECT_EQ(check_skills_installed(backend, relative).error(),
                  "Project path must be absolute");
        EXPECT_EQ(list_installed_skills(backend, relative).error(),
                  "Project path must be absolute");
        EXPECT_EQ(get_skill_content(backend, "x", relative).error(),
                  "Project path must be absolute");
    }
    auto project = dir / "project";
    skill(project / ".agents" / "skills" / "local", "# Local\n");
    skill(root / "global", "# Global\n");
    auto status = check_skills_installed(backend, project.string());
    EXPECT_EQ(status->skill_count, 1u);
    EXPECT_EQ(status->location, (project / ".agents" / "skills").string());
    EXPECT_EQ(list_installed_skills(backend, project.string())->at(0).name, "Local");
    EXPECT_EQ(get_skill_content(backend, "global", project.string())->text, "# Global\n");
    EXPECT_EQ(get_skill_content(backend, "local", project.string())->text, "# Local\n");
}

// A project's skills are read from the project folder alone: a link at `.agents`,
// `.agents/skills`, a skill folder or a description file is passed over (the global root then
// answers), and a link at the project path itself is refused.
TEST_F(InstalledSkillsTest, LinksInAProjectAreNotFollowed) {
    struct Case {
        std::string name;
        std::string link;   // below the project: made a link into the outside tree
        std::string target; // in the outside tree
        std::vector<std::string> listed;
    };
    const std::vector<Case> cases = {
        {".agents", ".agents", ".agents", {}},
        {".agents/skills", ".agents/skills", ".agents/skills", {}},
        {"skill folder", ".agents/skills/shared", ".agents/skills/shared", {"Local"}},
        {"description file",
         ".agents/skills/shared/SKILL.md",
         ".agents/skills/shared/SKILL.md",
         {"Local"}},
        {"project path", "", "", {}},
    };
    skill(root / "shared", "# Global\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir place;
        auto project = place / "project";
        auto outside = place / "outside";
        skill(outside / ".agents" / "skills" / "shared", "# Outside\n");
        skill(project / ".agents" / "skills" / "local", "# Local\n");
        auto link = c.link.empty() ? project : project / c.link;
        fs::remove_all(link);
        fs::create_directories(link.parent_path());
        if (c.link.empty())
            fs::create_directory_symlink(outside, link);
        else if (fs::is_directory(outside / c.target))
            fs::create_directory_symlink(outside / c.target, link);
        else
            fs::create_symlink(outside / c.target, link);
        if (c.link.empty()) {
            auto refused = project.string() + ": the project folder is a symbolic link; it is "
                                              "not followed";
            EXPECT_EQ(check_skills_installed(backend, project.string()).error(), refused);
            EXPECT_EQ(list_installed_skills(backend, project.string()).error(), refused);
            EXPECT_EQ(get_skill_content(backend, "shared", project.string()).error(), refused);
            EXPECT_EQ(uninstall_scientific_skills(backend, project.string()).error(), refused);
            fs::remove_all(outside / ".agents"); // with nothing to remove there, refused alike
            EXPECT_EQ(uninstall_scientific_skills(backend, project.string()).error(), refused);
            continue;
        }
        auto list = list_installed_skills(backend, project.string());
        ASSERT_TRUE(list) << list.error();
        std::vector<std::string> names;
        for (const auto& skill : *list)
            names.push_back(skill.name);
        EXPECT_EQ(names, c.listed);
        EXPECT_EQ(check_skills_installed(backend, project.string())->skill_count, c.listed.size());
        EXPECT_EQ(get_skill_content(backend, "shared", project.string())->text, "# Global\n");
        // The removal of the project's skills never removes what a link there leads to.
        (void)uninstall_scientific_skills(backend, project.string());
        EXPECT_TRUE(fs::exists(outside / ".agents/skills/shared/SKILL.md"));
    }
    // A project's skills root that is itself a skill keeps its name.
    auto project = dir / "root-skill";
    skill(project / ".agents" / "skills", "# Root\n");
    auto list = list_installed_skills(backend, project.string());
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->at(0).id, "skills");
    EXPECT_EQ(get_skill_content(backend, "skills", project.string())->text, "# Root\n");
}

// A folder of a project's skills root, or a description file, swapped for a link into an outside
// tree while the skills are read (after the folder was listed, before it is opened): the outside
// tree is never read, by any of the three commands.
TEST_F(InstalledSkillsTest, AFolderSwappedForALinkDuringTheReadIsNotFollowed) {
    struct Case {
        std::string name;
        std::string at;      // the folder the walk is about to open when the swap is made
        std::string swapped; // below the skills root: made a link to its outside twin
    };
    const std::vector<Case> cases = {
        {"a skill's parent folder", "pack", "pack"},
        {"a skill folder", "pack/inner", "pack/inner"},
        {"a description file", "pack/inner", "pack/inner/SKILL.md"},
    };
    skill(root / "inner", "# Global inner\n");
    for (const auto& c : cases) {
        for (const char* command : {"count", "list", "content"}) {
            SCOPED_TRACE(c.name + " / " + command);
            TempDir place;
            auto project = place / "project";
            auto skills = project / ".agents/skills";
            auto outside = place / "outside";
            skill(skills / "pack/inner", "# Local inner\n");
            skill(outside / "pack/inner", "# Outside\n");
            bool swapped = false;
            set_held_skills_step_hook([&](const fs::path& relative) {
                if (swapped || relative != c.at)
                    return;
                swapped = true;
                fs::rename(skills / c.swapped, place / "aside");
                if (fs::is_directory(outside / c.swapped))
                    fs::create_directory_symlink(outside / c.swapped, skills / c.swapped);
                else
                    fs::create_symlink(outside / c.swapped, skills / c.swapped);
            });
            std::string answer;
            if (std::string_view(command) == "count") {
                auto status = check_skills_installed(backend, project.string());
                answer = status ? std::to_string(status->skill_count) : status.error();
                EXPECT_EQ(answer, "0");
            } else if (std::string_view(command) == "list") {
                auto list = list_installed_skills(backend, project.string());
                ASSERT_TRUE(list) << list.error();
                for (const auto& skill : *list)
                    answer += skill.name + ";";
                EXPECT_EQ(answer, "");
            } else {
                auto content = get_skill_content(backend, "inner", project.string());
                answer = content ? content->text : content.error();
                EXPECT_EQ(answer, "# Global inner\n");
            }
            set_held_skills_step_hook(nullptr);
            EXPECT_TRUE(swapped);
            EXPECT_EQ(answer.find("Outside"), std::string::npos) << answer;
        }
    }
}

TEST_F(InstalledSkillsTest, ReadsContentFromDiskFirst) {
    SkillsEnvironment environment("http://127.0.0.1:9/a http://127.0.0.1:9/b");
    skill(root / "group" / "nested", "# Nested\n");
    skill(root / "first" / "twin", "# First twin\n");
    skill(root / "second" / "twin", "# Second twin\n");
    write_text(root / "lower" / "skill.md", "lower");
    write_text(root / "bad" / "Skill.md", "\xff");
    skill(dir / "outside" / "linked", "# Linked\n");
    fs::create_directory_symlink(dir / "outside" / "linked", root / "link");
    EXPECT_EQ(get_skill_content(backend, "nested", std::nullopt)->text, "# Nested\n");
    EXPECT_EQ(get_skill_content(backend, "lower", std::nullopt)->text, "lower");
    EXPECT_EQ(get_skill_content(backend, "link", std::nullopt)->text, "# Linked\n");
    auto twin = get_skill_content(backend, "twin", std::nullopt)->text;
    EXPECT_TRUE(twin == "# First twin\n" || twin == "# Second twin\n");
    EXPECT_EQ(get_skill_content(backend, "bad", std::nullopt).error(),
              "Failed to read SKILL.md: stream did not contain valid UTF-8");
}

// A skill file larger than the process may hold is listed from its front alone, and its content
// is refused before it is read, naming it; one within the whole is answered. The content is read
// to be answered, so it may take half the whole at most: a file of 3 MiB within a whole of 4 MiB
// is refused too.
TEST_F(InstalledSkillsTest, ASkillFileLargerThanTheWholeIsListedButItsContentRefused) {
    SkillsEnvironment environment("http://127.0.0.1:9/a http://127.0.0.1:9/b");
    auto large = "# Large\n\nFront matter.\n\n" + std::string(std::size_t(3) << 20, 'z');
    skill(root / "large", large);
    skill(root / "small", "# Small\n");
    auto project = dir / "project";
    skill(project / ".agents" / "skills" / "held", large);
    MemoryAccount& account = MemoryAccount::process();
    account.set_whole(std::size_t(4) << 20);
    auto list = list_installed_skills(backend, std::nullopt);
    auto held_list = list_installed_skills(backend, project.string());
    auto content = get_skill_content(backend, "large", std::nullopt);
    auto held = get_skill_content(backend, "held", project.string());
    auto small = get_skill_content(backend, "small", std::nullopt);
    account.set_whole(0);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(list->at(0).name, "Large");
    EXPECT_EQ(list->at(0).description, "Front matter.");
    ASSERT_TRUE(held_list);
    ASSERT_EQ(held_list->size(), 1u);
    EXPECT_EQ(held_list->at(0).description, "Front matter.");
    EXPECT_EQ(content.error(),
              "Failed to read SKILL.md: " + (root / "large" / "SKILL.md").string() +
                  ": larger than the 2097152 bytes the program may hold");
    EXPECT_EQ(held.error(), "Failed to read SKILL.md: " +
                                (project / ".agents" / "skills" / "held" / "SKILL.md").string() +
                                ": larger than the 2097152 bytes the program may hold");
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(small->text, "# Small\n");
    // The text read holds its room until it goes.
    EXPECT_GE(account.counted(), small->text.size());
    *small = CountedText{};
    EXPECT_EQ(account.counted(), 0u);
}

TEST_F(InstalledSkillsTest, RefusesFolderNamesThatAreNotOnePlainName) {
    skill(dir / "home" / ".agents" / "escape", "# Escaped\n");
    for (std::string name :
         {std::string(), std::string("."), std::string(".."), std::string("../escape"),
          std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3)})
        EXPECT_EQ(get_skill_content(backend, name, std::nullopt).error(),
                  "Invalid skill folder name")
            << name;
}

TEST_F(InstalledSkillsTest, FetchesMissingSkillsFromTheBasesInOrder) {
    testing::LoopbackServer server;
    std::vector<std::string> requests;
    std::mutex mutex;
    server.server().Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(mutex);
            requests.push_back(request.target + " " + request.get_header_value("User-Agent"));
        }
        if (request.target == "/second/remote%20skill/skill.md") {
            response.set_content("# Remote \xff", "text/markdown");
            return;
        }
        if (request.target == "/first/moved/SKILL.md") {
            response.set_redirect("/second/remote%20skill/skill.md");
            return;
        }
        response.status = request.target.starts_with("/second") ? 503 : 404;
    });
    server.start();
    SkillsEnvironment environment(server.url("/first") + " " + server.url("/second"));
    auto text = get_skill_content(backend, "remote skill", std::nullopt);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->text, "# Remote \xef\xbf\xbd");
    EXPECT_EQ(requests,
              (std::vector<std::string>{"/first/remote%20skill/SKILL.md Quillora skills viewer",
                                        "/first/remote%20skill/skill.md Quillora skills viewer",
                                        "/second/remote%20skill/SKILL.md Quillora skills viewer",
                                        "/second/remote%20skill/skill.md Quillora skills viewer"}));

    // A redirect is followed.
    EXPECT_EQ(get_skill_content(backend, "moved", std::nullopt)->text, "# Remote \xef\xbf\xbd");

    auto missing = get_skill_content(backend, "absent", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "Skill 'absent' not found. Last error: " + server.url("/second/absent/skill.md") +
                  ": HTTP 503 Service Unavailable");
}

TEST_F(InstalledSkillsTest, ReportsRefusedConnectionsAndOversizeBodies) {
    testing::LoopbackServer server;
    server.server().Get(".*", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string((16u << 20) + 1, 'x'), "text/plain");
    });
    server.start();
    SkillsEnvironment environment("http://127.0.0.1:1/a " + server.url("/big"));
    auto failed = get_skill_content(backend, "huge", std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "Skill 'huge' not found. Last error: " + server.url("/big/huge/skill.md") +
                  ": failed to read response: response larger than 16 MiB");

    SkillsEnvironment refused("http://127.0.0.1:1/a http://127.0.0.1:1/b");
    auto none = get_skill_content(backend, "x", std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with(
        "Skill 'x' not found. Last error: http://127.0.0.1:1/b/x/skill.md: "))
        << none.error();
}

TEST_F(InstalledSkillsTest, GoesThroughTheProxyUnlessTheHostIsBypassed) {
    testing::LoopbackServer origin;
    origin.server().Get(".*", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content("# Via\n", "text/markdown");
    });
    origin.start();
    testing::LoopbackProxy proxy;
    SkillsEnvironment environment(origin.url("/a") + " " + origin.url("/b"));
    std::string with_password = proxy.url();
    with_password.insert(7, "user:secret@");
    ::setenv("HTTP_PROXY", with_password.c_str(), 1);
    EXPECT_EQ(get_skill_content(backend, "via", std::nullopt)->text, "# Via\n");
    auto relayed = proxy.relayed();
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].target, origin.url("/a/via/SKILL.md"));
    EXPECT_FALSE(relayed[0].proxy_authorization.empty());

    ::setenv("NO_PROXY", "127.0.0.1", 1);
    EXPECT_EQ(get_skill_content(backend, "via", std::nullopt)->text, "# Via\n");
    EXPECT_EQ(proxy.relayed().size(), 1u);
}

TEST_F(InstalledSkillsTest, RefusesEverythingOnceShutdownHasBegun) {
    shutdown_backend(backend);
    EXPECT_EQ(backend_check_skills_installed(backend, std::nullopt).error(),
              "Backend is shutting down");
    EXPECT_EQ(backend_get_skill_content(backend, "x", std::nullopt).error(),
              "Backend is shutting down");
    EXPECT_EQ(backend_uninstall_scientific_skills(backend, std::nullopt).error(),
              "Backend is shutting down");
}

} // namespace
} // namespace quillora
