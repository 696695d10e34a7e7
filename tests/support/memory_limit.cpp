/*
 * Builds driver options that bound the driver's memory, with the means fixed at compile time: a
 * command put in front of the driver, or a sanitizer setting in its environment.
 */
#include "tests/support/memory_limit.hpp"

#include <cstdlib>
#include <string>

namespace quillora::testing {

bool built_with_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

DriverOptions memory_limited(std::size_t mib, DriverOptions options) {
    if (!built_with_address_sanitizer()) {
        // Shifting by 20 turns MiB into bytes, so 512 gives --as=536870912. Putting prlimit first
        // makes any wrapper already in the options run under the limit too.
        std::vector<std::string> wrapper = {"/usr/bin/prlimit", "--as=" + std::to_string(mib << 20),
                                            "--"};
        wrapper.insert(wrapper.end(), options.wrapper.begin(), options.wrapper.end());
        options.wrapper = std::move(wrapper);
        return options;
    }
    std::string asan;
    if (const char* earlier = std::getenv("ASAN_OPTIONS"); earlier && *earlier)
        asan = std::string(earlier) + ":";
    asan += "hard_rss_limit_mb=" + std::to_string(mib) + ":quarantine_size_mb=16";
    options.environment.emplace_back("ASAN_OPTIONS", asan);
    return options;
}

} // namespace quillora::testing
