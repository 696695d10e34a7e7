/*
 * Sends diagnostic lines through a shared writer once one is set, and directly to standard error
 * until then. A mutex guards the writer pointer, which each call copies under the lock and uses
 * after releasing it, so a slow write does not hold up other threads at the mutex.
 */
#include "platform/runtime/diagnostics.hpp"

#include "platform/runtime/descriptor_writes.hpp"
#include "platform/runtime/line_writer.hpp"

#include <mutex>
#include <string>
#include <unistd.h>

namespace quillora {

namespace {

struct Diagnostics {
    std::mutex mutex;
    std::shared_ptr<LineWriter> writer;
};

// Never destroyed: late threads may still write.
Diagnostics& diagnostics() {
    static auto* shared = new Diagnostics();
    return *shared;
}

} // namespace

void use_diagnostics_writer(std::shared_ptr<LineWriter> writer) {
    std::lock_guard lock(diagnostics().mutex);
    diagnostics().writer = std::move(writer);
}

void write_diagnostic(std::string_view line) {
    std::shared_ptr<LineWriter> writer;
    {
        std::lock_guard lock(diagnostics().mutex);
        // The copy shares ownership, so the writer outlives this call even if another replaces it
        // meanwhile.
        writer = diagnostics().writer;
    }
    if (writer)
        return writer->line(std::string(line));
    std::string text(line);
    text += '\n';
    (void)write_line(STDERR_FILENO, text);
}

void write_diagnostic(JsonPieces line) {
    std::shared_ptr<LineWriter> writer;
    {
        std::lock_guard lock(diagnostics().mutex);
        writer = diagnostics().writer;
    }
    if (writer)
        return writer->line(std::move(line));
    std::string text = join_json_pieces(line);
    text += '\n';
    (void)write_line(STDERR_FILENO, text);
}

// Bypasses the writer and its mutex. _exit skips exit handlers and static destructors, so nothing
// is torn down under threads still running.
void refuse_to_start(std::string_view message) {
    std::string text(message);
    text += '\n';
    (void)write_line(STDERR_FILENO, text);
    ::_exit(1);
}

} // namespace quillora
