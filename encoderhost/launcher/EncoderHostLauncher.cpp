// encoderhost-launcher: the one process through which lockserver runs anything of Wine's for an
// encoder host. Started by lockserver in namespaces of its own (user, mount, PID, network, IPC,
// UTS), it builds the host's view of the file system, bounds and confines itself, and then runs
// Wine's programs and the hosts on request, all inside those walls, keeping Wine's server warm
// between hosts. It is PID 1 of its PID namespace: when it ends, every process in there ends.
//
// Standard input is the control socket (LauncherProtocol.h); standard error, which every
// program it starts inherits, is a pipe that lockserver reads and logs.
//
// Arguments (lockserver makes them):
//   --view                 build the view (only in the namespaces)
//   --user UID:GID         who to become once the view is built (started as root)
//   --prepare              the prefix is bound as it is, writable (it is being made)
//   --prefix PATH          the Wine prefix; without --prepare it is an overlay whose writes
//                          go to a bounded tmpfs and are gone when the launcher ends
//   --ro PATH, --rw PATH, --dev PATH   more of the view, read-only, writable, devices
//   --com N:PATH           dosdevices/comN leads to PATH (dosdevices is ours, not the prefix's)
//   --server PATH          Wine's server, kept running (-p) and warm
//   --warm PATH...--       a program that starts Wine's services once the server runs
//   --landlock-abi N       use Landlock of at most this version (-1: the kernel's)
//   --overlay-mib N, --nproc N, --data-mib N, --fsize-mib N

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/mount.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "HostSandbox.h"
#include "HostSeccomp.h"
#include "LauncherProtocol.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace launcherproto;

namespace {

constexpr int kControl = 0;
// Where the view is put together before it becomes the root.
constexpr const char* kNewRoot = "/tmp";
// The system's files that Wine and the C library read, besides /usr and its links.
constexpr const char* kEtcEntries[] = {"ld.so.cache", "ld.so.conf", "ld.so.conf.d", "localtime",
                                       "timezone",    "nsswitch.conf", "fonts", "alternatives",
                                       "locale.alias", "locale.conf"};

struct Bind {
    std::string path;
    int fd = -1;  // held before the view's root hides what it names (a path below /tmp, say)
};

struct Config {
    bool view = false;
    bool prepare = false;
    bool dropToUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    Bind prefix;
    std::vector<Bind> readOnly, readWrite, devices;
    std::vector<std::pair<int, std::string>> ports;
    std::string server;
    std::vector<std::string> warm;
    int landlockAbi = -1;
    long overlayMib = 128, nproc = 256, dataMib = 1024, fsizeMib = 64;
};

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

Bind ParseBind(const char* text)
{
    if (text[0] != '/') Fail(std::string("not an absolute path: ") + text);
    return Bind{text, -1};
}

// "N:TEXT", as the COM ports and the user are given.
std::pair<long, std::string> ParsePair(const char* text)
{
    const char* colon = std::strchr(text, ':');
    if (!colon) Fail(std::string("bad value: ") + text);
    return {std::atol(text), colon + 1};
}

Config ParseArguments(int argc, char** argv)
{
    Config c;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) Fail("missing value after " + a);
            return argv[++i];
        };
        if (a == "--view") c.view = true;
        else if (a == "--user") {
            const auto [uid, gid] = ParsePair(next());
            c.dropToUser = true;
            c.uid = static_cast<uid_t>(uid);
            c.gid = static_cast<gid_t>(std::atol(gid.c_str()));
        }
        else if (a == "--prepare") c.prepare = true;
        else if (a == "--prefix") c.prefix = ParseBind(next());
        else if (a == "--ro") c.readOnly.push_back(ParseBind(next()));
        else if (a == "--rw") c.readWrite.push_back(ParseBind(next()));
        else if (a == "--dev") c.devices.push_back(ParseBind(next()));
        else if (a == "--com") {
            const auto [port, device] = ParsePair(next());
            c.ports.emplace_back(static_cast<int>(port), device);
        } else if (a == "--server") c.server = next();
        else if (a == "--warm") {
            while (i + 1 < argc && std::string(argv[i + 1]) != "--") c.warm.push_back(argv[++i]);
            ++i;
        } else if (a == "--landlock-abi") c.landlockAbi = std::atoi(next());
        else if (a == "--overlay-mib") c.overlayMib = std::atol(next());
        else if (a == "--nproc") c.nproc = std::atol(next());
        else if (a == "--data-mib") c.dataMib = std::atol(next());
        else if (a == "--fsize-mib") c.fsizeMib = std::atol(next());
        else Fail("unknown argument " + a);
    }
    if (c.prefix.path.empty()) Fail("no --prefix");
    return c;
}

