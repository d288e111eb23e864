#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// Spawn attributes and file actions, destroyed with the object.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

ChildProcess::~ChildProcess()
{
    Kill();
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         Io io, std::string& error)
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
    SpawnSetup setup;
    if (io == Io::Pipes) {
        posix_spawn_file_actions_adddup2(&setup.actions, inPipe[0], 0);
        posix_spawn_file_actions_adddup2(&setup.actions, outPipe[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // The service's sockets and files stay with the service.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // Stop signals are blocked in the service's threads; the child must take them normally,
    // and must not ignore SIGPIPE either.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args = Pointers(argv), envp = Pointers(env);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &setup.actions, &setup.attributes,
                               args.data(), envp.data());
    if (io == Io::Pipes) {
        ::close(inPipe[0]);
        ::close(outPipe[1]);
    }
    if (rc != 0) {
        error = "cannot start " + argv[0] + ": " + std::strerror(rc);
        if (io == Io::Pipes) {
            ::close(inPipe[1]);
            ::close(outPipe[0]);
        }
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
