#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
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

// What the child reports through its error pipe when it cannot go on: the step and errno.
struct ChildFailure {
    int step;
    int error;
};
constexpr const char* kSteps[] = {"its input and output: ", "its working folder: ",
                                  "its confinement (Landlock): ", ""};

[[noreturn]] void FailChild(int report, int step)
{
    const ChildFailure failure{step, errno};
    [[maybe_unused]] const ssize_t n = ::write(report, &failure, sizeof failure);
    ::_exit(127);
}

// In the child between fork and exec: only async-signal-safe calls. Never returns.
[[noreturn]] void RunChild(const char* path, char* const* argv, char* const* envp, int in, int out,
                           bool quiet, const char* folder, int ruleset, int report)
{
    auto fail = [report](int step) { FailChild(report, step); };
    if (quiet) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) fail(0);
    } else if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0) {
        fail(0);
    }
    // The service's sockets and files stay with the service (closed at exec; the report pipe
    // stays open until then).
    if (::syscall(SYS_close_range, 3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) fail(0);
    // Stop signals are blocked in the service's threads; the child must take them normally,
    // and must not ignore SIGPIPE either.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(s, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (*folder && ::chdir(folder) != 0) fail(1);
    if (!HostSandbox::Apply(ruleset)) fail(2);
    ::execve(path, argv, envp);
    FailChild(report, 3);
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
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
    // Our end of its input does not block, so that a child that stops reading costs no more
    // than the deadline of the write.
    if (io == Io::Pipes && (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
                            ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK) != 0)) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]})
            if (fd >= 0) ::close(fd);
        return false;
    }
    int report[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]})
            if (fd >= 0) ::close(fd);
        return false;
    }
    // Everything the child needs is made before the fork: it may not allocate.
    std::vector<char*> args = Pointers(argv), envp = Pointers(env);
    const pid_t pid = ::fork();
    if (pid == 0)
        RunChild(argv[0].c_str(), args.data(), envp.data(), inPipe[0], outPipe[1], io == Io::Quiet,
                 setting.folder.c_str(), setting.ruleset, report[1]);
    ::close(report[1]);
    for (int fd : {inPipe[0], outPipe[1]})
        if (fd >= 0) ::close(fd);
    ChildFailure failure{};
    ssize_t got = 0;
    if (pid > 0) {
        // Closed at the child's exec: nothing to read then.
        do {
            got = ::read(report[0], &failure, sizeof failure);
        } while (got < 0 && errno == EINTR);
    }
    ::close(report[0]);
    if (pid < 0 || got == static_cast<ssize_t>(sizeof failure)) {
        if (pid > 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        error = "cannot start " + argv[0] + ": " +
                (pid < 0 ? std::string(std::strerror(errno))
                         : kSteps[std::clamp(failure.step, 0, 3)] + std::string(std::strerror(failure.error)));
        for (int fd : {inPipe[1], outPipe[0]})
            if (fd >= 0) ::close(fd);
        return false;
    }
    pid_ = pid;
    in_ = io == Io::Pipes ? inPipe[1] : -1;
    out_ = io == Io::Pipes ? outPipe[0] : -1;
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // -1: polled by waitpid
    return true;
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
        pollfd fds[3] = {{fd, events, 0}, {abandonFd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
        const int timeout = pidfd_ >= 0 ? MillisecondsUntil(deadline)
                                        : std::min(MillisecondsUntil(deadline), 20);
        const int ready = ::poll(fds, 3, timeout);
        if (ready < 0 && errno != EINTR) return IoResult::Ended;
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
    if (pid_ > 0 && !Reap(false)) {
        ::kill(pid_, SIGKILL);
        Reap(true);
    }
    CloseFds();
    pid_ = -1;
}

bool ChildProcess::Reap(bool block)
{
    if (ended_) return true;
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
    if (WIFSIGNALED(status_)) return "signal " + std::to_string(WTERMSIG(status_));
    return "exit status " + std::to_string(WEXITSTATUS(status_));
}

int ChildProcess::ExitStatus() const
{
    return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void ChildProcess::CloseFds()
{
    for (int* fd : {&in_, &out_, &pidfd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}
