#include "platform/process/write_confinement.hpp"

#include "platform/fs/os_error.hpp"
#include "platform/process/spawn_linux.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>
#include <utility>

// Rights of later versions of the system's confinement than these headers know.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace quillora {

namespace {

// The version of the system's confinement; 0 where there is none (not built in, or disabled) or
// where it is the first: that one refuses every move or link of a file from one folder into
// another, even beneath an allowed folder, and the children confined (uv unpacking into its
// cache's temporary folders and moving the result into place) fail where they worked unconfined.
int landlock_version() {
    long version =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return version >= 2 ? static_cast<int>(version) : 0;
}

// Every right that changes the file system, as far as `version` knows them; the rights to read
// and to run programs are not among them and so stay free.
std::uint64_t write_rights(int version) {
    // Moving or linking a file into another folder among them: allowed beneath the folders.
    std::uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                           LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                           LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                           LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                           LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM |
                           LANDLOCK_ACCESS_FS_REFER;
    if (version >= 3)
        rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    return rights;
}

// Adds the rule that `rights` are allowed beneath `allowed`, opened now.
Status allow_beneath(int rules, const AllowedFolder& allowed, std::uint64_t rights) {
    const std::filesystem::path& folder = allowed.path;
    std::error_code ignored;
    if (allowed.when_missing == WhenMissing::Make && !std::filesystem::exists(folder, ignored))
        std::filesystem::create_directories(folder, ignored);
    int opened = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) {
        // Missing and not made, or no folder at all: the child may not make it either.
        if (errno == ENOENT || errno == ENOTDIR)
            return {};
        return failure(folder.string() + ": " + os_error_text(errno));
    }
    landlock_path_beneath_attr rule{};
    rule.allowed_access = rights;
    rule.parent_fd = opened;
    long added = ::syscall(SYS_landlock_add_rule, rules, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    int error_number = errno;
    ::close(opened);
    if (added != 0)
        return failure(folder.string() + ": " + os_error_text(error_number));
    return {};
}

} // namespace

int WriteConfinement::version() {
    return landlock_version();
}

bool WriteConfinement::available() {
    return landlock_version() > 0;
}

Result<std::optional<WriteConfinement>>
WriteConfinement::make(const std::vector<AllowedFolder>& beneath) {
    int version = landlock_version();
    if (version <= 0)
        return std::optional<WriteConfinement>();
    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = write_rights(version);
    long rules = ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0);
    if (rules < 0)
        return failure(os_error_text(errno));
    WriteConfinement confinement(static_cast<int>(rules));
    for (const auto& folder : beneath)
        TRY(allow_beneath(confinement.m_rules, folder, attributes.handled_access_fs));
    return std::optional<WriteConfinement>(std::move(confinement));
}

WriteConfinement::WriteConfinement(WriteConfinement&& other) noexcept
    : m_rules(std::exchange(other.m_rules, -1)) {}

WriteConfinement& WriteConfinement::operator=(WriteConfinement&& other) noexcept {
    if (this != &other) {
        if (m_rules >= 0)
            ::close(m_rules);
        m_rules = std::exchange(other.m_rules, -1);
    }
    return *this;
}

WriteConfinement::~WriteConfinement() {
    if (m_rules >= 0)
        ::close(m_rules);
}

namespace detail {

int confine_writes_in_child(int rules) {
    // Required before a process without the privilege to do so may confine itself; set here, in
    // the child alone.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return errno;
    if (::syscall(SYS_landlock_restrict_self, rules, 0) != 0)
        return errno;
    return 0;
}

} // namespace detail

} // namespace quillora
