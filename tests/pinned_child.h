// Runs a test body in a forked child, which may run on fewer CPUs (the
// affinity mask that taskset or a batch scheduler's CPU set gives).
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// CPUs in this thread's affinity mask.
inline int allowed_cpus() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

// Forks a child that runs body(fd) and exits with what body returns; returns
// what body wrote to fd, with the child's wait status in status. Where no
// child could run: a text that names the failure, status 0.
template <typename Body>
std::string child_output(const Body& body, int& status) {
    status = 0;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        close(pipe_fds[0]);
        _exit(body(pipe_fds[1]));
    }
    close(pipe_fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    if (waitpid(child, &status, 0) != child) return "waitpid failed";
    return out;
}

// Forks a child restricted to the first cpus CPUs of this thread's mask and
// runs body(fd) there; returns what body wrote to fd when it returned 0, else
// a text that names the failure. A hang ends the child after 60 s.
template <typename Body>
std::string pinned_child_output(int cpus, const Body& body) {
    int status = 0;
    const std::string out = child_output(
        [&](int fd) -> int {
            alarm(60);
            cpu_set_t all, some;
            CPU_ZERO(&some);
            if (sched_getaffinity(0, sizeof all, &all) != 0) return 3;
            for (int c = 0, kept = 0; c < CPU_SETSIZE && kept < cpus; ++c)
                if (CPU_ISSET(c, &all)) CPU_SET(c, &some), ++kept;
            if (sched_setaffinity(0, sizeof some, &some) != 0) return 3;
            return body(fd);
        },
        status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed, status " + std::to_string(status) + ": " + out;
    return out;
}
