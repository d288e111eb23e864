/*
 * Starts other programs and follows them, and helps tests with loopback ports. RunProgram collects
 * a program's output and waits for its end under a deadline; BackgroundProcess leaves it running
 * and reaps it later. Both prepare the descriptors as FileActions and go through Spawn, which
 * builds arguments and environment before the child exists. RunAsNobody rewrites a command line
 * beforehand, so that its results can be passed to either.
 */
#include "support/Process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The pointers refer to the caller's strings, which must outlive the result. The closing null is
// how the child finds the end of the list.
std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// This process's environment with the given variables set (the last value of a name wins).
// Built before the child exists, because a threaded process may not call setenv (or malloc)
// between fork and exec.
class Environment {
public:
    explicit Environment(const std::vector<std::pair<std::string, std::string>>& overrides)
    {
        // Tells whether a name is set at index `from` or later. Inherited entries ask from 0, an
        // override from the one after it: of A=1, B=2, A=3 the first is dropped, leaving B=2 and
        // A=3.
        auto overridden = [&](const std::string& name, size_t from) {
            for (size_t i = from; i < overrides.size(); ++i)
                if (overrides[i].first == name) return true;
            return false;
        };
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (!overridden(entry.substr(0, entry.find('=')), 0)) entries_.push_back(entry);
        }
        for (size_t i = 0; i < overrides.size(); ++i)
            if (!overridden(overrides[i].first, i + 1))
                entries_.push_back(overrides[i].first + "=" + overrides[i].second);
        // Pointers are taken only once entries_ is complete, since a growing vector moves its
        // strings and would leave them dangling.
        for (auto& entry : entries_) pointers_.push_back(entry.data());
        pointers_.push_back(nullptr);
    }
    char** Get() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

// posix_spawn's file actions, destroyed with the object.
class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& env, FileActions& actions)
{
    auto argv = Argv(program, args);
    Environment environment(env);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the message is made from r and not from
    // errno. The program is taken as a path, without a search in PATH.
    const int r = posix_spawn(&pid, program.c_str(), actions.Get(), nullptr, argv.data(),
                              environment.Get());
    if (r != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(r));
    return pid;
}

