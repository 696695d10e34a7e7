#include "tests/support/unprivileged_thread.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace quillora::testing {

bool run_without_capabilities(const std::function<void()>& work) {
    bool dropped = false;
    std::thread thread([&] {
        // The raw system calls change the calling thread only (the C library's wrappers, where
        // there are any, would change every thread of the process).
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (::syscall(SYS_capget, &header, data) != 0)
            return;
        for (auto& part : data)
            part.effective = 0;
        if (::syscall(SYS_capset, &header, data) != 0)
            return;
        dropped = true;
        work();
    });
    thread.join();
    return dropped;
}

} // namespace quillora::testing
