#pragma once

#include "core/proposals/proposal_application.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/support/forked_child.hpp"

#include <sys/wait.h>
#include <unistd.h>

namespace quillora::testing {

// Applies `proposal` in a forked child that ends abruptly (exit code 42, as a kill would leave
// it) once the application reaches `stop_at`; gives the child's exit code, -1 when it did not
// exit.
inline int apply_killed_at(const ProposalProject& project, const Proposal& proposal,
                           ApplyStep stop_at) {
    pid_t pid = fork_when_threads_sleep();
    if (pid == 0) {
        set_apply_step_hook([stop_at](ApplyStep step) {
            if (step == stop_at)
                ::_exit(42);
        });
        ::_exit(run_operation(project, proposal, "proposal_apply") ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace quillora::testing