// A process ended by a signal has no exit code and gives -1.
int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input,
                         const std::vector<std::pair<std::string, std::string>>& env, int timeoutMs)
{
    int in[2], out[2], err[2];
    // With O_CLOEXEC the child keeps only the copies made by dup2 on 0, 1 and 2. Otherwise it
    // would hold the writing end of its own input and never see that input end.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    FileActions actions;
    posix_spawn_file_actions_adddup2(actions.Get(), in[0], 0);
    posix_spawn_file_actions_adddup2(actions.Get(), out[1], 1);
    posix_spawn_file_actions_adddup2(actions.Get(), err[1], 2);
    const pid_t pid = Spawn(program, args, env, actions);
    // The child's ends must be closed here: while this process held a writing end, the reads below
    // would never come to the end of the output.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A child that exits without reading its input would otherwise end this process through
    // SIGPIPE. The setting stays in force for the whole process.
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
        ssize_t ignored = write(in[1], input.data(), input.size());
        (void)ignored;
    }
    // This is the end of input for the child, also when there was nothing to write.
    close(in[1]);

    ProcessResult result;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        // The deadline covers the whole run, so each round waits only for what is left and a
        // program that keeps writing cannot extend it.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || poll(fds, 2, static_cast<int>(left)) == 0) {
            // Outlived its time: end it rather than wait for it forever.
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        for (auto& f : fds) {
            // POLLHUP may come without POLLIN; the read then returns 0, which is what closes the
            // pipe and counts it off.
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(f.fd, buf, sizeof buf);
            if (n <= 0) {
                close(f.fd);
                f.fd = -1;  // poll skips it from now on
                --open;
            } else {
                (&f == &fds[0] ? result.out : result.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    // The output may end before the process does; it still has the rest of the time.
    while (!result.timedOut && waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL cannot be caught, so this blocking wait collects the child instead of leaving a
    // zombie. The exit code is then -1 as after any signal; timedOut tells the cases apart.
    if (result.timedOut) waitpid(pid, &status, 0);
    result.exitCode = result.timedOut ? -1 : ExitCodeOf(status);
    return result;
}

// Output goes to files, emptied first, so the child cannot block on a full pipe that nobody reads.
BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& outFile, const std::string& errFile,
                                     const std::vector<std::pair<std::string, std::string>>& env)
{
    FileActions actions;
    posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.Get(), 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(actions.Get(), 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_ = Spawn(program, args, env, actions);
}

// pid_ is -1 once Running or Wait has reaped the child, so the signal cannot hit a later process
// with the same number.
BackgroundProcess::~BackgroundProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void BackgroundProcess::Signal(int signal)
{
    if (pid_ > 0) kill(pid_, signal);
}

// Finding the process ended reaps it and drops its exit code, so a later Wait returns -1.
bool BackgroundProcess::Running()
{
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;  // reaped: the number may now belong to another process
    return false;
}

// Returns the exit code, -2 when time ran out with the process still running, or -1 when a signal
// ended it or it was reaped before. The state is checked before the deadline, so a timeout of 0
// still looks once.
int BackgroundProcess::Wait(int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid_ > 0) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return ExitCodeOf(status);
        }
        if (Clock::now() >= deadline) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// Copies the program, and the files it needs beside it, into bin and turns the command into a
// setpriv call on the copy, so nobody needs no access to the original folder. The parent of bin
// must exist, and copy_file throws if a file is already there.
void RunAsNobody(const std::string& bin, const std::vector<std::string>& besides, std::string& program,
                 std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>>& env)
{
    const std::string name = std::filesystem::path(program).filename().string();
    std::filesystem::create_directory(bin);
    std::filesystem::copy_file(program, bin + "/" + name);
    for (const std::string& file : besides)
        std::filesystem::copy_file(std::filesystem::path(program).parent_path() / file, bin + "/" + file);
    for (const char* variable : {"TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char* value = std::getenv(variable);
        const std::string key = "suppressions=";
        std::string options = value ? value : "";
        const size_t at = options.find(key);
        if (at == std::string::npos) continue;
        const size_t start = at + key.size();
        // In "suppressions=/a/t.supp:x=1" the path ends at the colon and is "/a/t.supp". Without a
        // colon the length exceeds the rest, and substr takes everything to the end.
        const std::string path = options.substr(start, options.find(':', start) - start);
        const std::string copy = bin + "/" + variable + ".supp";
        std::filesystem::copy_file(path, copy);
        options.replace(start, path.size(), copy);
        // Appended last, so it wins over an earlier value of the same name in Environment.
        env.emplace_back(variable, options);
    }
    args.insert(args.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", bin + "/" + name});
    // Replaced only now, because the copying above still needs the original path.
    program = "/usr/bin/setpriv";
}

// Binding to port 0 lets the kernel choose, and getsockname tells which it took. The socket is
// closed again so that the caller's program can bind the port.
int FreePort()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

LoopbackListener::LoopbackListener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // port_ is set only when every step has succeeded. The kernel completes connections for a
    // listening socket by itself, so clients can connect before Connected is called.
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener()
{
    if (fd_ >= 0) close(fd_);
}

// Takes one waiting connection per call. The socket is non-blocking, so with none waiting it
// returns false at once.
bool LoopbackListener::Connected()
{
    const int connection = accept(fd_, nullptr, nullptr);
    if (connection < 0) return false;
    close(connection);
    return true;
}

bool WaitForPort(int port, int timeoutMs, std::chrono::microseconds pollEvery)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        // Each attempt uses a new socket, as one whose connect failed is not portably usable
        // again. The server sees a successful attempt as a connection that closes without data.
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(s);
        if (ok) return true;
        std::this_thread::sleep_for(pollEvery);
    }
    return false;
}
