#include "ChildProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "HostSandbox.h"

namespace {

int MillisecondsUntil(ChildProcess::Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ChildProcess::Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
}

std::vector<char*> Pointers(const std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (const std::string& t : texts) pointers.push_back(const_cast<char*>(t.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

void CloseAll(std::initializer_list<int> fds)
{
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

// What the child reports through its error pipe when it cannot go on: the step and errno.
struct ChildFailure {
    int step;
    int error;
};
constexpr const char* kSteps[] = {"its input and output: ", "its working folder: ",
                                  "its confinement (Landlock): ", "",
                                  "its user and groups in its namespaces: "};
constexpr int kLastStep = 4;

[[noreturn]] void FailChild(int report, int step)
{
    const ChildFailure failure{step, errno};
    ::syscall(SYS_write, report, &failure, sizeof failure);
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

struct ChildIo {
    int in, out, err;  // -1: /dev/null
};

// The kernel's struct sigaction, for rt_sigaction.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};

// In the child between fork (or clone) and exec. Only system calls, made directly: a child
// cloned from this many-threaded program (a clone with namespaces is no fork that the C
// library or a sanitizer prepares for) may find a lock of theirs held for good. Never returns.
[[noreturn]] void RunChild(const char* path, char* const* argv, char* const* envp, ChildIo io,
                           const ChildProcess::Setting& setting, int go, int report)
{
    auto fail = [report](int step) { FailChild(report, step); };
    if (go >= 0) {
        // The parent writes our user and group maps first.
        char byte = 0;
        long n;
        do {
            n = ::syscall(SYS_read, go, &byte, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) fail(4);
        if (::syscall(SYS_setresgid, 0, 0, 0) != 0 || ::syscall(SYS_setresuid, 0, 0, 0) != 0) fail(4);
    }
    const long null = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR);
    if (null < 0) fail(0);
    if (::syscall(SYS_dup2, io.in >= 0 ? io.in : null, 0) < 0 || ::syscall(SYS_dup2, io.out >= 0 ? io.out : null, 1) < 0)
        fail(0);
    if (io.err != 2 && ::syscall(SYS_dup2, io.err >= 0 ? io.err : null, 2) < 0) fail(0);
    // The service's sockets and files stay with the service (closed at exec; the report pipe
    // stays open until then).
    if (::syscall(SYS_close_range, 3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) fail(0);
    // Stop signals are blocked in the service's threads; the child must take them normally,
    // and must not ignore SIGPIPE either.
    const KernelSigaction defaults{SIG_DFL, 0, nullptr, 0};
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::syscall(SYS_rt_sigaction, s, &defaults, nullptr, sizeof(uint64_t));
    const uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    if (!setting.folder.empty() && ::syscall(SYS_chdir, setting.folder.c_str()) != 0) fail(1);
    if (!HostSandbox::Apply(setting.ruleset)) fail(2);
    ::syscall(SYS_execve, path, argv, envp);
    FailChild(report, 3);
}

// Writes text into /proc/<pid>/<file>.
bool WriteProc(pid_t pid, const char* file, const std::string& text)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return ok;
}

}  // namespace

ChildProcess::~ChildProcess()
{
    Kill();
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         Io io, std::string& error, const Setting& setting)
{
    Kill();
    ended_ = false;
    status_ = 0;
    namespacesRefused_ = false;
    auto failed = [&](const std::string& what, std::initializer_list<int> fds) {
        error = what + std::strerror(errno);
        CloseAll(fds);
        return false;
    };
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
    // Pipes: our end of its input does not block, so that a child that stops reading costs no
    // more than the deadline of the write. Socket: inPipe is the control socket, outPipe its
    // standard error.
    if (io == Io::Pipes && (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
                            ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK) != 0))
        return failed("cannot make a pipe: ", {inPipe[0], inPipe[1], outPipe[0], outPipe[1]});
    if (io == Io::Socket && (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, inPipe) != 0 ||
                             pipe2(outPipe, O_CLOEXEC) != 0))
        return failed("cannot make a socket: ", {inPipe[0], inPipe[1], outPipe[0], outPipe[1]});
    int report[2] = {-1, -1}, go[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0 || (setting.namespaces && ::geteuid() != 0 && pipe2(go, O_CLOEXEC) != 0))
        return failed("cannot make a pipe: ", {inPipe[0], inPipe[1], outPipe[0], outPipe[1], report[0],
                                               report[1], go[0], go[1]});
    // Everything the child needs is made before the fork: it may not allocate.
    std::vector<char*> args = Pointers(argv), envp = Pointers(env);
    ChildIo childIo{-1, -1, -1};
    if (io == Io::Pipes) childIo = {inPipe[0], outPipe[1], 2};
    if (io == Io::Socket) childIo = {inPipe[0], -1, outPipe[1]};
    // Root needs no user namespace for the others (and keeps its rights in the child, to
    // build its view before it gives them up).
    const bool userNamespace = setting.namespaces && ::geteuid() != 0;
    pid_t pid;
    if (setting.namespaces) {
        // Like fork (the child runs on a copy of this stack), in new namespaces. A service
        // manager may allow only those it does not give the service itself (an IPC namespace
        // of the service's own, say): then without IPC and UTS ones.
        unsigned long flags = (userNamespace ? CLONE_NEWUSER : 0) | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET |
                              CLONE_NEWIPC | CLONE_NEWUTS | SIGCHLD;
        pid = static_cast<pid_t>(::syscall(SYS_clone, flags, nullptr, nullptr, nullptr, 0));
        if (pid < 0 && errno == EPERM) {
            flags &= ~static_cast<unsigned long>(CLONE_NEWIPC | CLONE_NEWUTS);
            pid = static_cast<pid_t>(::syscall(SYS_clone, flags, nullptr, nullptr, nullptr, 0));
        }
    } else {
        pid = ::fork();
    }
    if (pid == 0)
        RunChild(argv[0].c_str(), args.data(), envp.data(), childIo, setting, go[0], report[1]);
    const int startErrno = errno;
    CloseAll({report[1], inPipe[0], outPipe[1], go[0]});
    if (pid < 0) {
        namespacesRefused_ = setting.namespaces;
        errno = startErrno;
        return failed("cannot start " + argv[0] + ": ", {inPipe[1], outPipe[0], report[0], go[1]});
    }
    if (userNamespace) {
        // Our own ids only: inside, uid and gid 0 are this process's.
        const bool mapped = WriteProc(pid, "setgroups", "deny") &&
                            WriteProc(pid, "uid_map", "0 " + std::to_string(::geteuid()) + " 1") &&
                            WriteProc(pid, "gid_map", "0 " + std::to_string(::getegid()) + " 1");
        if (mapped) {
            [[maybe_unused]] const ssize_t n = ::write(go[1], "g", 1);
        }
        namespacesRefused_ = !mapped;
        ::close(go[1]);
    }
    ChildFailure failure{};
    ssize_t got;
    do {  // closed at the child's exec: nothing to read then
        got = ::read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        error = "cannot start " + argv[0] + ": " + kSteps[std::clamp(failure.step, 0, kLastStep)] +
                std::strerror(failure.error);
        CloseAll({inPipe[1], outPipe[0]});
        return false;
    }
    pid_ = pid;
    in_ = io == Io::Pipes ? inPipe[1] : -1;
    out_ = io == Io::Pipes ? outPipe[0] : -1;
    control_ = io == Io::Socket ? inPipe[1] : -1;
    err_ = io == Io::Socket ? outPipe[0] : -1;
    if (err_ >= 0) ::fcntl(err_, F_SETFL, O_NONBLOCK);
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // -1: polled by waitpid
    return true;
}

void ChildProcess::Adopt(int in, int out, int pidfd, std::function<int()> end)
{
    Kill();
    ended_ = false;
    status_ = 0;
    in_ = in;
    out_ = out;
    pidfd_ = pidfd;
    adoptedEnd_ = std::move(end);
}

int ChildProcess::Unread() const
{
    int bytes = 0;
    return in_ >= 0 && ::ioctl(in_, FIONREAD, &bytes) == 0 ? bytes : 0;
}

void ChildProcess::Drain()
{
    if (drainFd_ < 0) return;
    char buffer[4096];
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::read(drainFd_, buffer, sizeof buffer);
        if (n <= 0) return;
        if (drain_) drain_(std::string_view(buffer, static_cast<size_t>(n)));
    }
}

ChildProcess::IoResult ChildProcess::Write(const uint8_t* data, size_t size, Clock::time_point deadline)
{
    while (size > 0) {
        const ssize_t n = ::write(in_, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            const IoResult r = WaitFor(in_, POLLOUT, deadline);
            if (r != IoResult::Done) return r;
            continue;
        }
        if (n < 0) return IoResult::Ended;  // EPIPE: the child is gone (SIGPIPE is ignored by our callers)
        data += n;
        size -= static_cast<size_t>(n);
    }
    return IoResult::Done;
}

ChildProcess::IoResult ChildProcess::Read(uint8_t* data, size_t size, Clock::time_point deadline)
{
    while (size > 0) {
        if (Reap(false)) {
            // Whatever it wrote before it ended is still in the pipe.
            pollfd last{out_, POLLIN, 0};
            if (::poll(&last, 1, 0) <= 0 || !(last.revents & POLLIN)) return IoResult::Ended;
        } else {
            const IoResult r = WaitFor(out_, POLLIN, deadline);
            if (r == IoResult::Ended) continue;  // its last output is read above
            if (r != IoResult::Done) return r;
        }
        const ssize_t n = ::read(out_, data, size);
        if (n < 0 && errno == EINTR) continue;
        // Its output closed: it is ending, or it lives on without a way to answer. Either way
        // it gets no more than the deadline, and the caller kills a child that is still there.
        if (n <= 0) return WaitForEnd(deadline);
        data += n;
        size -= static_cast<size_t>(n);
    }
    return IoResult::Done;
}

ChildProcess::IoResult ChildProcess::WaitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        // poll skips the descriptors that are -1.
        pollfd fds[4] = {{fd, events, 0}, {abandonFd_, POLLIN, 0}, {pidfd_, POLLIN, 0}, {drainFd_, POLLIN, 0}};
        const int timeout = pidfd_ >= 0 ? MillisecondsUntil(deadline)
                                        : std::min(MillisecondsUntil(deadline), 20);
        const int ready = ::poll(fds, 4, timeout);
        if (ready < 0 && errno != EINTR) return IoResult::Ended;
        if (fds[3].revents & (POLLIN | POLLHUP)) {
            Drain();
            if (fds[3].revents & POLLHUP && !(fds[3].revents & POLLIN)) drainFd_ = -1;  // all writers gone
        }
        if (fds[1].revents & POLLIN) return IoResult::Abandoned;
        if (fds[0].revents & (events | POLLHUP | POLLERR)) return IoResult::Done;
        if (fds[2].revents & POLLIN || (pidfd_ < 0 && Reap(false))) return IoResult::Ended;
        if (Clock::now() >= deadline) return IoResult::Deadline;
    }
}

