// A set-up's child may write where uv keeps its own storage (made when missing, as uv would make
// it), in the cache folder the user's or the system's uv settings name, and in uv's executable
// folder only when it is there already: a folder made there would change the user's search path.
// A project's own uv settings that move uv's cache outside the project fail the set-up by name.
#include "core/environment/project_venv.hpp"
#include "core/environment/setup_confinement.hpp"
#include "core/environment/uv_settings.hpp"
#include "core/projects/project_handle.hpp"
#include "platform/process/child_process.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::TestBackend;
using testing::write_text;

// The variables that say where uv and Python's pip installer write; each test sets its own.
constexpr const char* k_variables[] = {
    "HOME",
    "XDG_CACHE_HOME",
    "XDG_DATA_HOME",
    "XDG_CONFIG_HOME",
    "XDG_CONFIG_DIRS",
    "XDG_BIN_HOME",
    "UV_CACHE_DIR",
    "UV_PYTHON_BIN_DIR",
    "UV_CONFIG_FILE",
    "UV_NO_CONFIG",
    "UV_PYTHON_INSTALL_DIR",
    "UV_PYTHON_CACHE_DIR",
};

TEST(UvSettings, CacheDirIsReadFromItsTable) {
    struct Case {
        std::string name, text;
        UvSettingsKind kind;
        std::optional<std::string> value; // none: no setting
        bool fails = false;
    };
    const auto uv = UvSettingsKind::UvToml;
    const auto pyproject = UvSettingsKind::Pyproject;
    const std::vector<Case> cases = {
        {"basic string", "cache-dir = \"/c/uv\" # mine\n", uv, "/c/uv"},
        {"literal string", "native-tls = true\ncache-dir='/c\\uv'\n", uv, "/c\\uv"},
        {"escapes", "\"cache-dir\" = \"/c/\\\"q\\\\\"", uv, "/c/\"q\\"},
        {"in another table", "[pip]\ncache-dir = \"/c\"\n", uv, std::nullopt},
        {"commented out", "# cache-dir = \"/c\"\n", uv, std::nullopt},
        {"pyproject's table", "[project]\nname='p'\n[tool.uv]\ncache-dir = \"/c\"\n", pyproject,
         "/c"},
        {"pyproject, dotted", "tool.uv.cache-dir = \"/c\"\n", pyproject, "/c"},
        {"pyproject, spaced header", "[ tool . \"uv\" ]\ncache-dir = \"/c\"\n", pyproject, "/c"},
        {"pyproject, another table", "[project]\ncache-dir = \"/c\"\n", pyproject, std::nullopt},
        {"inside a multi-line string", "x = \"\"\"\n[tool.uv]\ncache-dir = '/c'\n\"\"\"\n",
         pyproject, std::nullopt},
        {"an array", "cache-dir = [\"/c\"]\n", uv, std::nullopt, true},
        {"an inline table", "[tool]\nuv = { cache-dir = \"/c\" }\n", pyproject, std::nullopt, true},
        {"left open", "cache-dir = \"/c\n", uv, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto setting = uv_cache_dir_setting(c.text, c.kind);
        ASSERT_EQ(!setting, c.fails) << (setting ? "" : setting.error());
        if (setting) {
            EXPECT_EQ(*setting, c.value);
        }
    }
}

class SetupConfinementTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : k_variables) {
            if (const char* value = std::getenv(name))
                saved.emplace_back(name, value);
            ::unsetenv(name);
        }
        ::setenv("HOME", home.c_str(), 1);
        // No system's settings from this machine.
        ::setenv("XDG_CONFIG_DIRS", (dir / "etc").c_str(), 1);
        fs::create_directories(root);
        fs::create_directories(dir / "temp");
    }
    void TearDown() override {
        for (const char* name : k_variables)
            ::unsetenv(name);
        for (const auto& [name, value] : saved)
            ::setenv(name.c_str(), value.c_str(), 1);
    }

    Result<SetupConfinement> confine(SetupChild child = SetupChild::Uv) {
        auto folder = TRY(Folder::open(root));
        return confine_setup_child(test.backend, folder, child);
    }
    // Whether a child confined so makes a file in `folder` (made with its parents if missing).
    bool child_writes(const SetupConfinement& setup, const fs::path& folder) {
        if (!setup.confinement)
            return true;
        ChildSpec spec;
        spec.program = "/bin/sh";
        spec.args = {"-c", "mkdir -p \"$1\" && echo x > \"$1/made\"", "sh", folder.string()};
        spec.confine_writes = &*setup.confinement;
        auto run =
            run_child(spec, std::chrono::steady_clock::now() + std::chrono::seconds(60), nullptr);
        return run.end == ChildRun::End::Finished &&
               run.output.status.kind == ChildStatus::Kind::Exited && run.output.status.value == 0;
    }

    TempDir dir;
    TestBackend test{dir.path()};
    fs::path home = dir / "home";
    fs::path root = dir / "project";
    std::vector<std::pair<std::string, std::string>> saved;
};

