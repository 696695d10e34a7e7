#pragma once

namespace quillora {

// The processor architecture this program was built for, as reported to the page ("x86_64").
constexpr const char* build_architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

} // namespace quillora
