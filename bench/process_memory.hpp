#pragma once
// The benchmark process's own memory, as Linux reports it.

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

// A "<key>: <n> kB" line of /proc/self/status (VmRSS, VmHWM...), in MiB; 0 when it is missing.
inline double status_mib(std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(key))
            return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
    return 0;
}

// Starts the process's peak resident size (VmHWM) afresh from its resident size now.
inline void restart_resident_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
