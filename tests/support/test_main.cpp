// The main of every test program: the process is set up as the programs set theirs up
// (tools/driver/main.cpp, shell/desktop/main.cpp) before any test runs, so that no test depends
// on another having done it first, in whatever order the tests run (--gtest_shuffle).
//
// - The allocator keeps few heaps (limit_allocator_arenas), first thing, before any thread.
// - SIGPIPE is ignored (ignore_broken_pipe_signal): a write to a child or a peer that has gone
//   fails with an error instead of ending the test program, as in the product. Children the
//   product starts get the default action back; children a test starts by hand inherit the
//   ignored signal, as the driver's own children through popen would.
//
// What the programs set up around their own threads (the stop-signal watcher, the watchdog, the
// diagnostics writer) is left out: tests start no stop handling of their own, and a test that
// needs a program's stop handling runs the program.
#include "platform/process/piped_child.hpp"
#include "platform/runtime/allocator_arenas.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    quillora::limit_allocator_arenas();
    quillora::ignore_broken_pipe_signal();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
