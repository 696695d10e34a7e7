// Linked only into the test program whose tests make libgit2 1.5 read a file that our guarded
// opening refuses (a huge HEAD, commondir or gitdir): git_repository_open_ext and
// git_repository_discover then leave an 80-byte path buffer behind. libgit2 is built without frame
// pointers, so the default stacks end inside it and cannot name those calls (the stack through
// them shows only with fast_unwind_on_malloc=0, which makes these tests three times slower): the
// leak checker passes over allocations whose stack ends in libgit2, in this program only. Every
// other test program keeps full leak checking through libgit2.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgit2.so\n";
}
