#pragma once

#include "platform/runtime/memory_account.hpp"

#include <cstddef>

namespace quillora::testing {

// States the process's whole for one test, and takes it back however the test ends.
class StatedWhole {
  public:
    explicit StatedWhole(std::size_t bytes) { MemoryAccount::process().set_whole(bytes); }
    ~StatedWhole() { MemoryAccount::process().set_whole(0); }
    StatedWhole(const StatedWhole&) = delete;
    StatedWhole& operator=(const StatedWhole&) = delete;
};

} // namespace quillora::testing