// ---- The view --------------------------------------------------------------------------

std::string Under(const std::string& path) { return kNewRoot + path; }

void MakeDirs(const std::string& path)
{
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) Fail("cannot make " + path + ": " + ec.message());
}

void MakeFile(const std::string& path)
{
    MakeDirs(fs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) Fail(Errno("cannot make " + path));
    ::close(fd);
}

// The flags that a bind mount keeps from its source and that may not be dropped in a user
// namespace.
unsigned long LockedFlags(const std::string& path)
{
    struct statvfs s {};
    if (::statvfs(path.c_str(), &s) != 0) return 0;
    unsigned long flags = 0;
    if (s.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (s.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (s.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    if (s.f_flag & ST_NOATIME) flags |= MS_NOATIME;
    if (s.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
    if (s.f_flag & ST_RELATIME) flags |= MS_RELATIME;
    return flags;
}

void MakeReadOnly(const std::string& target, bool below = true)
{
    // The whole tree below, where the kernel can (mount_setattr, 5.12); else the top mount.
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    if (below && ::syscall(SYS_mount_setattr, AT_FDCWD, target.c_str(), AT_RECURSIVE, &attr, sizeof attr) == 0)
        return;
    if (::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | LockedFlags(target),
                nullptr) != 0)
        Fail(Errno("cannot make " + target + " read-only"));
}

std::string Source(const Bind& b) { return b.fd >= 0 ? "/proc/self/fd/" + std::to_string(b.fd) : b.path; }

// Binds source at target in the new root.
void BindAt(const std::string& source, const std::string& target, bool writable)
{
    struct stat s {};
    if (::stat(source.c_str(), &s) != 0) Fail(Errno("cannot reach " + source));
    const std::string at = Under(target);
    if (S_ISDIR(s.st_mode))
        MakeDirs(at);
    else
        MakeFile(at);
    if (::mount(source.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        Fail(Errno("cannot bind " + target));
    if (!writable) MakeReadOnly(at);
}

// A system path as it is: a link stays a link (Debian's /bin -> usr/bin), a folder or file is
// bound read-only; one that is missing is left out.
void SystemPath(const std::string& path)
{
    struct stat s {};
    if (::lstat(path.c_str(), &s) != 0) return;
    if (S_ISLNK(s.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(path, ec);
        MakeDirs(fs::path(Under(path)).parent_path());
        if (ec || ::symlink(target.c_str(), Under(path).c_str()) != 0) Fail(Errno("cannot link " + path));
        return;
    }
    BindAt(path, path, false);
}

void WriteText(const std::string& path, const std::string& text)
{
    MakeDirs(fs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        Fail(Errno("cannot write " + path));
    ::close(fd);
}

void MountTmpfs(const std::string& at, long mib, const char* mode)
{
    MakeDirs(at);
    const std::string options = "size=" + std::to_string(mib) + "m,mode=" + mode;
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        Fail(Errno("cannot mount a tmpfs at " + at));
}

// The prefix as the host sees it. False when the overlay cannot be made (the kernel refuses
// it): the prefix is then bound as it is, and its writes are not bounded.
bool MountPrefix(const Config& c)
{
    const std::string at = Under(c.prefix.path);
    if (c.prepare) {
        BindAt(Source(c.prefix), c.prefix.path, true);
        return true;
    }
    const std::string lower = Under("/.encoderhost/lower"), upper = Under("/.encoderhost/changes");
    BindAt(Source(c.prefix), "/.encoderhost/lower", false);
    MountTmpfs(upper, c.overlayMib, "0755");
    MakeDirs(upper + "/upper");
    MakeDirs(upper + "/work");
    // The overlay's top folder is the upper one: the host's user must own it, as Wine checks.
    if (c.dropToUser && (::chown((upper + "/upper").c_str(), c.uid, c.gid) != 0 ||
                         ::chown((upper + "/work").c_str(), c.uid, c.gid) != 0))
        Fail(Errno("cannot hand the prefix's changes to its user"));
    MakeDirs(at);
    const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + "/upper,workdir=" + upper +
                                "/work,userxattr";
    if (::mount("overlay", at.c_str(), "overlay", MS_NOSUID | MS_NODEV, options.c_str()) == 0) return true;
    BindAt(Source(c.prefix), c.prefix.path, true);
    return false;
}

struct View {
    std::vector<std::string> missing;  // what it could not do, as log lines
};

// Builds the view and makes it the root.
View BuildView(Config& c)
{
    View view;
    std::vector<std::string>& missing = view.missing;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail(Errno("cannot make the mounts private"));
    for (std::vector<Bind>* list : {&c.readOnly, &c.readWrite, &c.devices})
        for (Bind& b : *list) b.fd = ::open(b.path.c_str(), O_PATH | O_CLOEXEC);
    c.prefix.fd = ::open(c.prefix.path.c_str(), O_PATH | O_CLOEXEC);
    if (c.prefix.fd < 0) Fail(Errno("cannot reach " + c.prefix.path));
    if (::mount("tmpfs", kNewRoot, "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755") != 0)
        Fail(Errno("cannot mount the view's root"));
    for (const char* p : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/sys"}) SystemPath(p);
    for (const char* e : kEtcEntries) SystemPath(std::string("/etc/") + e);
    // Nobody's names but the host's own.
    WriteText(Under("/etc/passwd"), "encoderhost:x:0:0:encoder host:/nonexistent:/usr/sbin/nologin\n");
    WriteText(Under("/etc/group"), "encoderhost:x:0:\n");
    MakeDirs(Under("/etc"));
    if (::symlink("../proc/self/mounts", Under("/etc/mtab").c_str()) != 0) Fail(Errno("cannot link /etc/mtab"));
    for (const char* d : {"null", "zero", "full", "random", "urandom"}) BindAt(std::string("/dev/") + d, std::string("/dev/") + d, true);
    MountTmpfs(Under("/dev/shm"), 64, "1777");
    MountTmpfs(Under("/tmp"), 64, "1777");
    for (const Bind& b : c.readOnly) BindAt(Source(b), b.path, false);
    for (const Bind& b : c.readWrite) BindAt(Source(b), b.path, true);
    for (const Bind& b : c.devices) BindAt(Source(b), b.path, true);
    if (!MountPrefix(c))
        missing.push_back("Wine前缀的写入不受大小限制,并会保留到下次启动(内核不支持overlay)");
    // This PID namespace's own processes; where the kernel refuses a new proc (a proc with
    // parts hidden under it, as some service managers leave it), the one we have, bound.
    MakeDirs(Under("/proc"));
    if (::mount("proc", Under("/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        BindAt("/proc", "/proc", false);
        missing.push_back("宿主进程可以看到本机其他进程的列表(内核拒绝新的/proc)");
    }
    const std::string old = Under("/.oldroot");
    MakeDirs(old);
    if (::syscall(SYS_pivot_root, kNewRoot, old.c_str()) != 0) Fail(Errno("cannot change the root"));
    if (::chdir("/") != 0 || ::umount2("/.oldroot", MNT_DETACH) != 0 || ::rmdir("/.oldroot") != 0)
        Fail(Errno("cannot leave the old root"));
    MakeReadOnly("/", false);  // only the prefix, /tmp and the writable binds take writes
    for (std::vector<Bind>* list : {&c.readOnly, &c.readWrite, &c.devices})
        for (Bind& b : *list) ::close(b.fd), b.fd = -1;
    ::close(c.prefix.fd);
    c.prefix.fd = -1;
    ::sethostname("encoderhost", 11);
    return view;
}

// dosdevices made from the settings alone: C: and the COM ports, nothing of the prefix's own.
// In the view it is a tmpfs of its own; without one, the prefix's folder is emptied and made
// again (inside the walls already, so that a link planted there leads nowhere else).
void MakeDosDevices(const Config& c, bool view)
{
    const std::string dosdevices = c.prefix.path + "/dosdevices";
    if (view) {
        if (::mount("tmpfs", dosdevices.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0)
            Fail(Errno("cannot mount " + dosdevices));
    } else {
        const int dir = ::open(dosdevices.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* d = dir >= 0 ? ::fdopendir(dir) : nullptr;
        if (!d) Fail(Errno("cannot open " + dosdevices));
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                ::unlinkat(dir, e->d_name, 0);
        ::closedir(d);
    }
    if (::symlink("../drive_c", (dosdevices + "/c:").c_str()) != 0) Fail(Errno("cannot link C:"));
    for (const auto& [port, device] : c.ports)
        if (::symlink(device.c_str(), (dosdevices + "/com" + std::to_string(port)).c_str()) != 0)
            Fail(Errno("cannot link COM" + std::to_string(port)));
    // Nothing planted there reaches the next host.
    if (view && ::mount(nullptr, dosdevices.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
        Fail(Errno("cannot make " + dosdevices + " read-only"));
}

// ---- Bounds and confinement ------------------------------------------------------------

void WriteOwn(const char* file, const std::string& text)
{
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    if (!ok) Fail(Errno(std::string("cannot write ") + file));
}

// A new user namespace in which this (unprivileged) process is uid and gid 0, that is uid and
// gid here. Its capabilities there go with DropCapabilities.
void EnterUserNamespace(uid_t uid, gid_t gid)
{
    if (::unshare(CLONE_NEWUSER) != 0) Fail(Errno("cannot make a user namespace"));
    // Its /proc files are root's while it is not dumpable (as it became with its new user).
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    WriteOwn("/proc/self/setgroups", "deny");
    WriteOwn("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteOwn("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void DropCapabilities()
{
    // Root of this namespace no more: uid 0 gains nothing at exec, and nothing is kept.
    constexpr unsigned long kSecureBits = 0x2f;  // NOROOT, NO_SETUID_FIXUP and their locks, KEEP_CAPS_LOCKED
    if (::prctl(PR_SET_SECUREBITS, kSecureBits | 0x20, 0, 0, 0) != 0) Fail(Errno("cannot lock the secure bits"));
    for (int cap = 0; cap <= 63; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capset, &header, data) != 0) Fail(Errno("cannot drop the capabilities"));
}

// Landlock over the view (or, without one, over the paths themselves), then the seccomp
// filter. Returns what is left open, as log lines.
std::vector<std::string> Confine(const Config& c, bool view)
{
    HostSandbox::Paths paths;
    paths.execute = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};
    paths.read = {"/etc", "/proc", "/sys"};
    // What is bound read-only may be run too (a Wine of its own): a DLL runs what code it
    // likes anyway, and the walls are around all of it.
    for (const Bind& b : c.readOnly) paths.execute.push_back(b.path);
    paths.readWrite = {c.prefix.path};
    if (view) paths.readWrite.push_back("/tmp");
    for (const Bind& b : c.readWrite) paths.readWrite.push_back(b.path);
    paths.devices = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/shm"};
    for (const Bind& b : c.devices) paths.devices.push_back(b.path);
    const HostSandbox sandbox(paths, c.landlockAbi);
    const int abi = sandbox.Abi();
    std::vector<std::string> missing;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Fail(Errno("cannot set no_new_privs"));
    if (!HostSandbox::Apply(sandbox.Ruleset())) Fail(Errno("cannot apply Landlock"));
    const bool seccomp = HostSeccomp::Apply();
    if (view) {
        // The namespaces and the view hold whatever Landlock's version.
        if (!seccomp) missing.push_back("内核拒绝seccomp过滤器: 卡机库可以创建新的命名空间");
        return missing;
    }
    if (abi == 0) missing.push_back("卡机库可以读写本服务用户能读写的所有文件(没有Landlock)");
    else if (abi < 3) missing.push_back("卡机库可以截断本服务用户能写的文件(需要Landlock版本3)");
    if (!seccomp) missing.push_back("卡机库可以使用网络(TCP、UDP)");
    missing.push_back("卡机库可以连接本机按路径命名的Unix套接字(D-Bus、系统日志、服务管理器)");
    if (abi < 6) {
        missing.push_back("卡机库可以连接本机的抽象Unix套接字(需要Landlock版本6)");
        missing.push_back("卡机库可以向本程序和本用户的其他进程发信号(需要Landlock版本6)");
    }
    missing.push_back("卡机库的进程数不受限制, 写入Wine前缀的数据不受大小限制并会保留");
    return missing;
}

// ---- Processes ---------------------------------------------------------------------------

std::vector<char*> Pointers(const std::vector<std::string>& words)
{
    std::vector<char*> p;
    for (const std::string& w : words) p.push_back(const_cast<char*>(w.c_str()));
    p.push_back(nullptr);
    return p;
}

// The bounds of every program the launcher starts (not of the launcher itself, whose own
// memory a sanitizer may count in ways Wine's does not).
struct Bounds {
    bool processes = false;  // counted in this user namespace only
    rlim_t nproc = 0, data = 0, fileSize = 0;
};

void Limit(int resource, rlim_t value)
{
    const rlimit limit{value, value};
    ::setrlimit(resource, &limit);
}

// Starts argv with the given standard input and output (-1: /dev/null); standard error is
// ours. The child is a process group of its own.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out, const Bounds& bounds)
{
    std::vector<char*> args = Pointers(argv);
    const pid_t launcher = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // It ends with the launcher, also where no PID namespace ends everything at once.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != launcher) ::_exit(127);
    if (bounds.processes) Limit(RLIMIT_NPROC, bounds.nproc);
    Limit(RLIMIT_DATA, bounds.data);
    Limit(RLIMIT_FSIZE, bounds.fileSize);
    Limit(RLIMIT_CORE, 0);
    Limit(RLIMIT_NOFILE, 4096);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(in >= 0 ? in : null, 0);
    ::dup2(out >= 0 ? out : null, 1);
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(args[0], args.data(), environ);
    std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
}

class Launcher {
public:
    Launcher(Config config, bool pidNamespace)
        : c_(std::move(config)),
          pidNamespace_(pidNamespace),
          bounds_{pidNamespace, static_cast<rlim_t>(c_.nproc), static_cast<rlim_t>(c_.dataMib) << 20,
                  static_cast<rlim_t>(c_.fsizeMib) << 20}
    {
    }

    void StartServer()
    {
        if (c_.server.empty() || ::access(c_.server.c_str(), X_OK) != 0) return;
        server_ = Spawn({c_.server, "-f", "-p"}, -1, -1, bounds_);
        if (c_.warm.empty()) return;
        int status = 0;
        const pid_t warm = Spawn(c_.warm, -1, -1, bounds_);
        ::waitpid(warm, &status, 0);
        // What runs now is Wine's own: its server and services, kept from host to host.
        wines_ = pidNamespace_ ? Processes() : Children();
    }

    int Serve()
    {
        for (;;) {
            Reap();
            pollfd p{kControl, POLLIN, 0};
            const int ready = ::poll(&p, 1, 1000);
            if (ready < 0 && errno != EINTR) return 1;
            if (ready <= 0) continue;
            Message m;
            if (Receive(kControl, m, std::chrono::steady_clock::now(), -1) != Received::Done) {
                EndAll();
                return 0;
            }
            m.CloseFds();
            const std::vector<std::string> argv = SplitWords(m.body);
            if (m.kind == Kind::Run) Run(argv);
            else if (m.kind == Kind::Start) StartHost(argv);
            else if (m.kind == Kind::End) EndHost();
            else return 1;
        }
    }

private:
    // Every process of this PID namespace but this one, by its number here. /proc may be
    // this namespace's own or, where the kernel refused that, the one outside bound in: a
    // process is ours when its PID namespace is, and its number here is the last of NSpid.
    std::set<pid_t> Processes() const
    {
        std::set<pid_t> pids;
        std::error_code ec;
        const fs::path self = fs::read_symlink("/proc/self/ns/pid", ec);
        DIR* d = ::opendir("/proc");
        if (!d || ec) {
            if (d) ::closedir(d);
            return pids;
        }
        while (dirent* e = ::readdir(d)) {
            if (std::atoi(e->d_name) <= 0) continue;
            const std::string entry = std::string("/proc/") + e->d_name;
            std::error_code linkError;
            if (fs::read_symlink(entry + "/ns/pid", linkError) != self || linkError) continue;
            FILE* f = std::fopen((entry + "/status").c_str(), "re");
            if (!f) continue;
            char line[256];
            pid_t inner = 0;
            while (std::fgets(line, sizeof line, f))
                if (std::strncmp(line, "NSpid:", 6) == 0)
                    for (char* word = std::strtok(line + 6, " \t\n"); word; word = std::strtok(nullptr, " \t\n"))
                        inner = std::atoi(word);
            std::fclose(f);
            if (inner > 1) pids.insert(inner);
        }
        ::closedir(d);
        return pids;
    }

    void Reap()
    {
        int status = 0;
        for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
            if (pid == host_) hostStatus_ = status, host_ = -1;
            if (pid == server_) server_ = -1;
        }
    }

    void Run(const std::vector<std::string>& argv)
    {
        if (argv.empty()) {
            Send(kControl, Kind::Run, Int32Body(-EINVAL));
            return;
        }
        const pid_t pid = Spawn(argv, -1, -1, bounds_);
        int status = 0;
        while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        Send(kControl, Kind::Run, Int32Body(pid > 0 ? status : -errno));
    }

    void StartHost(const std::vector<std::string>& argv)
    {
        EndHost(false);
        int in[2], out[2];
        if (argv.empty() || ::pipe2(in, O_CLOEXEC) != 0) {
            Send(kControl, Kind::Start, Int32Body(-EINVAL));
            return;
        }
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]), ::close(in[1]);
            Send(kControl, Kind::Start, Int32Body(-errno));
            return;
        }
        // The server may have gone with the last host's leftovers: a host starts one itself
        // then, but a warm one is cheaper for the host after.
        if (server_ < 0 && !c_.server.empty()) StartServer();
        host_ = Spawn(argv, in[0], out[1], bounds_);
        ::close(in[0]), ::close(out[1]);
        hostStatus_ = -1;
        const int pidfd = host_ > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, host_, 0)) : -1;
        ::fcntl(in[1], F_SETFL, O_NONBLOCK);
        if (host_ > 0 && pidfd >= 0)
            Send(kControl, Kind::Start, Int32Body(0), {in[1], out[0], pidfd});
        else
            Send(kControl, Kind::Start, Int32Body(-ENOMEM));
        for (int fd : {in[1], out[0], pidfd})
            if (fd >= 0) ::close(fd);
    }

    // Ends the host and everything it started; Wine's server and services stay, when this
    // PID namespace's processes can be told apart (else they go too, and start again).
    void EndHost(bool answer = true)
    {
        if (host_ > 0) {
            ::kill(host_, SIGKILL);
            int status = 0;
            while (::waitpid(host_, &status, 0) < 0 && errno == EINTR) {
            }
            hostStatus_ = status;
            host_ = -1;
        }
        if (pidNamespace_) {
            // Everything of this namespace that was not there when Wine's services had started,
            // gone (its orphans are this process's children) before the answer.
            std::vector<pid_t> killed;
            for (pid_t pid : Processes())
                if (!wines_.count(pid) && pid != server_ && ::kill(pid, SIGKILL) == 0) killed.push_back(pid);
            for (pid_t pid : killed) {
                if (pid == server_) continue;
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }
        } else {
            // No namespace: what this process started, and what was left to it (it is the
            // subreaper of every orphan below it), round by round.
            for (int round = 0; round < 16; ++round) {
                const std::set<pid_t> children = Children();
                bool any = false;
                for (pid_t pid : children)
                    if (!wines_.count(pid) && pid != server_) ::kill(pid, SIGKILL), any = true;
                if (!any) break;
                for (pid_t pid : children)
                    if (!wines_.count(pid) && pid != server_) ::waitpid(pid, nullptr, 0);
            }
        }
        Reap();
        if (answer) Send(kControl, Kind::End, Int32Body(hostStatus_));
    }

    // At the end: everything it started, Wine's server and services too. In a PID namespace
    // the end of its first process does that; without one, it is done here.
    void EndAll()
    {
        EndHost(false);
        for (int round = 0; !pidNamespace_ && round < 16; ++round) {
            const std::set<pid_t> children = Children();
            if (children.empty()) break;
            for (pid_t pid : children) ::kill(pid, SIGKILL);
            for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
        }
    }

    // The processes whose parent is this one.
    std::set<pid_t> Children() const
    {
        std::set<pid_t> pids;
        const pid_t self = ::getpid();
        DIR* d = ::opendir("/proc");
        if (!d) return pids;
        while (dirent* e = ::readdir(d)) {
            const pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
            FILE* f = std::fopen(path, "re");
            if (!f) continue;
            char line[512] = "";
            const bool read = std::fgets(line, sizeof line, f) != nullptr;
            std::fclose(f);
            const char* close = read ? std::strrchr(line, ')') : nullptr;
            int parent = 0;
            if (close && std::sscanf(close + 2, "%*c %d", &parent) == 1 && parent == self) pids.insert(pid);
        }
        ::closedir(d);
        return pids;
    }

    Config c_;
    bool pidNamespace_;
    Bounds bounds_;
    pid_t server_ = -1;
    pid_t host_ = -1;
    int hostStatus_ = -1;
    std::set<pid_t> wines_;
};

}  // namespace

int main(int argc, char** argv)
{
    Config c = ParseArguments(argc, argv);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Orphans of the programs it starts come to it, to be reaped and ended with their host.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    View view;
    if (c.view) view = BuildView(c);
    // The prefix's own dosdevices are never used: C: and the ports come from the settings.
    if (c.view && !c.prepare) MakeDosDevices(c, true);
    // Started as root (no user namespace then): the view is built, root's rights go for good.
    if (c.dropToUser && (::setgroups(0, nullptr) != 0 || ::setresgid(c.gid, c.gid, c.gid) != 0 ||
                         ::setresuid(c.uid, c.uid, c.uid) != 0))
        Fail(Errno("cannot become user " + std::to_string(c.uid)));
    // As that user, a user namespace of its own: the process limit below counts only what
    // runs in it (not every process of the same user elsewhere, another station's host, say).
    if (c.dropToUser) EnterUserNamespace(c.uid, c.gid);
    // Wine's server folder (TMPDIR) and fontconfig's cache, as the host's user: a copied or
    // older prefix may lack them.
    for (const char* sub : {"/tmp", "/cache"})
        if (::mkdir((c.prefix.path + sub).c_str(), 0700) != 0 && errno != EEXIST)
            Fail(Errno("cannot make " + c.prefix.path + sub));
    std::vector<std::string> missing = view.missing;
    for (const std::string& line : Confine(c, c.view)) missing.push_back(line);
    if (c.view) DropCapabilities();
    if (!c.view && !c.prepare) MakeDosDevices(c, false);

    // A file size limit makes a write fail (EFBIG), rather than end the program.
    ::signal(SIGXFSZ, SIG_IGN);
    Launcher launcher(c, c.view);
    if (!c.prepare) launcher.StartServer();
    std::string text;
    for (const std::string& line : missing) text += line + "\n";
    if (!Send(kControl, Kind::Ready, text)) return 1;
    return launcher.Serve();
}
