// The program's own definitions of the opening calls (see guarded_opens.hpp). This file must not
// see the fortified or 64-bit renamings of the C library's declarations: it defines the symbols
// themselves.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#include "platform/fs/guarded_opens.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace quillora {

namespace {

thread_local int t_guard_depth = 0;
// Open LoosePieceReads of the thread: loose objects are read a piece at a time, any size.
thread_local int t_loose_piece_depth = 0;

// The calling thread's last refusal. Plain storage: the opening calls take no memory.
struct Refusal {
    bool noted = false;
    bool too_large = false;
    std::uint64_t bound = 0;
    const char* kind = "";
    char path[PATH_MAX * 2] = {};
};
thread_local Refusal t_refusal;

bool equals(const char* text, std::size_t size, const char* word) {
    return std::strlen(word) == size && std::memcmp(text, word, size) == 0;
}

// The components of a path, without copying it: up to the last k_kept ones.
struct Components {
    static constexpr int k_kept = 16;
    const char* start[k_kept] = {};
    std::size_t size[k_kept] = {};
    int count = 0; // of those kept, the last one is the file's name
    // The component `back` places before the last (0: the name itself); "" when there is none.
    bool is(int back, const char* word) const {
        int at = count - 1 - back;
        return at >= 0 && equals(start[at], size[at], word);
    }
};

// Whether the component `back` places before the last is `size` hexadecimal digits.
bool all_hex(const Components& parts, int back, std::size_t size) {
    int at = parts.count - 1 - back;
    if (at < 0 || parts.size[at] != size)
        return false;
    for (std::size_t i = 0; i < size; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(parts.start[at][i])))
            return false;
    return true;
}

Components components_of(const char* path) {
    Components parts;
    for (const char* at = path; *at;) {
        while (*at == '/')
            ++at;
        if (!*at)
            break;
        const char* end = at;
        while (*end && *end != '/')
            ++end;
        if (parts.count == Components::k_kept) {
            std::memmove(parts.start, parts.start + 1, sizeof parts.start - sizeof parts.start[0]);
            std::memmove(parts.size, parts.size + 1, sizeof parts.size - sizeof parts.size[0]);
            --parts.count;
        }
        parts.start[parts.count] = at;
        parts.size[parts.count] = static_cast<std::size_t>(end - at);
        ++parts.count;
        at = end;
    }
    return parts;
}

// Whether the folder `path` holds `name` (looked at, nothing opened).
bool holds(const char* path, std::size_t size, const char* name, bool folder) {
    char buffer[PATH_MAX * 2 + 64];
    std::size_t name_size = std::strlen(name);
    if (size + name_size + 2 > sizeof buffer)
        return false;
    std::memcpy(buffer, path, size);
    buffer[size] = '/';
    std::memcpy(buffer + size + 1, name, name_size + 1);
    struct stat info {};
    if (::fstatat(AT_FDCWD, buffer, &info, 0) != 0)
        return false;
    return folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
}

// Whether the folder whose path is the first `size` bytes of `path` is a git folder: it holds a
// commondir (a linked worktree's), or objects and refs.
bool is_git_folder(const char* path, std::size_t size) {
    return holds(path, size, "commondir", false) ||
           (holds(path, size, "objects", true) && holds(path, size, "refs", true));
}

// The length of `path` up to the end of its component `back` places before the last, so that
// it names that component's folder.
std::size_t folder_length(const char* path, const Components& parts, int back) {
    int at = parts.count - 1 - back;
    if (at < 0)
        return 0;
    return static_cast<std::size_t>(parts.start[at] - path) + parts.size[at];
}

bool in_git_folder(const char* path, const Components& parts, int back) {
    std::size_t length = folder_length(path, parts, back);
    return length > 0 && is_git_folder(path, length);
}

struct Kind {
    const char* name = nullptr; // none: no bound
    std::uint64_t bound = 0;
};

