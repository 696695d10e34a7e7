// A stand-in benchmark program for the scratch tests: starts its scratch space, leaves files there
// (some from a child process, which finds TMPDIR pointing into it) and in the extra folder it is
// given, prints the scratch folder, waits for a byte on its standard input, and then ends as its
// first argument says: "exit", "abort", "throw", or "wait" (until a signal ends it). A scratch
// space refused is told on standard error, and the probe ends with status 5.
#include "bench/scratch.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    std::string how = argv[1];
    std::filesystem::path extra = argv[2];
    std::filesystem::path folder;
    try {
        folder = quillora::bench::start_scratch("probe");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "probe: %s\n", error.what());
        return 5;
    }
    std::ofstream(std::filesystem::temp_directory_path() / "made-here.txt") << "scratch";
    if (std::system("mkdir -p \"$TMPDIR/child/inner\" && echo x > \"$TMPDIR/child/inner/f\" && "
                    "chmod 500 \"$TMPDIR/child\"") != 0)
        return 3;
    std::filesystem::create_directories(extra / "inside");
    quillora::bench::remove_when_done(extra);
    std::printf("%s\n", folder.c_str());
    std::fflush(stdout);
    // Ends only once the test has seen the files.
    char go;
    if (::read(0, &go, 1) != 1)
        return 4;
    if (how == "abort")
        std::abort();
    if (how == "throw")
        throw std::runtime_error("a benchmark failed");
    if (how == "wait")
        for (;;)
            ::pause();
    return 0;
}
