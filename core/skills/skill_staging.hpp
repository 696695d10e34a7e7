#pragma once

#include "core/backend/shutdown_check.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// A staging folder in which new copies of skills are made complete before they replace the
// installed ones, so that an installed skill is always either its old copy or a whole new one.
//
// It lies beside the skills root as that root resolves (same file system, also when the root is
// a link), named "." + the root's name ("skills" when it has none usable) + "-installing-" + a
// UUID. Inside, `staged/<name>` holds the new copy of a skill and, once that copy is in place,
// the old one it replaced; `aside/<name>` holds an installed copy only while its replacement is
// being moved in. The folder stays locked while it is in use, so another instance's start-up
// sweep (settle_abandoned_skill_staging) leaves it alone; where the file system has no locks it
// is used unlocked, and that sweep, unable to lock it either, leaves it too.
class SkillStaging {
  public:
    // Creates the staging folder for `skills_root` (which exists). `stop` is what its removal
    // hears. Fails with "Failed to create staging dir: <system error>".
    [[nodiscard]] static Result<SkillStaging> create(const std::filesystem::path& skills_root,
                                                     ShutdownCheck stop);

    SkillStaging(SkillStaging&& other) noexcept;
    SkillStaging& operator=(SkillStaging&&) = delete;
    SkillStaging(const SkillStaging&) = delete;
    SkillStaging& operator=(const SkillStaging&) = delete;
    // Removes the staging folder with all it holds. Once `stop` is raised the removal goes on for
    // half a second at most; what is left is the next start's to remove.
    ~SkillStaging();

    // Where the new copy of the skill `name` is made.
    [[nodiscard]] std::filesystem::path staged(const std::string& name) const;

    // Moves the new copy of `name` into the skills root in place of the installed skill of that
    // name, if any (a link counts, and is moved as a link). Where the file system can, the two
    // are swapped in one step, so that the name always holds a whole skill (for another instance
    // listing the skills too); elsewhere the installed one is moved aside first and put back when
    // the new copy cannot be moved in. Renames only, never interrupted. Fails with "Failed to
    // replace <F> with staged skill '<name>': " followed by "Failed to prepare replacement for
    // <F>: <system error>" or "Failed to install <F>: <system error>" (and " Restore also
    // failed: <system error>" when the old copy could not be put back).
    [[nodiscard]] Status replace(const std::string& name);

  private:
    SkillStaging(std::filesystem::path root, std::filesystem::path folder,
                 std::optional<FileLock> lock, ShutdownCheck stop);

    std::filesystem::path m_root;
    std::filesystem::path m_folder; // empty once moved from
    std::optional<FileLock> m_lock; // released after the removal
    ShutdownCheck m_stop;
};

// Settles the staging folders beside `skills_root` that no running import or installation holds,
// left by a process that ended before it removed them: an installed copy found aside is moved
// back when nothing stands at its name in the skills root, and everything else in them is
// removed. Nothing in the skills root is changed or removed, and nothing from elsewhere is moved
// into it: the staging folder and its `aside` are read through open folders, never through a
// link planted at their names. Run once at start-up in the
// background; every failure is ignored (the folder is tried again at the next start), and
// `shutdown` is asked before each entry removed: once raised, the rest is left.
void settle_abandoned_skill_staging(const std::filesystem::path& skills_root,
                                    const ShutdownCheck& shutdown = {});

// Called at named steps of a skills replacement, so that tests can stop or pause the process
// there: "skill-search" (an import is about to search the chosen folder for skills), "skill-copy"
// (a skill's new copy is about to be made), "skills-staged" (every new copy is complete, no
// installed skill touched yet), "skill-set-aside" (an installed skill is aside, its new copy not
// yet in), "skill-replaced" (one skill replaced) and "staging-removal" (the staging folder is about
// to be removed). Set it before any replacement runs; empty by default.
using SkillStepHook = std::function<void(std::string_view step)>;
void set_skill_step_hook(SkillStepHook hook);
void skill_step(std::string_view step);

} // namespace quillora
