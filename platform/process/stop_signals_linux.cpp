/*
 * Turns SIGINT and SIGTERM into callbacks run on an ordinary thread, which collects the blocked
 * signals with sigwait. New threads inherit their creator's signal mask, so the blocking has to
 * come before other threads start. A thread that leaves these signals unblocked could take them
 * instead, with their default action of ending the process.
 */
#include "platform/process/stop_signals.hpp"

#include "platform/fs/os_error.hpp"
#include "platform/runtime/thread_start.hpp"

#include <csignal>
#include <pthread.h>

namespace quillora {

namespace {

sigset_t stop_signal_set() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    return stop_signals;
}

} // namespace

Status block_stop_signals() {
    sigset_t stop_signals = stop_signal_set();
    if (int error = ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); error != 0)
        return failure(os_error_text(error));
    return {};
}

Status watch_stop_signals(std::function<void()> on_stop, std::function<void()> on_repeat) {
    sigset_t stop_signals = stop_signal_set();
    sigset_t previous;
    if (int error = ::pthread_sigmask(SIG_BLOCK, &stop_signals, &previous); error != 0)
        return failure(os_error_text(error));
    // Lives as long as the process: the signals stay blocked, so nothing would wake it to end.
    auto started = start_thread(
        [stop_signals, on_stop = std::move(on_stop), on_repeat = std::move(on_repeat)] {
            int received = 0;
            // sigwait returns an error number on failure; waiting again then means on_stop runs
            // only after a signal has really arrived.
            while (::sigwait(&stop_signals, &received) != 0) {
            }
            on_stop();
            for (;;) {
                if (::sigwait(&stop_signals, &received) == 0 && on_repeat)
                    on_repeat();
            }
        });
    if (!started) {
        (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return failure(started.error());
    }
    started->detach();
    return {};
}

} // namespace quillora
