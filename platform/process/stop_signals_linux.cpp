#include "platform/process/stop_signals.hpp"

#include "platform/fs/os_error.hpp"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace quillora {

Status watch_stop_signals(std::function<void()> on_stop) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (int error = ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); error != 0)
        return failure(os_error_text(error));
    // Lives as long as the process: the signals stay blocked, so nothing would wake it to end.
    std::thread([stop_signals, on_stop = std::move(on_stop)] {
        int received = 0;
        while (::sigwait(&stop_signals, &received) != 0) {
        }
        on_stop();
        for (;;)
            (void)::sigwait(&stop_signals, &received);
    }).detach();
    return {};
}

} // namespace quillora
