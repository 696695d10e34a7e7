#include "core/environment/project_venv.hpp"

#include "core/backend/shutdown_check.hpp"
#include "core/environment/child_inputs.hpp"
#include "core/environment/held_venv.hpp"
#include "core/environment/setup_confinement.hpp"
#include "core/environment/uv_tool.hpp"
#include "core/environment/venv_creation.hpp"
#include "core/environment/venv_intent.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/executable_file.hpp"
#include "platform/process/find_executable.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <algorithm>
#include <cerrno>

namespace quillora {

namespace {

constexpr std::chrono::minutes k_venv_time_limit{10};

std::filesystem::path venv_bin(const std::filesystem::path& venv) {
    return venv / "bin";
}

// A program text as a path to start: a bare name is searched on PATH (never the current
// folder); none when it is not found.
std::optional<std::filesystem::path> startable(const std::string& program) {
    if (program.find('/') != std::string::npos)
        return std::filesystem::path(program);
    return find_executable(program);
}

std::string single_quoted(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Whether a script can start `uv`: a path to an executable file (a bare name has already been
// searched on PATH and not found).
bool runnable_uv(const std::string& uv) {
    return uv.find('/') != std::string::npos && is_executable_file(uv);
}

// The environment's own pip program under another name: "bin/pip3", else a versioned
// "bin/pip3.<minor>" (ensurepip installs both, but not "bin/pip"); none when there is none. Only
// an executable regular file of the held "bin" counts.
Result<std::optional<std::string>> own_pip(HeldVenv& venv) {
    auto executable = [&](const std::string& name) -> Result<bool> {
        auto entry = TRY(venv.bin_entry(name));
        return entry && entry->type == EntryType::File && (entry->permissions & 0111) != 0;
    };
    if (TRY(executable("pip3")))
        return std::optional<std::string>("pip3");
    std::vector<std::string> versioned;
    for (auto& name : TRY(venv.bin_names())) {
        if (name.starts_with("pip3.") && TRY(executable(name)))
            versioned.push_back(std::move(name));
    }
    if (versioned.empty())
        return std::optional<std::string>();
    std::sort(versioned.begin(), versioned.end());
    return std::optional<std::string>(versioned.front());
}

// Makes "pip" and "pip3" in the held "bin", where nothing is yet, links to the pip program `own`
// beside them. A failure for "pip" is the system's text; one for "pip3" is ignored.
Status link_missing_pips(HeldVenv& venv, const std::string& own) {
    for (const char* name : {"pip", "pip3"}) {
        if (name == own)
            continue;
        auto linked = venv.link_in_bin(name, own);
        if (!linked && std::string_view(name) == "pip")
            return failure(linked.error());
    }
    return {};
}

// write_pip_shims on the held environment.
Status write_held_pip_shims(const Backend& backend, HeldVenv& held,
                            const std::filesystem::path& venv) {
    std::string uv = find_uv_executable(backend);
    if (!runnable_uv(uv)) {
        // A script that cannot start its uv is no pip; the environment's own pip stands in.
        auto own = own_pip(held);
        if (!own)
            return failure("Failed to create pip shim: " + own.error());
        if (*own) {
            if (auto linked = link_missing_pips(held, **own); !linked)
                return failure("Failed to create pip shim: " + linked.error());
            return {};
        }
        return failure("Failed to create pip shim: uv not found");
    }
    std::string text = pip_shim_text(venv, uv);
    if (auto written = held.write_bin_file("pip", text); !written)
        return failure("Failed to create pip shim: " + written.error());
    // Python's own pip3 (ensurepip installs it without "pip") is never replaced.
    auto pip3 = held.bin_entry("pip3");
    if (pip3 && !*pip3)
        (void)held.write_bin_file("pip3", text);
    return {};
}

// The environment found moved before Python's pip installer started: nothing was run or written.
std::string moved_before_python(const std::filesystem::path& venv, const std::string& why) {
    return "Project .venv moved or replaced before Python's pip installer started (" + why +
           "); nothing was run or written in " + lossy_path_text(venv);
}

// The environment found moved once Python's pip installer had ended: what it wrote went by the
// environment's path, wherever that led while it ran; no shim was written.
std::string moved_while_python_ran(const std::filesystem::path& venv, const std::string& why) {
    return "Project .venv moved or replaced while Python's pip installer ran (" + why +
           "): the installer wrote pip by the path " + lossy_path_text(venv_bin(venv)) +
           ", wherever that led then, and no pip shim was written";
}

bool exited_zero(const ChildRun& run) {
    return run.end == ChildRun::End::Finished &&
           run.output.status.kind == ChildStatus::Kind::Exited && run.output.status.value == 0;
}

} // namespace

OrderedJson VenvInfo::to_json() const {
    OrderedJson json;
    json["venv_path"] = lossy_path_text(venv_path);
    json["python_path"] = lossy_path_text(python_path);
    json["created"] = created;
    return json;
}

std::filesystem::path venv_folder(const std::filesystem::path& project_root) {
    return project_root / ".venv";
}

std::filesystem::path venv_python(const std::filesystem::path& venv) {
    return venv_bin(venv) / "python";
}

std::optional<VenvInfo> find_project_venv(ProjectHandle& project,
                                          const std::filesystem::path& project_root) {
    auto venv = venv_folder(project_root);
    auto python = venv_python(venv);
    // Looked at through the project's opening: ".venv" and "bin" never through a link, Python
    // itself (a link to the interpreter uv chose) followed from the held "bin".
    auto held = HeldVenv::open(project, venv);
    if (!held)
        return std::nullopt;
    auto bin = held->bin_folder();
    if (!bin || !is_file_following_links(bin->handle_path() / "python"))
        return std::nullopt;
    return VenvInfo{venv, python, false};
}

OrderedJson project_venv_status(ProjectHandle& project, const std::filesystem::path& project_root) {
    auto found = find_project_venv(project, project_root);
    return found ? found->to_json() : OrderedJson(nullptr);
}

std::string venv_path_env(const std::filesystem::path& venv) {
    return venv_bin(venv).string() + ":" + current_search_path();
}

std::string pip_shim_text(const std::filesystem::path& venv, const std::string& uv) {
    return "#!/bin/sh\nexport VIRTUAL_ENV=" + single_quoted(venv.string()) + "\nexec " +
           single_quoted(uv) + " pip \"$@\"\n";
}

Status write_pip_shims(const Backend& backend, ProjectHandle& project,
                       const std::filesystem::path& venv) {
    auto held = HeldVenv::open(project, venv);
    if (!held)
        return failure("Failed to create pip shim: " + held.error());
    return write_held_pip_shims(backend, *held, venv);
}

Status ensure_venv_python(const Backend& backend, ProjectHandle& project,
                          const std::filesystem::path& venv) {
    // Held from here on: a link at ".venv" or ".venv/bin" is refused, and neither another
    // folder's Python is started nor a shim written elsewhere.
    auto held = TRY(HeldVenv::open(project, venv));
    // The pip program and the pip script share one path here.
    if (TRY(held.bin_entry("pip")))
        return {};
    auto python = venv_python(venv);
    if (!TRY(held.bin_entry("python")))
        return failure("Project .venv is missing Python at " + lossy_path_text(python));

    // Started in the held "bin" by a name relative to it: the Python that runs is the held
    // environment's even if a link took the path of ".venv" or of its "bin" since they were
    // checked, and Python, finding itself in its working folder, takes that very environment for
    // its own.
    // It may write beneath the held project folder alone (and its own places outside it): a
    // link put at ".venv" or its "bin" while it runs leads none of its writes elsewhere.
    auto confined = confine_setup_child(backend, TRY(held_project_folder(project)),
                                        SetupChild::PythonInstaller);
    if (!confined)
        return failure("Failed to start Python's pip installer: " + confined.error());
    auto bin = TRY(held.bin_folder());
    ChildSpec spec{
        "./python",
        {"-m", "ensurepip", "--upgrade"},
        bin.handle_path(),
        {{"VIRTUAL_ENV", venv.string()}, {"PATH", venv_path_env(venv)}, {"PYTHONNOUSERSITE", "1"}},
        std::nullopt,
        ProgramFrom::WorkingFolder};
    spec.environment.insert(spec.environment.end(), confined->environment.begin(),
                            confined->environment.end());
    if (confined->confinement)
        spec.confine_writes = &*confined->confinement;
    // Under the project's operation lock: nothing Python reads first may keep it waiting.
    TRY(judge_python_inputs(bin, venv));
    reached_venv_step(VenvStep::PythonChecking);
    // Python writes pip by the environment's path: the project's folder, ".venv" and its "bin"
    // must still be at their paths, checked the last moment before it starts.
    if (auto in_place = held.check_in_place(); !in_place)
        return failure(moved_before_python(venv, in_place.error()));
    reached_venv_step(VenvStep::PythonStarting);
    auto shutdown = backend.subscribe_shutdown();
    ChildRun run = run_child(spec, std::chrono::steady_clock::now() + k_venv_time_limit, &shutdown);
    if (run.end == ChildRun::End::Cancelled)
        return failure(k_shutting_down);
    // Python found its environment by these paths while it ran: had they left the held folders
    // meanwhile, it wrote elsewhere. That is said, and no shim is written.
    if (auto in_place = held.check_in_place(); !in_place)
        return failure(moved_while_python_ran(venv, in_place.error()));
    if (!exited_zero(run) || !TRY(held.bin_entry("pip")))
        return write_held_pip_shims(backend, held, venv);
    return {};
}

namespace {

// setup_project_venv, with the project's set-up held.
Result<VenvInfo> setup_held_project_venv(const Backend& backend, ProjectHandle& project,
                                         const FileIdentity& project_identity,
                                         const std::filesystem::path& project_root) {
    auto venv = venv_folder(project_root);
    VenvInfo info{venv, venv_python(venv), false};
    // ".venv" is looked at in the project folder held, never through a link.
    TRY(project.enter(""));
    auto existing = TRY(project.info(".venv"));
    if (existing &&
        TRY(remove_cut_venv(backend, project, project_identity, project_root, *existing)))
        existing.reset();
    if (existing) {
        auto ensured = ensure_venv_python(backend, project, venv);
        forget_venv_making(backend, project_identity, project_root);
        TRY(ensured);
        return info;
    }

    auto uv = startable(find_uv_executable(backend));
    if (!uv)
        return failure("Failed to create venv: " + os_error_text(ENOENT));
    auto made = TRY(make_venv_folder(backend, project, project_identity, project_root));
    reached_venv_step(VenvStep::FolderMade);
    auto created = run_uv_venv(backend, project, *uv, made);
    if (!created) {
        forget_venv_making(backend, project_identity, project_root);
        return std::unexpected(std::move(created).error());
    }
    auto ensured = ensure_venv_python(backend, project, venv);
    forget_venv_making(backend, project_identity, project_root);
    TRY(ensured);
    info.created = true;
    return info;
}

} // namespace

Result<VenvInfo> setup_project_venv(const Backend& backend, ProjectHandle& project,
                                    const std::filesystem::path& project_root) {
    // Held from before ".venv" is looked at until the set-up has ended, keyed by the project
    // folder itself: two paths of one folder share it, a new folder at an old path does not.
    // The record of a ".venv" being made is kept by the same identity.
    auto folder = TRY(held_project_folder(project));
    auto identity = TRY(folder.identity());
    auto held = TRY(hold_venv_setup(backend, identity));
    return setup_held_project_venv(backend, project, identity, project_root);
}

} // namespace quillora