// The kind of the file at `path` (absolute), by its name and its place. Called only for a file
// larger than the smallest bound: the looks it takes cost nothing for the many small ones.
Kind kind_of(const char* path) {
    Components parts = components_of(path);
    if (parts.count == 0)
        return {};
    const char* name = parts.start[parts.count - 1];
    std::size_t size = parts.size[parts.count - 1];
    auto named = [&](const char* word) { return equals(name, size, word); };
    // Files whose name alone says what they are.
    if (named(".gitignore") || named(".gitattributes") || named(".gitmodules") ||
        named(".gitconfig") || named("gitconfig"))
        return {"a configuration or rules file", k_rules_file_bound};
    if (named(".git"))
        return {"a git link file", k_pointer_file_bound};
    // The user's git folder (~/.config/git).
    if (parts.is(1, "git") && (named("config") || named("ignore") || named("attributes")))
        return {"a configuration or rules file", k_rules_file_bound};
    // Files of a git folder, known by the folder they lie in.
    bool head = named("HEAD") || named("ORIG_HEAD") || named("MERGE_HEAD") ||
                named("CHERRY_PICK_HEAD") || named("REVERT_HEAD") || named("BISECT_HEAD");
    if ((head || named("commondir") || named("gitdir")) && in_git_folder(path, parts, 1))
        return {"a reference or git link file", k_pointer_file_bound};
    if ((named("config") || named("config.worktree")) && in_git_folder(path, parts, 1))
        return {"a configuration or rules file", k_rules_file_bound};
    if ((named("index") || named("packed-refs")) && in_git_folder(path, parts, 1))
        return {"an index or packed references", k_large_git_file_bound};
    if (size > 14 && std::memcmp(name, "quillora-step-", 14) == 0 && in_git_folder(path, parts, 1))
        return {"a step marker", k_large_git_file_bound};
    if (parts.is(1, "info") && (named("exclude") || named("attributes")) &&
        in_git_folder(path, parts, 2))
        return {"a configuration or rules file", k_rules_file_bound};
    if (named("alternates") && parts.is(1, "info") && parts.is(2, "objects") &&
        in_git_folder(path, parts, 3))
        return {"a reference or git link file", k_pointer_file_bound};
    // A loose object: "objects/<2 hex>/<38 or 62 hex>".
    if (parts.is(2, "objects") && all_hex(parts, 1, 2) &&
        (all_hex(parts, 0, 38) || all_hex(parts, 0, 62)))
        return {"a loose object", k_loose_object_bound};
    // A loose reference: below a "refs" folder of a git folder (the reflogs' "logs/refs" not).
    for (int back = 1; back < parts.count; ++back) {
        if (!parts.is(back, "refs"))
            continue;
        if (!parts.is(back + 1, "logs") && in_git_folder(path, parts, back + 1))
            return {"a reference or git link file", k_pointer_file_bound};
        break;
    }
    return {};
}

// The absolute path of what `path` names from `folder` (AT_FDCWD: the working folder), in
// `buffer`; false when it cannot be told.
bool absolute_path(int folder, const char* path, char* buffer, std::size_t capacity) {
    std::size_t size = std::strlen(path);
    if (path[0] == '/') {
        if (size + 1 > capacity)
            return false;
        std::memcpy(buffer, path, size + 1);
        return true;
    }
    char link[64];
    if (folder == AT_FDCWD)
        std::snprintf(link, sizeof link, "/proc/self/cwd");
    else
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
    ssize_t length = ::readlink(link, buffer, capacity - 1);
    if (length <= 0 || static_cast<std::size_t>(length) + size + 2 > capacity)
        return false;
    buffer[length] = '/';
    std::memcpy(buffer + length + 1, path, size + 1);
    return true;
}

void note_refusal(int folder, const char* path, bool too_large, const Kind& kind) {
    t_refusal.noted = true;
    t_refusal.too_large = too_large;
    t_refusal.bound = kind.bound;
    t_refusal.kind = kind.name ? kind.name : "";
    // Named as the caller named it when it gave a whole path, as libgit2 does.
    if (path[0] == '/' || !absolute_path(folder, path, t_refusal.path, sizeof t_refusal.path)) {
        std::size_t size = std::min(std::strlen(path), sizeof t_refusal.path - 1);
        std::memcpy(t_refusal.path, path, size);
        t_refusal.path[size] = '\0';
    }
}

