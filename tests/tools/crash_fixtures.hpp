#pragma once

// The fixtures of the crash-point sweep's table: the paper every project command works on, in the
// states its commands start from, the requests that several rows send, and the test servers of the
// web service and the skills' installation.

#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/support/crash_sweep.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_support.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace quillora::crash_fixtures {

// The test servers the commands of the web service and the skills' installation talk to: one for
// the whole sweep, since no command here changes what they serve.
struct Servers {
    Servers();
    testing::TempDir folder;
    testing::FakeSyncServer sync;
    testing::LoopbackServer skills;
};
Servers& servers();

// The paper every project command works on: three files, one in a folder.
std::filesystem::path write_paper(const std::filesystem::path& root,
                                  const std::string& name = "paper");

enum class History { None, Made };

// The paper registered (and its history made): its id.
std::string paper(const std::filesystem::path& root, History history);

// The paper with history and a second version made after main.tex changed.
Json paper_with_versions(const std::filesystem::path& root);

std::vector<Json> mutate(const Json& context, const std::string& action, const std::string& path,
                         Json destination = nullptr);

// A proposal of the paper with `changes`, ready to apply.
Json paper_with_proposal_of(const std::filesystem::path& root, History history,
                            const testing::TextChanges& changes);

// A proposal of the paper whose result TeX builds: the visual build's. The paper has no history:
// its pending proposal would refuse the change of the history's probe.
Json paper_with_built_proposal(const std::filesystem::path& root);

// Each artifact folder of the visual builds at `root` and how far it got; latest.json of each key.
Json visual_artifacts(const std::filesystem::path& root);

// The built artifacts at `root` whose outputs are not whole: a PDF that does not end as one does,
// a locations list that does not parse, a SyncTeX file that does not unpack.
std::string half_artifacts(const std::filesystem::path& root);

// The driver's environment for a project's Python environment: the stand-in uv first on PATH,
// making environments without pip, so that Python's ensurepip and the pip script run as well.
testing::CrashCommand::Environment venv_environment();

// The paper with history, the scripted fake agent set as the agent program.
Json paper_with_fake_agent(const std::filesystem::path& root);
// The environment of every driver of a send: the fake agent's script, which starts a thread and
// its turn and then answers an interrupt.
testing::CrashCommand::Environment fake_agent_environment();

// A proposal of the paper that changes one file, adds one and deletes one, ready to apply.
Json paper_with_proposal(const std::filesystem::path& root);

Json sync_args(Json args);

// The paper with history and an agent's turn on it, stored as the review to resolve: main.tex
// changed, new.tex added, sub/b.tex deleted.
Json paper_with_review(const std::filesystem::path& root);

// The request that downloads the test server's web project "w1" into the point's projects folder.
Json download_paper(const std::filesystem::path& root);

enum class Opened { No, InWindow };

// The web paper downloaded into the point's projects folder, `files` (path, text) then written in
// it, and opened in the window (registered) when `opened` says so: {"folder": its path relative to
// `root`}.
Json changed_download(const std::filesystem::path& root,
                      const std::vector<std::pair<std::string, std::string>>& files, Opened opened);

std::vector<Json> resolve_review(const Json& context, bool undo);

// The upload of the linked folder the fixture names as "folder", to the point's own web project.
// As the window does: the version the upload is based on is the link file's.
std::vector<Json> upload_linked_folder(const Json& context, const std::filesystem::path& root);

// What a legacy migration leaves in the paper's repository that a user sees: the configuration's
// exclusions file and ".git/info/exclude".
Json legacy_migration_view(const std::filesystem::path& root);

// What of a legacy migration is not done once its repository is ".git": "" when it is whole.
std::string legacy_migration_unfinished(const std::filesystem::path& root);

} // namespace quillora::crash_fixtures
