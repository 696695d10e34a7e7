// A library preloaded into the driver by the crash-point sweep (tests/tools/crash_sweep_test.cpp):
// it counts the process's file-system mutations under one folder and can end the process just
// before or just after the Nth of them, as a kill at that moment would.
//
// Counted, for paths below QUILLORA_CRASH_ROOT only (so that the sanitizer's own output, /proc
// and the standard streams do not count): an open with O_WRONLY, O_RDWR, O_CREAT or O_TRUNC; a
// rename, link, symlink, unlink, mkdir or rmdir; truncate; and through a descriptor that was
// opened below the root: write, pwrite, writev, pwritev, fsync, fdatasync, ftruncate,
// copy_file_range and sendfile into it.
//
// Environment (read once at load, then removed so that the driver's children inherit none of it):
//   QUILLORA_CRASH_ROOT        the folder whose mutations count (absolute, no links in it)
//   QUILLORA_CRASH_MARK        counting starts once standard input brings a read that holds this
//                              text; without it, counting starts at once
//   QUILLORA_CRASH_AT          N: end the process with _exit(137) just before the Nth mutation
//   QUILLORA_CRASH_AFTER       "1": just after it instead
//   QUILLORA_CRASH_COUNT_FILE  kept holding the number of mutations counted so far
//   QUILLORA_CRASH_POINT_FILE  receives "N call path" of the point the process was ended at
//   QUILLORA_CRASH_SLEEP_PATH  a text: instead of ending anything, the first counted rename whose
//                              paths hold it waits QUILLORA_CRASH_SLEEP_SECONDS (default 60)
//                              before it is made, as a slow disk or a stalled mount would hold
//                              it; its "N call path (sleeping)" is written to the point file as
//                              the wait begins, so that a test can stop the process there
//
// Built without the sanitizers; the sanitizer's runtime comes first in LD_PRELOAD and calls on to
// these functions for the calls it intercepts itself. Thread-safe.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int k_tracked_descriptors = 1 << 16;

char g_root[PATH_MAX];
std::size_t g_root_length = 0;
char g_mark[256];
std::size_t g_mark_length = 0;
long g_crash_at = 0;
bool g_crash_after = false;
char g_point_file[PATH_MAX];
int g_count_descriptor = -1;
char g_sleep_path[PATH_MAX];
long g_sleep_seconds = 60;
std::atomic<bool> g_slept{false};

std::atomic<bool> g_counting{false};
std::atomic<long> g_count{0};
std::mutex g_count_mutex;
long g_count_written = 0;
// Whether each descriptor was opened below the root.
std::atomic<bool> g_below_root[k_tracked_descriptors];

