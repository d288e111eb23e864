/*
 * Runs a launcher program as a child process and asks it, over a control socket, to run programs
 * and to start and end the encoder host. Start tries namespaces first when they are wanted, goes
 * on without them if they are refused and the user is not root, and then waits for a Ready message
 * that lists the walls that don't hold. From then on Run, StartHost and EndHost go through
 * Exchange, one request and its reply at a time; a launcher that fails to reply there is killed.
 * Its error output is cut into lines and logged at a limited rate by TakeErrors.
 */
#include "HostLauncher.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "LauncherProtocol.h"

namespace fs = std::filesystem;
using namespace launcherproto;

namespace {

// A line of a program's standard error as logged: printable, and not too long.
constexpr size_t kMaxLine = 300;
constexpr int kLinesPerMinute = 60;

// The fallback is for a system whose user database has no such name.
uid_t NamedId(const char* user, uid_t fallback)
{
    const passwd* p = ::getpwnam(user);
    return p ? p->pw_uid : fallback;
}

gid_t GroupId(const char* group, gid_t fallback)
{
    const struct group* g = ::getgrnam(group);
    return g ? g->gr_gid : fallback;
}

// Hands path, and everything below it, to uid and gid (links themselves, never followed).
void HandOver(const std::string& path, uid_t uid, gid_t gid)
{
    struct stat s {};
    if (::lstat(path.c_str(), &s) != 0) return;
    ::lchown(path.c_str(), uid, gid);
    // lstat does not follow a link, so a path that is itself a link to a folder stops here with
    // just the link handed over.
    if (!S_ISDIR(s.st_mode)) return;
    std::error_code ec;
    // Without the option to follow directory links, the walk stays inside path. The error code,
    // also passed to increment, ends the walk where an exception would otherwise be thrown.
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        ::lchown(it->path().c_str(), uid, gid);
}

std::string Describe(int status)
{
    // A negative status is an errno with its sign turned, anything else a wait status: -2 gives
    // "not started: No such file or directory", 9 gives "signal 9" and 256 gives "exit status 1".
    if (status < 0) return std::string("not started: ") + std::strerror(-status);
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

// Picks the user and group for the host, neither of them root. The user is the prefix's owner, or
// nobody if that is root or the prefix is missing. The group is that of the first character device
// whose group is not root's, so that group access to the encoder works: a prefix of user 1000 and
// a device of group 20 give {1000, 20}.
std::pair<uid_t, gid_t> HostLauncher::HostIdentity(const std::string& prefix, const std::vector<std::string>& devices)
{
    struct stat s {};
    const uid_t uid = ::stat(prefix.c_str(), &s) == 0 && s.st_uid != 0 ? s.st_uid : NamedId("nobody", 65534);
    for (const std::string& device : devices)
        if (::stat(device.c_str(), &s) == 0 && S_ISCHR(s.st_mode) && s.st_gid != 0) return {uid, s.st_gid};
    // With no usable device, the user's own primary group serves, unless the user has no entry or
    // that group is root's.
    const passwd* p = ::getpwuid(uid);
    return {uid, p && p->pw_gid != 0 ? p->pw_gid : GroupId("nogroup", 65534)};
}

bool HostLauncher::Start(Settings settings, Clock::time_point deadline, int abandonFd, std::string& error)
{
    Stop();
    settings_ = std::move(settings);
    if (settings_.namespaces && StartProcess(true, deadline, abandonFd, error)) return true;
    // Just a refusal of namespaces leads to the second try; any other failure is final and keeps
    // its own error.
    if (settings_.namespaces && !process_.NamespacesRefused()) return false;
    // Copied now, because the second StartProcess may overwrite error.
    const std::string why = settings_.namespaces ? error : "switched off";
    if (::geteuid() == 0) {
        error = "the encoder host never runs as root, and without user namespaces (" + why +
                ") it cannot run as another user: run lockserver as an ordinary user";
        return false;
    }
    if (!StartProcess(false, deadline, abandonFd, error)) return false;
    // Added after StartProcess, which clears the list and fills it from the Ready message; put in
    // earlier, the line would be lost.
    unconfined_.insert(unconfined_.begin(), "卡机库宿主进程没有自己的命名空间(" + why + ")");
    return true;
}

bool HostLauncher::StartProcess(bool namespaces, Clock::time_point deadline, int abandonFd, std::string& error)
{
    process_.Kill();
    unconfined_.clear();
    inNamespaces_ = namespaces;
    const bool root = ::geteuid() == 0;
    ChildProcess::Setting setting;
    setting.namespaces = namespaces;
    const auto [uid, gid] = HostIdentity(settings_.prefix, settings_.devices);
    if (root) {
        // The prefix and the writable parts are the host's user's; the rest it only reads.
        struct stat s {};
        // The owner differs from uid when the prefix is root's, so the walk through the whole
        // prefix is spared once it has been handed over.
        if (::stat(settings_.prefix.c_str(), &s) == 0 && s.st_uid != uid) HandOver(settings_.prefix, uid, gid);
        for (const std::string& path : settings_.readWrite) HandOver(path, uid, gid);
    }

    // Gives the path in absolute form without "." and "..", or an empty string when nothing is
    // there. Links in it are kept as they are, since the normalizing works on the text alone.
    auto bind = [&](const std::string& path) -> std::string {
        struct stat s {};
        if (::stat(path.c_str(), &s) != 0) return "";
        return fs::absolute(path).lexically_normal().string();
    };
    std::vector<std::string> argv{settings_.program};
    if (namespaces) argv.push_back("--view");
    // Root builds the view as root, then becomes the host's user.
    if (root)
        argv.insert(argv.end(), {"--user", std::to_string(uid) + ":" + std::to_string(gid)});
    if (settings_.prepare) argv.push_back("--prepare");
    const std::string prefix = bind(settings_.prefix);
    if (prefix.empty()) {
        error = "cannot open the Wine prefix " + settings_.prefix + ": " + std::strerror(errno);
        return false;
    }
    argv.insert(argv.end(), {"--prefix", prefix});
    const std::pair<const char*, const std::vector<std::string>*> lists[] = {
        {"--ro", &settings_.readOnly}, {"--rw", &settings_.readWrite}, {"--dev", &settings_.devices}};
    for (const auto& [option, list] : lists) {
        for (const std::string& path : *list) {
            const std::string b = bind(path);  // a part that is not there is left out
            if (!b.empty()) argv.insert(argv.end(), {option, b});
        }
    }
    // Each port becomes one word, such as "3:/dev/ttyUSB0" for port 3.
    for (const auto& [port, device] : settings_.ports)
        argv.insert(argv.end(), {"--com", std::to_string(port) + ":" + device});
    if (!settings_.server.empty()) argv.insert(argv.end(), {"--server", settings_.server});
    // The command has any number of words, so "--" marks its end; without it the options that
    // follow could be taken for more of them.
    if (!settings_.warm.empty()) {
        argv.push_back("--warm");
        argv.insert(argv.end(), settings_.warm.begin(), settings_.warm.end());
        argv.push_back("--");
    }
    argv.insert(argv.end(), {"--landlock-abi", std::to_string(settings_.landlockAbi)});
    if (!process_.Start(argv, settings_.env, ChildProcess::Io::Socket, error, setting)) return false;
    process_.SetAbandonFd(abandonFd);
    process_.SetDrain(process_.ErrorOutput(), [this](std::string_view text) { TakeErrors(text); });

    Message ready;
    const Received r = Receive(process_.Control(), ready, deadline, abandonFd);
    if (r != Received::Done || ready.kind != Kind::Ready) {
        // Descriptors that came with an unexpected message belong to this process now and would
        // leak if not closed.
        ready.CloseFds();
        // What it said before it ended is the reason.
        process_.WaitUntil(std::min(deadline, Clock::now() + std::chrono::seconds(1)));
        std::string said;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(process_.ErrorOutput(), buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<size_t>(n));
        while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
        // Names how the wait ended, then adds at most 1000 bytes of what the launcher wrote.
        error = "the encoder host's launcher did not start" +
                std::string(r == Received::Deadline ? " before the deadline" : r == Received::Abandoned ? ": abandoned" : "") +
                (said.empty() ? "" : ": " + said.substr(0, 1000));
        process_.Kill();
        return false;
    }
    // Each wall that does not hold is one line ended by a newline; text after the last newline is
    // not taken.
    for (size_t start = 0, end; (end = ready.body.find('\n', start)) != std::string::npos; start = end + 1)
        unconfined_.push_back(ready.body.substr(start, end - start));
    return true;
}

void HostLauncher::Stop()
{
    if (!process_.Running()) {
        process_.Kill();
        return;
    }
    DrainErrors();
    // The end of its control socket ends it, and with it (PID 1 of its namespace) everything
    // inside; one that does not go is killed.
    process_.SetAbandonFd(-1);
    ::shutdown(process_.Control(), SHUT_RDWR);
    process_.WaitUntil(Clock::now() + std::chrono::seconds(2));
    process_.Kill();
}

// Sends one request and waits for the reply of the same kind. On success the descriptors in fds
// are the caller's to close or hand on; on failure reply and fds are left as they were.
bool HostLauncher::Exchange(char kind, const std::string& body, Clock::time_point deadline, int abandonFd,
                            std::string& reply, std::vector<int>& fds, std::string& error)
{
    process_.SetAbandonFd(abandonFd);
    if (!Send(process_.Control(), static_cast<Kind>(kind), body)) {
        error = "the encoder host's launcher has ended";
        return false;
    }
    Message m;
    for (;;) {
        const Received r = Receive(process_.Control(), m, deadline, abandonFd);
        if (r == Received::Done && m.kind == static_cast<Kind>(kind)) break;
        m.CloseFds();
        // The deadline is a fixed point in time, so stray messages don't lengthen the wait.
        if (r == Received::Done) continue;  // not an answer to this
        error = r == Received::Deadline ? "the encoder host's launcher did not answer before the deadline"
                : r == Received::Abandoned ? "abandoned"
                                           : "the encoder host's launcher has ended";
        // A launcher that does not answer goes, with everything it runs.
        DrainErrors();
        process_.Kill();
        // An abandoned call is not logged here, since the client logs its own line for it.
        if (settings_.log && r != Received::Abandoned)
            settings_.log("卡机库宿主的启动进程已结束(" + error + ", " + process_.EndDescription() + ")");
        return false;
    }
    DrainErrors();
    reply = m.body;
    fds = m.fds;
    return true;
}

// Runs a program to its end inside the launcher; true just for exit status 0. argv must hold at
// least the program, as its first word is used in the error texts.
bool HostLauncher::Run(const std::vector<std::string>& argv, Clock::time_point deadline, int abandonFd,
                       std::string& error)
{
    std::string reply;
    std::vector<int> fds;
    if (!Exchange('R', JoinWords(argv), deadline, abandonFd, reply, fds, error)) {
        error = argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + ": " + error;
        return false;
    }
    for (int fd : fds) ::close(fd);
    int32_t status = -1;
    ReadInt32(reply, status);
    if (status == 0) return true;
    error = argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " ended with " + Describe(status);
    return false;
}

bool HostLauncher::StartHost(const std::vector<std::string>& argv, ChildProcess& host,
                             Clock::time_point deadline, int abandonFd, std::string& error)
{
    std::string reply;
    std::vector<int> fds;
    if (!Exchange('S', JoinWords(argv), deadline, abandonFd, reply, fds, error)) return false;
    int32_t status = -1;
    ReadInt32(reply, status);
    // A host is usable just with all three of its descriptors. A status of 0 with another number
    // of them is reported as a protocol error.
    if (status != 0 || fds.size() != 3) {
        for (int fd : fds) ::close(fd);
        error = "cannot start " + argv[0] + ": " + Describe(status < 0 ? status : -EPROTO);
        return false;
    }
    // The launcher, not this process, started the host, so ending it has to be asked for through
    // EndHost. The callback holds this object's address, so the launcher must outlive the host's
    // use of it.
    host.Adopt(fds[0], fds[1], fds[2], [this] { return EndHost(); });
    // The launcher's error output is drained through the host as well, so it is still read while
    // the client waits on the host.
    host.SetDrain(process_.ErrorOutput(), [this](std::string_view text) { TakeErrors(text); });
    return true;
}

// Returns the host's wait status, or -1 when the launcher is gone or does not answer. It has a
// deadline of its own and no abandon descriptor, because it is also needed after a call has run
// out of time or was abandoned.
int HostLauncher::EndHost()
{
    if (!process_.Running()) return -1;
    std::string reply, error;
    std::vector<int> fds;
    // Killing and reaping: quick, but on a busy machine it may take a moment.
    if (!Exchange('E', "", Clock::now() + std::chrono::seconds(5), -1, reply, fds, error)) return -1;
    for (int fd : fds) ::close(fd);
    int32_t status = -1;
    ReadInt32(reply, status);
    return status;
}

// Called before the launcher is stopped or killed, so its last words still reach the log, and
// after each answered request.
void HostLauncher::DrainErrors()
{
    process_.SetDrain(process_.ErrorOutput(), [this](std::string_view text) { TakeErrors(text); });
    process_.Drain();
}

void HostLauncher::TakeErrors(std::string_view text)
{
    // Text comes in pieces of any size, so an unfinished line waits in partial_ for its rest.
    partial_.append(text);
    const auto now = Clock::now();
    // The number of dropped lines is logged when the first text after the minute arrives, not by a
    // timer.
    if (now - minuteStart_ >= std::chrono::minutes(1)) {
        if (droppedLines_ > 0 && settings_.log)
            settings_.log("卡机库宿主进程的错误输出过多, 省略了" + std::to_string(droppedLines_) + "行");
        minuteStart_ = now;
        linesThisMinute_ = 0;
        droppedLines_ = 0;
    }
    size_t newline;
    while ((newline = partial_.find('\n')) != std::string::npos || partial_.size() > kMaxLine) {
        std::string line = partial_.substr(0, std::min(newline, kMaxLine));
        // A 500-byte line that is complete is logged as its first 300 bytes and the rest is
        // dropped. If its newline has not come yet, 300 bytes are logged and 200 stay, which keeps
        // partial_ from growing without end.
        partial_.erase(0, newline == std::string::npos ? kMaxLine : std::min(newline + 1, partial_.size()));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        // Empty lines were skipped above and don't count. Of 75 lines in one minute, 60 are logged
        // and 15 counted as dropped.
        if (++linesThisMinute_ > kLinesPerMinute) {
            ++droppedLines_;
            continue;
        }
        if (settings_.log) settings_.log("卡机库宿主进程输出: " + line);
    }
}
