#pragma once

#include "tests/support/driver_session.hpp"

#include <cstddef>

namespace quillora::testing {

// Whether the programs of this build run under AddressSanitizer.
bool built_with_address_sanitizer();

// `options` with a limit of `mib` MiB on the driver's memory. In a plain build it is an
// address-space limit (RLIMIT_AS, set by prlimit before the driver starts), so that an allocation
// past it fails inside the driver. AddressSanitizer reserves terabytes of address space and never
// returns a failed allocation to the program, so under it the limit is its own bound on the
// driver's resident size instead (hard_rss_limit_mb, with a small quarantine of freed blocks),
// which ends the driver as soon as it passes the bound: a driver that stays within its stated
// costs answers either way.
DriverOptions memory_limited(std::size_t mib, DriverOptions options = {});

} // namespace quillora::testing