// The next definition of `name` after this library: the sanitizer's interceptors call on to us,
// we call on to the C library.
void* next(std::atomic<void*>& slot, const char* name) {
    void* found = slot.load(std::memory_order_acquire);
    if (!found) {
        found = ::dlsym(RTLD_NEXT, name);
        slot.store(found, std::memory_order_release);
    }
    return found;
}
#define NEXT(name)                                                                                 \
    static std::atomic<void*> next_##name{nullptr};                                                \
    auto real = reinterpret_cast<decltype(&::name)>(next(next_##name, #name))

void copy_setting(const char* name, char* into, std::size_t size) {
    const char* value = std::getenv(name);
    if (value && std::strlen(value) < size)
        std::strcpy(into, value);
    ::unsetenv(name);
}

__attribute__((constructor)) void read_settings() {
    copy_setting("QUILLORA_CRASH_ROOT", g_root, sizeof g_root);
    g_root_length = std::strlen(g_root);
    while (g_root_length > 1 && g_root[g_root_length - 1] == '/')
        g_root[--g_root_length] = '\0';
    copy_setting("QUILLORA_CRASH_MARK", g_mark, sizeof g_mark);
    g_mark_length = std::strlen(g_mark);
    char number[32] = "";
    copy_setting("QUILLORA_CRASH_AT", number, sizeof number);
    g_crash_at = std::atol(number);
    char after[8] = "";
    copy_setting("QUILLORA_CRASH_AFTER", after, sizeof after);
    g_crash_after = after[0] == '1';
    copy_setting("QUILLORA_CRASH_POINT_FILE", g_point_file, sizeof g_point_file);
    copy_setting("QUILLORA_CRASH_SLEEP_PATH", g_sleep_path, sizeof g_sleep_path);
    char seconds[32] = "";
    copy_setting("QUILLORA_CRASH_SLEEP_SECONDS", seconds, sizeof seconds);
    if (seconds[0])
        g_sleep_seconds = std::atol(seconds);
    char count_file[PATH_MAX] = "";
    copy_setting("QUILLORA_CRASH_COUNT_FILE", count_file, sizeof count_file);
    if (count_file[0])
        g_count_descriptor = static_cast<int>(::syscall(
            SYS_openat, AT_FDCWD, count_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ::unsetenv("LD_PRELOAD");
    if (g_root_length == 0)
        return;
    g_counting = g_mark_length == 0;
}

// The absolute form of `path` as seen from `directory` (a descriptor or AT_FDCWD); false when it
// cannot be told.
bool absolute_path(int directory, const char* path, char* into, std::size_t size) {
    if (!path)
        return false;
    // A path through one of the process's own descriptors (/proc/self/fd/N/rest), as the program
    // gives libraries to reach a folder it holds open: the folder's place, then the rest.
    constexpr char k_own[] = "/proc/self/fd/";
    if (std::strncmp(path, k_own, sizeof k_own - 1) == 0) {
        const char* number = path + sizeof k_own - 1;
        const char* rest = std::strchr(number, '/');
        char link[64];
        std::snprintf(link, sizeof link, "%.*s",
                      static_cast<int>(rest ? rest - path : std::strlen(path)), path);
        char base[PATH_MAX];
        ssize_t length = ::readlink(link, base, sizeof base - 1);
        if (length < 0)
            return false;
        base[length] = '\0';
        return static_cast<std::size_t>(std::snprintf(into, size, "%s%s", base, rest ? rest : "")) <
               size;
    }
    if (path[0] == '/')
        return static_cast<std::size_t>(std::snprintf(into, size, "%s", path)) < size;
    char base[PATH_MAX];
    if (directory == AT_FDCWD) {
        if (!::getcwd(base, sizeof base))
            return false;
    } else {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", directory);
        ssize_t length = ::readlink(link, base, sizeof base - 1);
        if (length < 0)
            return false;
        base[length] = '\0';
    }
    return static_cast<std::size_t>(std::snprintf(into, size, "%s/%s", base, path)) < size;
}

bool below_root(const char* absolute) {
    return g_root_length != 0 && std::strncmp(absolute, g_root, g_root_length) == 0 &&
           (absolute[g_root_length] == '/' || absolute[g_root_length] == '\0');
}

bool path_below_root(int directory, const char* path) {
    char absolute[PATH_MAX * 2];
    return g_root_length != 0 && absolute_path(directory, path, absolute, sizeof absolute) &&
           below_root(absolute);
}

bool descriptor_below_root(int descriptor) {
    return descriptor >= 0 && descriptor < k_tracked_descriptors &&
           g_below_root[descriptor].load(std::memory_order_relaxed);
}

void remember_descriptor(int descriptor, bool below) {
    if (descriptor >= 0 && descriptor < k_tracked_descriptors)
        g_below_root[descriptor].store(below, std::memory_order_relaxed);
}

void write_all(int descriptor, const char* text, std::size_t length) {
    while (length > 0) {
        long written = ::syscall(SYS_write, descriptor, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

// Names point `number` in the point file, with `note` after it.
void write_point(long number, const char* call, const char* what, const char* note) {
    if (!g_point_file[0])
        return;
    int descriptor = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, g_point_file, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (descriptor < 0)
        return;
    char line[PATH_MAX * 5];
    int length = std::snprintf(line, sizeof line, "%ld %s %s%s\n", number, call, what, note);
    if (length > 0)
        write_all(descriptor, line, std::min<std::size_t>(length, sizeof line - 1));
    ::syscall(SYS_close, descriptor);
}

// Ends the process at point `number`, after naming it in the point file.
[[noreturn]] void end_at(long number, const char* call, const char* what) {
    write_point(number, call, what, g_crash_after ? " (after it)" : "");
    ::_exit(137);
}

// Holds the calling thread before the first rename whose paths hold the sleep text, once.
void sleep_at(long number, const char* call, const char* what) {
    if (!g_sleep_path[0] || std::strncmp(call, "rename", 6) != 0 ||
        !std::strstr(what, g_sleep_path) || g_slept.exchange(true))
        return;
    write_point(number, call, what, " (sleeping)");
    timespec rest{g_sleep_seconds, 0};
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

// One mutation: its number, or 0 when it does not count.
struct Point {
    long number = 0;
    const char* call = "";
    char what[PATH_MAX * 4 + 16] = "";
};

void begin(Point& point, const char* call) {
    point.call = call;
    if (!g_counting.load(std::memory_order_acquire))
        return;
    point.number = g_count.fetch_add(1) + 1;
    if (g_count_descriptor >= 0) {
        std::lock_guard lock(g_count_mutex);
        if (point.number > g_count_written) {
            g_count_written = point.number;
            char text[32];
            int length = std::snprintf(text, sizeof text, "%-20ld", point.number);
            ::syscall(SYS_pwrite64, g_count_descriptor, text, length, 0);
        }
    }
    if (!g_crash_after && point.number == g_crash_at)
        end_at(point.number, point.call, point.what);
    sleep_at(point.number, point.call, point.what);
}

void finish(const Point& point) {
    if (g_crash_after && point.number != 0 && point.number == g_crash_at)
        end_at(point.number, point.call, point.what);
}

// A mutation of the path `path` (seen from `directory`), and of `second` when there is one.
bool path_point(Point& point, const char* call, int directory, const char* path,
                int second_directory = AT_FDCWD, const char* second = nullptr) {
    if (g_root_length == 0)
        return false;
    char first[PATH_MAX * 2];
    char other[PATH_MAX * 2] = "";
    bool below = absolute_path(directory, path, first, sizeof first) && below_root(first);
    if (second && absolute_path(second_directory, second, other, sizeof other))
        below = below || below_root(other);
    if (!below)
        return false;
    std::snprintf(point.what, sizeof point.what, "%s%s%s", first, other[0] ? " -> " : "", other);
    begin(point, call);
    return true;
}

// A mutation through the descriptor `descriptor`.
bool descriptor_point(Point& point, const char* call, int descriptor) {
    if (!descriptor_below_root(descriptor))
        return false;
    if (g_counting.load(std::memory_order_acquire)) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
        ssize_t length = ::readlink(link, point.what, sizeof point.what - 1);
        point.what[length < 0 ? 0 : length] = '\0';
    }
    begin(point, call);
    return true;
}

bool opens_for_writing(int flags) {
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

bool takes_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// Every open goes through here: counted when it writes, its descriptor remembered.
template <class Open>
int counted_open(const char* call, int directory, const char* path, int flags, Open&& open) {
    Point point;
    bool below = path_below_root(directory, path);
    if (below && opens_for_writing(flags))
        path_point(point, call, directory, path);
    int descriptor = open();
    if (descriptor >= 0)
        remember_descriptor(descriptor, below);
    finish(point);
    return descriptor;
}

// Runs `real` on `arguments` as a counted mutation through the descriptor `descriptor`.
template <class Real, class... Arguments>
auto around_descriptor(const char* call, int descriptor, Real real, Arguments... arguments) {
    Point point;
    descriptor_point(point, call, descriptor);
    auto value = real(arguments...);
    int saved = errno;
    finish(point);
    errno = saved;
    return value;
}

// Runs `real` on `arguments` as a counted mutation of `path` (and `second`, when given).
template <class Real, class... Arguments>
int around_paths(const char* call, int directory, const char* path, int second_directory,
                 const char* second, Real real, Arguments... arguments) {
    Point point;
    path_point(point, call, directory, path, second_directory, second);
    int value = real(arguments...);
    int saved = errno;
    finish(point);
    errno = saved;
    return value;
}

int around_path(const char* call, int directory, const char* path, auto real, auto... arguments) {
    return around_paths(call, directory, path, AT_FDCWD, nullptr, real, arguments...);
}

} // namespace

extern "C" {
// The entry points of _FORTIFY_SOURCE builds (libgit2's, for one).
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int directory, const char* path, int flags);
int __openat64_2(int directory, const char* path, int flags);
}

#define MODE_ARGUMENT(flags)                                                                       \
    mode_t mode = 0;                                                                               \
    if (takes_mode(flags)) {                                                                       \
        va_list arguments;                                                                         \
        va_start(arguments, flags);                                                                \
        mode = static_cast<mode_t>(va_arg(arguments, int));                                        \
        va_end(arguments);                                                                         \
    }

extern "C" {

int open(const char* path, int flags, ...) {
    MODE_ARGUMENT(flags);
    NEXT(open);
    return counted_open("open", AT_FDCWD, path, flags, [&] { return real(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
    MODE_ARGUMENT(flags);
    NEXT(open64);
    return counted_open("open", AT_FDCWD, path, flags, [&] { return real(path, flags, mode); });
}

int __open_2(const char* path, int flags) {
    NEXT(__open_2);
    return counted_open("open", AT_FDCWD, path, flags, [&] { return real(path, flags); });
}

int __open64_2(const char* path, int flags) {
    NEXT(__open64_2);
    return counted_open("open", AT_FDCWD, path, flags, [&] { return real(path, flags); });
}

int openat(int directory, const char* path, int flags, ...) {
    MODE_ARGUMENT(flags);
    NEXT(openat);
    return counted_open("openat", directory, path, flags,
                        [&] { return real(directory, path, flags, mode); });
}

int openat64(int directory, const char* path, int flags, ...) {
    MODE_ARGUMENT(flags);
    NEXT(openat64);
    return counted_open("openat", directory, path, flags,
                        [&] { return real(directory, path, flags, mode); });
}

int __openat_2(int directory, const char* path, int flags) {
    NEXT(__openat_2);
    return counted_open("openat", directory, path, flags,
                        [&] { return real(directory, path, flags); });
}

int __openat64_2(int directory, const char* path, int flags) {
    NEXT(__openat64_2);
    return counted_open("openat", directory, path, flags,
                        [&] { return real(directory, path, flags); });
}

int creat(const char* path, mode_t mode) {
    NEXT(creat);
    return counted_open("creat", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC,
                        [&] { return real(path, mode); });
}

int creat64(const char* path, mode_t mode) {
    NEXT(creat64);
    return counted_open("creat", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC,
                        [&] { return real(path, mode); });
}

int close(int descriptor) {
    NEXT(close);
    remember_descriptor(descriptor, false);
    return real(descriptor);
}

ssize_t read(int descriptor, void* buffer, size_t size) {
    NEXT(read);
    ssize_t count = real(descriptor, buffer, size);
    if (descriptor == STDIN_FILENO && count > 0 && g_mark_length != 0 && g_root_length != 0 &&
        !g_counting.load(std::memory_order_relaxed) &&
        ::memmem(buffer, static_cast<std::size_t>(count), g_mark, g_mark_length))
        g_counting.store(true, std::memory_order_release);
    return count;
}

} // extern "C"

extern "C" {

ssize_t write(int fd, const void* buffer, size_t size) {
    NEXT(write);
    return around_descriptor("write", fd, real, fd, buffer, size);
}
ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
    NEXT(pwrite);
    return around_descriptor("pwrite", fd, real, fd, buffer, size, offset);
}
ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset) {
    NEXT(pwrite64);
    return around_descriptor("pwrite", fd, real, fd, buffer, size, offset);
}
ssize_t writev(int fd, const struct iovec* parts, int count) {
    NEXT(writev);
    return around_descriptor("writev", fd, real, fd, parts, count);
}
ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t offset) {
    NEXT(pwritev);
    return around_descriptor("pwritev", fd, real, fd, parts, count, offset);
}
ssize_t pwritev64(int fd, const struct iovec* parts, int count, off64_t offset) {
    NEXT(pwritev64);
    return around_descriptor("pwritev", fd, real, fd, parts, count, offset);
}
int fsync(int fd) {
    NEXT(fsync);
    return around_descriptor("fsync", fd, real, fd);
}
int fdatasync(int fd) {
    NEXT(fdatasync);
    return around_descriptor("fdatasync", fd, real, fd);
}
int ftruncate(int fd, off_t length) {
    NEXT(ftruncate);
    return around_descriptor("ftruncate", fd, real, fd, length);
}
int ftruncate64(int fd, off64_t length) {
    NEXT(ftruncate64);
    return around_descriptor("ftruncate", fd, real, fd, length);
}
ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset, size_t size,
                        unsigned int flags) {
    NEXT(copy_file_range);
    return around_descriptor("copy_file_range", out, real, in, in_offset, out, out_offset, size,
                             flags);
}
ssize_t sendfile(int out, int in, off_t* offset, size_t size) {
    NEXT(sendfile);
    return around_descriptor("sendfile", out, real, out, in, offset, size);
}
ssize_t sendfile64(int out, int in, off64_t* offset, size_t size) {
    NEXT(sendfile64);
    return around_descriptor("sendfile", out, real, out, in, offset, size);
}

int rename(const char* from, const char* to) {
    NEXT(rename);
    return around_paths("rename", AT_FDCWD, from, AT_FDCWD, to, real, from, to);
}
int renameat(int from_directory, const char* from, int to_directory, const char* to) {
    NEXT(renameat);
    return around_paths("renameat", from_directory, from, to_directory, to, real, from_directory,
                        from, to_directory, to);
}
int renameat2(int from_directory, const char* from, int to_directory, const char* to,
              unsigned int flags) {
    NEXT(renameat2);
    return around_paths("renameat2", from_directory, from, to_directory, to, real, from_directory,
                        from, to_directory, to, flags);
}
int link(const char* from, const char* to) {
    NEXT(link);
    return around_paths("link", AT_FDCWD, from, AT_FDCWD, to, real, from, to);
}
int linkat(int from_directory, const char* from, int to_directory, const char* to, int flags) {
    NEXT(linkat);
    return around_paths("linkat", from_directory, from, to_directory, to, real, from_directory,
                        from, to_directory, to, flags);
}
int symlink(const char* target, const char* path) {
    NEXT(symlink);
    return around_path("symlink", AT_FDCWD, path, real, target, path);
}
int symlinkat(const char* target, int directory, const char* path) {
    NEXT(symlinkat);
    return around_path("symlinkat", directory, path, real, target, directory, path);
}
int unlink(const char* path) {
    NEXT(unlink);
    return around_path("unlink", AT_FDCWD, path, real, path);
}
int unlinkat(int directory, const char* path, int flags) {
    NEXT(unlinkat);
    return around_path("unlinkat", directory, path, real, directory, path, flags);
}
int mkdir(const char* path, mode_t mode) {
    NEXT(mkdir);
    return around_path("mkdir", AT_FDCWD, path, real, path, mode);
}
int mkdirat(int directory, const char* path, mode_t mode) {
    NEXT(mkdirat);
    return around_path("mkdirat", directory, path, real, directory, path, mode);
}
int rmdir(const char* path) {
    NEXT(rmdir);
    return around_path("rmdir", AT_FDCWD, path, real, path);
}
int truncate(const char* path, off_t length) {
    NEXT(truncate);
    return around_path("truncate", AT_FDCWD, path, real, path, length);
}

} // extern "C"
