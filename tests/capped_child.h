// Runs a test body in a forked child under a cap on the processes and threads
// of its user (RLIMIT_NPROC, what `ulimit -u` sets).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// The child's exit status is what body returns: 3 when the cap could not be
// set, 7 when body threw; 128 + the signal when the child was killed (a hang
// ends it after 60 s). As root the cap holds only once the child is another
// user, so it becomes nobody.
template <typename Body>
int run_capped_child(rlim_t limit, const Body& body) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        alarm(60);
        rlimit r{limit, limit};
        if (setrlimit(RLIMIT_NPROC, &r) != 0 || (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)))
            _exit(3);
        try {
            _exit(body());
        } catch (...) {
            _exit(7);
        }
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
