// Linked into a program (the object library quillora_early_stop_signals) that watches the stop
// signals: blocks them at the program's first moment. The executable's pre-initialisation runs
// before the initialisers of every shared library it loads and before its own static
// initialisers, so no thread exists yet, not even one that a library starts as it loads (the web
// engine's): every thread inherits the block, and a SIGINT or SIGTERM that comes before `main`
// has set up its watcher waits for it instead of ending the process.

#include "platform/process/stop_signals.hpp"

namespace {

void block_at_load() {
    (void)quillora::block_stop_signals();
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const k_block_at_load)() = &block_at_load;

} // namespace
