#include "platform/runtime/allocator_arenas.hpp"
#include "tests/support/memory_limit.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <malloc.h>
#include <string>
#include <thread>
#include <vector>

namespace quillora {
namespace {

// The process's address space in use, in bytes (VmSize).
std::size_t address_space() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmSize:"))
            return std::stoull(line.substr(7)) << 10;
    return 0;
}

// In a child of its own, under an address-space limit 1 GiB above what it uses: sixteen threads
// that each allocate a little are alive at once, then one allocation of 512 MiB. Exit status 0
// when everything was given, 1 when a thread could not start, 2 when the large block was refused.
int run_limited_child() {
    limit_allocator_arenas();
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = address_space() + (std::size_t{1} << 30);
    if (::setrlimit(RLIMIT_AS, &limit) != 0)
        return 3;
    constexpr int k_threads = 16;
    std::barrier all(k_threads + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i) {
        try {
            threads.emplace_back([&] {
                std::vector<void*> blocks;
                for (int k = 0; k < 16; ++k)
                    blocks.push_back(std::malloc(64 << 10));
                all.arrive_and_wait();
                all.arrive_and_wait();
                for (void* block : blocks)
                    std::free(block);
            });
        } catch (...) {
            ::_exit(1);
        }
    }
    all.arrive_and_wait();
    void* large = std::malloc(std::size_t{512} << 20);
    all.arrive_and_wait();
    for (auto& thread : threads)
        thread.join();
    std::free(large);
    return large ? 0 : 2;
}

// Threads that come and go reserve no address space beyond a few heaps: with sixteen threads
// alive, a large allocation still fits under a limit of 1 GiB above the process's use (each
// thread's own heap would reserve 64 MiB, 1 GiB for sixteen).
TEST(AllocatorArenas, ThreadsLeaveRoomForALargeAllocationUnderAnAddressSpaceLimit) {
    if (testing::built_with_address_sanitizer())
        GTEST_SKIP() << "AddressSanitizer's allocator reserves its own address space";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(run_limited_child());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// In a child of its own: after a freed 16 MiB block, which by default raises the size from which
// blocks are mapped to 16 MiB, blocks from k_mapped_block_bytes up are still mapped on their own
// (the allocator's mapped bytes grow by them, and shrink by them once they are freed). Exit status
// 0 when each was, else the size of the first that was not, in MiB.
int run_mapped_blocks_child() {
    map_large_blocks();
    // Through volatile places, so that the compiler keeps each allocation and its release.
    void* volatile large = std::malloc(std::size_t{16} << 20);
    std::free(large);
    for (std::size_t mib : {1, 2, 8}) {
        std::size_t before = ::mallinfo2().hblkhd;
        void* volatile block = std::malloc(mib << 20);
        bool mapped = block && ::mallinfo2().hblkhd >= before + (mib << 20);
        std::free(block);
        if (!mapped || ::mallinfo2().hblkhd != before)
            return static_cast<int>(mib);
    }
    return 0;
}

TEST(AllocatorArenas, LargeBlocksStayMappedOnTheirOwnAfterALargerOneWasFreed) {
    if (testing::built_with_address_sanitizer())
        GTEST_SKIP() << "AddressSanitizer's allocator maps its own blocks";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(run_mapped_blocks_child());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a block of this many MiB came from a heap";
}

} // namespace
} // namespace quillora
