#pragma once

#include "platform/result.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace quillora {

// What becomes of an allowed folder that is missing when the confinement is made.
enum class WhenMissing {
    Make, // made first, with its parents, where it can be (storage the child would make itself)
    Skip, // left out: a folder whose making has effects of its own is never made for the child
};

// A folder beneath which a child may write.
struct AllowedFolder {
    std::filesystem::path path;
    WhenMissing when_missing = WhenMissing::Skip;
};

// The folders beneath which a child may change the file system: making, removing, renaming,
// linking, writing and truncating anything elsewhere is refused to the child by the system, while
// reading and running programs stay free everywhere. Each folder is taken by its opening when the
// confinement is made, so a folder moved away later is still the one allowed, and whatever takes
// its path (a link to another folder, say) is not. Given to a child through
// ChildSpec::confine_writes; the child asks the system to keep no privilege it could gain by
// running a program (set-user-ID and the like), as the confinement requires, and this process is
// left unconfined. Move-only; any thread.
class WriteConfinement {
  public:
    // The version of the system's confinement: 0 where it cannot confine (see available()).
    [[nodiscard]] static int version();
    // Whether this system can confine a child's writes (Linux's Landlock, enabled in the kernel,
    // from its second version on: the first refuses any move of a file between folders).
    [[nodiscard]] static bool available();

    // The confinement to the folders `beneath` (links in their paths followed: a Folder's
    // handle_path() names that very open folder), taken in their order. A missing folder is made
    // first, with its parents, where its `when_missing` says so and it can be; otherwise it is
    // left out (the child could not make it either), as is one where something other than a
    // folder stands. None where the system cannot confine; the system's text ("<path>: <text>")
    // when a folder there cannot be opened or the confinement cannot be built. Truncating a file
    // by its path alone, without opening it, is among the writes refused from version 3 on only.
    [[nodiscard]] static Result<std::optional<WriteConfinement>>
    make(const std::vector<AllowedFolder>& beneath);

    WriteConfinement(WriteConfinement&& other) noexcept;
    WriteConfinement& operator=(WriteConfinement&& other) noexcept;
    WriteConfinement(const WriteConfinement&) = delete;
    WriteConfinement& operator=(const WriteConfinement&) = delete;
    ~WriteConfinement();

    // The system's handle of the rules, for the spawning code.
    int native_handle() const { return m_rules; }

  private:
    explicit WriteConfinement(int rules) : m_rules(rules) {}
    int m_rules = -1;
};

} // namespace quillora