// uv's executable folder, by each of the ways it is named: missing, it is not made (and the
// child may not make it); there already, the child writes in it.
TEST_F(SetupConfinementTest, UvsExecutableFolderIsAllowedOnlyWhenThere) {
    struct Case {
        std::string name;
        std::vector<std::pair<const char*, fs::path>> variables;
        fs::path bin;
    };
    const std::vector<Case> cases = {
        {"the default", {}, home / ".local/bin"},
        {"XDG_DATA_HOME's neighbour", {{"XDG_DATA_HOME", dir / "xdg/share/"}}, dir / "xdg/bin"},
        {"XDG_BIN_HOME",
         {{"XDG_DATA_HOME", dir / "xdg/share"}, {"XDG_BIN_HOME", dir / "xdg-bin"}},
         dir / "xdg-bin"},
        {"UV_PYTHON_BIN_DIR",
         {{"XDG_BIN_HOME", dir / "xdg-bin"}, {"UV_PYTHON_BIN_DIR", dir / "python-bin"}},
         dir / "python-bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, value] : c.variables)
            ::setenv(name, value.c_str(), 1);
        fs::remove_all(c.bin);
        auto missing = confine();
        ASSERT_TRUE(missing) << missing.error();
        EXPECT_FALSE(fs::exists(c.bin)) << "the executable folder was made";
        if (missing->confinement) {
            EXPECT_FALSE(child_writes(*missing, c.bin));
            EXPECT_FALSE(fs::exists(c.bin));
        }
        fs::create_directories(c.bin);
        auto there = confine();
        ASSERT_TRUE(there) << there.error();
        EXPECT_TRUE(child_writes(*there, c.bin));
        EXPECT_TRUE(fs::exists(c.bin / "made"));
        fs::remove_all(c.bin);
        for (const auto& [name, value] : c.variables)
            ::unsetenv(name);
    }
    // uv's own storage is made as uv would make it.
    EXPECT_TRUE(fs::is_directory(home / ".cache/uv"));
    EXPECT_TRUE(fs::is_directory(home / ".local/share/uv"));
}

// The cache folder named in the user's settings (or the system's, or the file UV_CONFIG_FILE
// names) is made and writable; UV_CACHE_DIR wins over them.
TEST_F(SetupConfinementTest, TheConfiguredCacheIsWritable) {
    struct Case {
        std::string name;
        fs::path settings;
        std::string value;
        fs::path cache;
        std::vector<std::pair<const char*, fs::path>> variables;
    };
    const std::vector<Case> cases = {
        {"the user's", home / ".config/uv/uv.toml", dir / "user-cache", dir / "user-cache", {}},
        {"the user's, by the home",
         home / ".config/uv/uv.toml",
         "~/elsewhere/uv",
         home / "elsewhere/uv",
         {}},
        {"XDG_CONFIG_HOME's",
         dir / "config/uv/uv.toml",
         dir / "xdg-cache",
         dir / "xdg-cache",
         {{"XDG_CONFIG_HOME", dir / "config"}}},
        {"the system's", dir / "etc/uv/uv.toml", dir / "system-cache", dir / "system-cache", {}},
        {"UV_CONFIG_FILE's",
         dir / "chosen.toml",
         dir / "chosen-cache",
         dir / "chosen-cache",
         {{"UV_CONFIG_FILE", dir / "chosen.toml"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, value] : c.variables)
            ::setenv(name, value.c_str(), 1);
        write_text(c.settings, "native-tls = true\ncache-dir = \"" + c.value + "\"\n");
        auto setup = confine();
        ASSERT_TRUE(setup) << setup.error();
        EXPECT_TRUE(fs::is_directory(c.cache));
        EXPECT_TRUE(child_writes(*setup, c.cache / "wheels"));
        // Set in the environment, the variable's folder is uv's cache instead.
        ::setenv("UV_CACHE_DIR", (dir / "variable-cache").c_str(), 1);
        fs::remove_all(c.cache);
        auto overridden = confine();
        ASSERT_TRUE(overridden) << overridden.error();
        EXPECT_FALSE(fs::exists(c.cache));
        EXPECT_TRUE(child_writes(*overridden, dir / "variable-cache"));
        ::unsetenv("UV_CACHE_DIR");
        fs::remove(c.settings);
        for (const auto& [name, value] : c.variables)
            ::unsetenv(name);
    }
}

// A cache named as the whole home folder, a folder holding it or the root would free the child to
// write everywhere there: the set-up is refused, naming the place, and nothing is made.
TEST_F(SetupConfinementTest, ACacheThatHoldsTheHomeFolderIsRefused) {
    struct Case {
        std::string name, value;
        bool by_variable = false;
    };
    const std::vector<Case> cases = {
        {"the home", "~"},
        {"the home, a slash after", "~/"},
        {"the home's parent", "~/.."},
        {"the root", "/"},
        {"the root, roundabout", "/tmp/.."},
        {"the home by its path", home.string() + "/"},
        {"the home by the variable", home.string(), true},
        {"the root by the variable", "/", true},
    };
    const fs::path settings = home / ".config/uv/uv.toml";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.by_variable)
            ::setenv("UV_CACHE_DIR", c.value.c_str(), 1);
        else
            write_text(settings, "cache-dir = \"" + c.value + "\"\n");
        auto setup = confine();
        ASSERT_FALSE(setup) << "allowed";
        EXPECT_NE(setup.error().find("the home folder or a folder holding it"), std::string::npos)
            << setup.error();
        ::unsetenv("UV_CACHE_DIR");
        fs::remove(settings);
    }
    EXPECT_FALSE(fs::exists(home / ".local"));
}