// The load address of the library whose whole reads of files of no known kind are bounded as
// configuration (bound_unknown_reads_of_library); null: none.
std::atomic<const void*> g_bounded_library{nullptr};

// Whether `caller`, an address of code, lies in the library bound_unknown_reads_of_library named.
bool in_bounded_library(const void* caller) {
    const void* library = g_bounded_library.load(std::memory_order_acquire);
    if (!library || !caller)
        return false;
    Dl_info found{};
    return ::dladdr(caller, &found) != 0 && found.dli_fbase == library;
}

// The kind of a file that the bounded library opens for reading and names no known kind: a file
// its configuration includes, which may have any name. Its object files (loose objects, packs and
// their indexes, commit graphs) are read in their own ways and keep no bound here.
Kind library_read_kind(const char* path) {
    Components parts = components_of(path);
    if (parts.is(2, "objects") || parts.is(3, "objects"))
        return {};
    return {"a configuration or rules file", k_rules_file_bound};
}

long raw_openat(int folder, const char* path, int flags, mode_t mode) {
    return ::syscall(SYS_openat, folder, path, flags, mode);
}

// The real null device: reading it ends at once and writing it keeps nothing.
bool null_device(const struct stat& info) {
    return S_ISCHR(info.st_mode) && major(info.st_rdev) == 1 && minor(info.st_rdev) == 3;
}

// `caller`: the address the opening call returns to (null: not known), which tells an open by the
// bounded library.
int guarded_openat(int folder, const char* path, int flags, mode_t mode,
                   const void* caller = nullptr) {
    if (t_guard_depth == 0 || (flags & O_PATH) || path == nullptr)
        return static_cast<int>(raw_openat(folder, path, flags, mode));
    bool judged_here = !(flags & O_NONBLOCK);
    int fd = static_cast<int>(raw_openat(folder, path, flags | O_NONBLOCK, mode));
    if (fd < 0)
        return fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (S_ISREG(info.st_mode)) {
        bool reading = (flags & O_ACCMODE) != O_WRONLY && !(flags & O_TRUNC);
        if (reading && static_cast<std::uint64_t>(info.st_size) > k_pointer_file_bound) {
            char whole[PATH_MAX * 2];
            if (absolute_path(folder, path, whole, sizeof whole)) {
                Kind kind = kind_of(whole);
                if (!kind.name && in_bounded_library(caller))
                    kind = library_read_kind(whole);
                bool pieces = kind.bound == k_loose_object_bound && t_loose_piece_depth > 0;
                if (kind.name && !pieces && static_cast<std::uint64_t>(info.st_size) > kind.bound) {
                    ::close(fd);
                    note_refusal(folder, path, true, kind);
                    errno = EFBIG;
                    return -1;
                }
            }
        }
        if (judged_here)
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    if (!judged_here || S_ISDIR(info.st_mode) || null_device(info))
        return fd;
    ::close(fd);
    note_refusal(folder, path, false, {});
    errno = ENXIO;
    return -1;
}

mode_t mode_argument(int flags, va_list arguments) {
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        return static_cast<mode_t>(va_arg(arguments, int));
    return 0;
}

// The flags of an fopen mode ("r", "w+", "rbe", "wx", ...), as the C library reads it.
int fopen_flags(const char* mode) {
    int flags = 0;
    switch (mode[0]) {
    case 'r':
        flags = O_RDONLY;
        break;
    case 'w':
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = O_WRONLY | O_CREAT | O_APPEND;
        break;
    default:
        return -1;
    }
    for (const char* at = mode + 1; *at && *at != ','; ++at) {
        if (*at == '+')
            flags = (flags & ~O_ACCMODE) | O_RDWR;
        else if (*at == 'x')
            flags |= O_EXCL;
        else if (*at == 'e')
            flags |= O_CLOEXEC;
    }
    return flags;
}

using FopenCall = FILE* (*)(const char*, const char*);

// The C library's (or the sanitizer's) own fopen of that name, found once.
FILE* next_fopen(const char* name, const char* path, const char* mode) {
    static std::atomic<FopenCall> found_fopen{nullptr};
    static std::atomic<FopenCall> found_fopen64{nullptr};
    auto& found = std::strcmp(name, "fopen") == 0 ? found_fopen : found_fopen64;
    FopenCall next = found.load(std::memory_order_acquire);
    if (!next) {
        next = reinterpret_cast<FopenCall>(::dlsym(RTLD_NEXT, name));
        found.store(next, std::memory_order_release);
    }
    if (!next) {
        errno = ENOSYS;
        return nullptr;
    }
    return next(path, mode);
}

FILE* guarded_fopen(const char* name, const char* path, const char* mode) {
    if (t_guard_depth == 0 || mode == nullptr)
        return next_fopen(name, path, mode);
    int flags = fopen_flags(mode);
    if (flags < 0) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = guarded_openat(AT_FDCWD, path, flags, 0666);
    if (fd < 0)
        return nullptr;
    FILE* stream = ::fdopen(fd, mode);
    if (!stream) {
        int error = errno;
        ::close(fd);
        errno = error;
    }
    return stream;
}

std::string refusal_reason() {
    if (!t_refusal.too_large)
        return "not a regular file";
    return "larger than " + std::to_string(t_refusal.bound) + " bytes, the bound of " +
           t_refusal.kind;
}

} // namespace