ChildProcess::IoResult ChildProcess::WaitForEnd(Clock::time_point deadline)
{
    while (!Reap(false)) {
        const IoResult r = WaitFor(-1, 0, deadline);
        if (r == IoResult::Deadline || r == IoResult::Abandoned) return r;
    }
    return IoResult::Ended;
}

void ChildProcess::CloseInput()
{
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void ChildProcess::Kill()
{
    if (adoptedEnd_) {
        if (!ended_) {
            status_ = adoptedEnd_();
            ended_ = true;
        }
        adoptedEnd_ = nullptr;
    } else if (pid_ > 0 && !Reap(false)) {
        ::kill(pid_, SIGKILL);
        Reap(true);
    }
    CloseFds();
    pid_ = -1;
}

bool ChildProcess::Reap(bool block)
{
    if (ended_) return true;
    if (adoptedEnd_) {
        // Not our child: its pidfd tells its end, and whoever started it its status.
        pollfd p{pidfd_, POLLIN, 0};
        if (!block && pidfd_ >= 0 && (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))) return false;
        status_ = adoptedEnd_();
        ended_ = true;
        return true;
    }
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        ended_ = true;
        status_ = r == pid_ ? status : 0;
        return true;
    }
    return false;
}

std::string ChildProcess::EndDescription() const
{
    if (!ended_) return {};
    if (status_ < 0) return "ended";
    if (WIFSIGNALED(status_)) return "signal " + std::to_string(WTERMSIG(status_));
    return "exit status " + std::to_string(WEXITSTATUS(status_));
}

int ChildProcess::ExitStatus() const
{
    return ended_ && status_ >= 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void ChildProcess::CloseFds()
{
    for (int* fd : {&in_, &out_, &pidfd_, &control_, &err_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}
