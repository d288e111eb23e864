// The host's seccomp filter, applied in a forked child: each refused call fails with its own
// error, and what Wine needs (Unix sockets, a signal to one process, a plain fork) still works.

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "HostSeccomp.h"

namespace {

// The errno of call in a child confined by the filter; 0 when the call succeeded.
int ErrnoUnderFilter(const std::function<long()>& call)
{
    int pipe[2];
    if (::pipe(pipe) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe[0]);
        int result = -1;
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && HostSeccomp::Apply()) {
            errno = 0;
            result = call() < 0 ? errno : 0;
        }
        [[maybe_unused]] const ssize_t n = ::write(pipe[1], &result, sizeof result);
        ::_exit(0);
    }
    ::close(pipe[1]);
    int result = -2;
    if (::read(pipe[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) result = -2;
    ::close(pipe[0]);
    ::waitpid(pid, nullptr, 0);
    return result;
}

TEST(HostSeccompTest, RefusesNetworksGroupSignalsAndNewNamespacesOnly)
{
    struct Case {
        std::string what;
        std::function<long()> call;
        int error;  // 0: allowed
    };
    const std::vector<Case> cases = {
        {"TCP socket", [] { return ::socket(AF_INET, SOCK_STREAM, 0); }, EAFNOSUPPORT},
        {"UDP socket", [] { return ::socket(AF_INET6, SOCK_DGRAM, 0); }, EAFNOSUPPORT},
        {"netlink socket", [] { return ::socket(AF_NETLINK, SOCK_RAW, 0); }, EAFNOSUPPORT},
        {"Unix socket", [] { return ::socket(AF_UNIX, SOCK_STREAM, 0); }, 0},
        {"Unix socket pair", [] {
             int pair[2];
             return static_cast<long>(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair));
         }, 0},
        {"a signal to every process", [] { return static_cast<long>(::kill(-1, 0)); }, EPERM},
        {"a signal to the process group", [] { return static_cast<long>(::kill(0, 0)); }, EPERM},
        {"a signal to one process", [] { return static_cast<long>(::kill(::getpid(), 0)); }, 0},
        {"a new user namespace", [] { return static_cast<long>(::unshare(CLONE_NEWUSER)); }, EPERM},
        {"a new network namespace by clone", [] {
             return ::syscall(SYS_clone, CLONE_NEWNET | SIGCHLD, nullptr, nullptr, nullptr, 0);
         }, EPERM},
        {"clone3", [] { return ::syscall(SYS_clone3, nullptr, 0); }, ENOSYS},
        {"a mount", [] { return ::syscall(SYS_mount, "none", "/", "tmpfs", 0, nullptr); }, EPERM},
        {"a fork", [] {
             const pid_t child = ::fork();
             if (child == 0) ::_exit(0);
             if (child > 0) ::waitpid(child, nullptr, 0);
             return static_cast<long>(child);
         }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ErrnoUnderFilter(c.call), c.error);
    }
}

}  // namespace