// A project's own settings may keep uv's cache inside the project; one outside it fails uv's
// set-up, naming the file and the key; Python's pip installer does not read them.
TEST_F(SetupConfinementTest, AProjectsCacheOutsideItIsRefused) {
    struct Case {
        std::string name, file, text;
        std::optional<std::string> error; // none: allowed
    };
    const std::string outside = (dir / "outside-cache").string();
    const std::string why = "uv's cache may be moved outside a project only by the user's own "
                            "settings (~/.config/uv/uv.toml or UV_CACHE_DIR)";
    const std::vector<Case> cases = {
        {"uv.toml outside", "uv.toml", "cache-dir = \"" + outside + "\"\n",
         (root / "uv.toml").string() + ": its cache-dir \"" + outside +
             "\" is outside the project; " + why},
        {"pyproject outside", "pyproject.toml", "[tool.uv]\ncache-dir = \"../up\"\n",
         (root / "pyproject.toml").string() +
             ": its [tool.uv] cache-dir \"../up\" is outside the project; " + why},
        {"by the home", "uv.toml", "cache-dir = \"~/.cache/other\"\n",
         (root / "uv.toml").string() +
             ": its cache-dir \"~/.cache/other\" is outside the "
             "project; " +
             why},
        {"unreadable", "uv.toml", "cache-dir = \"\\u002f\"\n",
         (root / "uv.toml").string() +
             ": its cache-dir cannot be read (an escape other than \\\\, \\\", \\t, \\n, \\r, "
             "\\b or \\f), so it may lead outside the project; " +
             why},
        {"inside, relative", "uv.toml", "cache-dir = \".cache/uv\"\n", std::nullopt},
        {"inside, absolute", "pyproject.toml",
         "[tool.uv]\ncache-dir = \"" + (root / "c").string() + "\"\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(root / c.file, c.text);
        auto setup = confine();
        if (c.error) {
            ASSERT_FALSE(setup);
            EXPECT_EQ(setup.error(), *c.error);
        } else {
            EXPECT_TRUE(setup) << setup.error();
        }
        EXPECT_FALSE(fs::exists(dir / "outside-cache"));
        EXPECT_TRUE(confine(SetupChild::PythonInstaller));
        fs::remove(root / c.file);
    }
    // A settings file that is a link is not read through: its target is no part of the project.
    write_text(dir / "linked.toml", "cache-dir = \"" + outside + "\"\n");
    fs::create_symlink(dir / "linked.toml", root / "uv.toml");
    auto linked = confine();
    EXPECT_TRUE(linked) << linked.error();
    fs::remove(root / "uv.toml");
    // uv told to read no settings file does not read the project's either.
    write_text(root / "uv.toml", "cache-dir = \"" + outside + "\"\n");
    ::setenv("UV_NO_CONFIG", "1", 1);
    EXPECT_TRUE(confine());
}

// The whole set-up through the stand-in uv: with uv's executable folder missing it works and the
// folder stays missing; with a project's uv.toml moving the cache outside, it fails by name and
// leaves no environment behind.
TEST_F(SetupConfinementTest, TheSetUpWorksWithoutMakingTheExecutableFolder) {
    const fs::path uv_home = dir / "tools";
    fs::create_directories(uv_home);
    fs::copy_file(fs::path(QUILLORA_SOURCE_DIR) / "tests/fakes/uv", uv_home / "uv");
    ::setenv("XDG_BIN_HOME", uv_home.c_str(), 1);
    ::setenv("UV_PYTHON_BIN_DIR", (dir / "python-bin").c_str(), 1);
    auto set_up = [&]() -> Result<VenvInfo> {
        auto project = TRY(open_project_handle(root));
        return setup_project_venv(test.backend, project, root);
    };
    write_text(root / "uv.toml", "cache-dir = \"/var/tmp/uv-elsewhere\"\n");
    auto refused = set_up();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().find("Failed to create venv: " + (root / "uv.toml").string() +
                                   ": its cache-dir \"/var/tmp/uv-elsewhere\" is outside the "
                                   "project"),
              0u)
        << refused.error();
    EXPECT_FALSE(fs::exists(root / ".venv"));
    fs::remove(root / "uv.toml");
    auto answer = set_up();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(fs::exists(root / ".venv/bin/python"));
    EXPECT_FALSE(fs::exists(dir / "python-bin"));
    EXPECT_FALSE(fs::exists(home / ".local/bin"));
}

} // namespace
} // namespace quillora
