#include "core/environment/venv_creation.hpp"

#include "core/backend/shutdown_check.hpp"
#include "core/environment/child_inputs.hpp"
#include "core/environment/setup_confinement.hpp"
#include "core/environment/venv_intent.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/process/child_process.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <cerrno>

namespace quillora {

namespace {

constexpr std::chrono::minutes k_uv_time_limit{10};

// Removes the environment folder `made` of the project (never another folder that took its name).
Status remove_venv_made(ProjectHandle& project, const FileIdentity& made) {
    auto root = TRY(held_project_folder(project));
    return remove_tree_in(root, ".venv", made);
}

// The folder ".venv" of the project folder held, looked at through its own opening (never entered
// in the project's opening, which would hold it to its place for the rest of the command though
// it may be removed and made again): its identity, when it was created (none where the file
// system keeps no creation time), and whether uv has put Python in it yet.
struct VenvBirth {
    FileIdentity identity;
    std::optional<timespec> created;
    bool has_python = false;
};
Result<VenvBirth> venv_birth(ProjectHandle& project) {
    auto root = TRY(held_project_folder(project));
    auto venv = TRY(root.open_folder(".venv"));
    VenvBirth birth{TRY(venv.identity()), creation_time(venv.handle_path())};
    // A failure to query counts as absent.
    if (auto bin = venv.open_folder_if_real("bin"); bin && *bin)
        birth.has_python = (*bin)->info("python").has_value();
    return birth;
}

// The project's problem with its place, named: the folder uv is run in moved, or was swapped,
// before uv started (uv never ran) or while it ran (it wrote by the path `venv` it was given).
std::string moved_before_uv(const std::string& why) {
    return "Failed to create venv: the project folder moved or was replaced before uv started (" +
           why + "); uv was not started";
}
std::string moved_while_uv_ran(const std::filesystem::path& venv, const std::string& why) {
    return "Failed to create venv: the project folder moved or was replaced while uv ran (" + why +
           "); uv was given " + lossy_path_text(venv);
}

// Whether ".venv" of the project folder held is still the folder made for uv: the reason when
// it is not.
std::optional<std::string> venv_replaced(const Folder& project_folder, const FileIdentity& made) {
    auto entry = project_folder.info(".venv");
    if (!entry)
        return entry.error();
    if (entry->type == EntryType::Link)
        return std::string("a symbolic link is there now");
    if (entry->identity() != made)
        return std::string("another entry is there now");
    return std::nullopt;
}
std::string venv_moved_while_uv_ran(const std::filesystem::path& venv, const std::string& why) {
    return "Failed to create venv: the project's .venv moved or was replaced while uv ran (" + why +
           "); uv was given " + lossy_path_text(venv);
}

} // namespace

Result<Folder> held_project_folder(ProjectHandle& project) {
    TRY(project.enter(""));
    return project.current_folder();
}

Result<bool> remove_cut_venv(const Backend& backend, ProjectHandle& project,
                             const FileIdentity& project_identity,
                             const std::filesystem::path& project_root, const FileInfo& existing) {
    auto cut = venv_being_made(backend, project_identity, project_root);
    if (!cut || existing.type != EntryType::Folder)
        return false;
    // The very folder recorded: the same inode, created at the same moment (a file system that
    // keeps no creation time never matches).
    auto birth = venv_birth(project);
    bool recorded = birth && cut->folder && birth->identity == existing.identity() &&
                    existing.identity() == *cut->folder && cut->created && birth->created &&
                    birth->created->tv_sec == cut->created->tv_sec &&
                    birth->created->tv_nsec == cut->created->tv_nsec;
    if (!recorded) {
        // Made but not yet recorded: nothing was written into it. A folder other than the one
        // recorded is not the program's, empty or not.
        if (cut->folder && existing.identity() != *cut->folder)
            return false;
        TRY(project.enter(""));
        if (!TRY(project.remove_empty_folder(".venv")))
            return false;
        forget_venv_making(backend, project_identity, project_root);
        return true;
    }
    if (birth->has_python)
        return false; // far enough along: made whole by ensure_venv_python
    TRY(remove_venv_made(project, *cut->folder));
    forget_venv_making(backend, project_identity, project_root);
    return true;
}

Result<MadeVenv> make_venv_folder(const Backend& backend, ProjectHandle& project,
                                  const FileIdentity& project_identity,
                                  const std::filesystem::path& project_root) {
    auto fail = [&](const std::string& reason) -> Result<MadeVenv> {
        forget_venv_making(backend, project_identity, project_root);
        return failure("Failed to create venv: " + reason);
    };
    if (auto recorded = record_venv_making(backend, project_identity, project_root, {}); !recorded)
        return fail(recorded.error());
    auto root = held_project_folder(project);
    if (!root)
        return fail(root.error());
    auto created = root->create_folder(".venv");
    if (!created || !*created)
        return fail(created ? os_error_text(EEXIST) : created.error());
    auto made = root->info(".venv");
    if (!made)
        return fail(made.error());
    auto birth = venv_birth(project);
    VenvMaking record{made->identity(), birth ? birth->created : std::nullopt};
    if (auto recorded = record_venv_making(backend, project_identity, project_root, record);
        !recorded) {
        (void)remove_tree_in(*root, ".venv", made->identity());
        return fail(recorded.error());
    }
    return MadeVenv{made->identity(), std::move(*root)};
}

Status run_uv_venv(const Backend& backend, ProjectHandle& project, const std::filesystem::path& uv,
                   const MadeVenv& made) {
    const Folder& project_folder = made.project_folder;
    // uv takes the environment's full path as text and writes by it: the path of the held folder
    // as it is now (its registered path, unless the folder left it since the entry), so that it
    // never names what took the registered path; a move from here on is found below.
    // A half-made environment would make every later set-up fail for want of Python: what uv was
    // to be given is removed on every failure, through the held folder, wherever it is now.
    auto fail = [&](std::string text) -> Status {
        (void)remove_tree_in(project_folder, ".venv", made.identity);
        return failure(std::move(text));
    };
    auto here = project_folder.location();
    if (!here)
        return fail(moved_before_uv(here.error()));
    auto target = *here / ".venv";
    // uv may write beneath the held project folder alone (and its own places outside it): a link
    // put at ".venv" while it runs leads none of its writes elsewhere.
    auto confined = confine_setup_child(backend, project_folder, SetupChild::Uv);
    if (!confined)
        return fail("Failed to create venv: " + confined.error());
    if (auto in_place = project.check(); !in_place)
        return fail(moved_before_uv(in_place.error()));
    // Under the project's operation lock: nothing uv reads first may keep it waiting.
    if (auto judged = judge_uv_inputs(project_folder, *here); !judged)
        return fail("Failed to create venv: " + judged.error());
    ChildSpec spec{uv,
                   {"venv", "--seed", target.string()},
                   project_folder.handle_path(),
                   confined->environment};
    if (confined->confinement)
        spec.confine_writes = &*confined->confinement;
    auto shutdown = backend.subscribe_shutdown();
    ChildRun run = run_child(spec, std::chrono::steady_clock::now() + k_uv_time_limit, &shutdown);
    // Had the project folder left that path while uv ran, uv wrote where the path led then:
    // said, and nothing more is done there.
    if (auto in_place = project.check(); !in_place)
        return fail(moved_while_uv_ran(target, in_place.error()));
    // uv writes by the path it was given: ".venv" swapped meanwhile is answered so, whatever uv
    // made of the refusal, and nothing more is done there.
    if (auto replaced = venv_replaced(project_folder, made.identity))
        return fail(venv_moved_while_uv_ran(target, *replaced));
    std::optional<std::string> failed;
    switch (run.end) {
    case ChildRun::End::Finished:
        if (run.output.status.kind != ChildStatus::Kind::Exited || run.output.status.value != 0)
            failed = "uv venv failed: " + lossy_utf8(run.output.stderr_bytes);
        break;
    case ChildRun::End::TimedOut:
        failed = "Failed to create venv: timed out after 10 minutes";
        break;
    case ChildRun::End::Cancelled:
        failed = k_shutting_down;
        break;
    case ChildRun::End::StartFailed:
    case ChildRun::End::Failed:
        failed = "Failed to create venv: " + run.error;
        break;
    }
    if (!failed)
        return {};
    return fail(std::move(*failed));
}

} // namespace quillora