LoosePieceReads::LoosePieceReads() {
    ++t_loose_piece_depth;
}
LoosePieceReads::~LoosePieceReads() {
    --t_loose_piece_depth;
}

GuardedOpens::GuardedOpens() {
    ++t_guard_depth;
}
GuardedOpens::~GuardedOpens() {
    --t_guard_depth;
}

void bound_unknown_reads_of_library(const void* address) {
    Dl_info library{};
    Dl_info own{};
    if (::dladdr(address, &library) == 0 ||
        ::dladdr(reinterpret_cast<const void*>(&opens_guarded), &own) == 0)
        return;
    // A library linked into the executable cannot be told from the program's own code.
    if (library.dli_fbase == own.dli_fbase)
        return;
    g_bounded_library.store(library.dli_fbase, std::memory_order_release);
}

bool opens_guarded() {
    return t_guard_depth > 0;
}

std::optional<std::string> open_refusal_named_in(std::string_view text) {
    if (!t_refusal.noted || text.find(t_refusal.path) == std::string_view::npos)
        return std::nullopt;
    t_refusal.noted = false;
    return std::string(t_refusal.path) + " is " + refusal_reason();
}

std::optional<std::string> take_open_refusal_reason() {
    if (!t_refusal.noted)
        return std::nullopt;
    t_refusal.noted = false;
    return refusal_reason();
}

} // namespace quillora

using quillora::guarded_openat;
using quillora::mode_argument;

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return guarded_openat(AT_FDCWD, path, flags, mode, __builtin_return_address(0));
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return guarded_openat(AT_FDCWD, path, flags, mode, __builtin_return_address(0));
}

int openat(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return guarded_openat(folder, path, flags, mode, __builtin_return_address(0));
}

int openat64(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return guarded_openat(folder, path, flags, mode, __builtin_return_address(0));
}

int __open_2(const char* path, int flags) {
    return guarded_openat(AT_FDCWD, path, flags, 0, __builtin_return_address(0));
}
int __open64_2(const char* path, int flags) {
    return guarded_openat(AT_FDCWD, path, flags, 0, __builtin_return_address(0));
}
int __openat_2(int folder, const char* path, int flags) {
    return guarded_openat(folder, path, flags, 0, __builtin_return_address(0));
}
int __openat64_2(int folder, const char* path, int flags) {
    return guarded_openat(folder, path, flags, 0, __builtin_return_address(0));
}

int creat(const char* path, mode_t mode) {
    return guarded_openat(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}
int creat64(const char* path, mode_t mode) {
    return guarded_openat(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

FILE* fopen(const char* path, const char* mode) {
    return quillora::guarded_fopen("fopen", path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
    return quillora::guarded_fopen("fopen64", path, mode);
}

} // extern "C"
