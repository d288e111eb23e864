/*
 * Builds a Landlock ruleset from lists of paths and puts it on the calling process. The
 * constructor settles the version, creates the ruleset with the rights that version knows, and
 * adds one rule for each path it can open; what stays open is kept as a log line. The object owns
 * the ruleset's descriptor, and moving hands it on. Apply is static and takes only the descriptor,
 * so a child can call it without touching the object.
 */
#include "HostSandbox.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace {

// System call numbers and flags of Landlock (the kernel's include/uapi/linux/landlock.h).
#ifndef SYS_landlock_create_ruleset
constexpr long SYS_landlock_create_ruleset = 444;
constexpr long SYS_landlock_add_rule = 445;
constexpr long SYS_landlock_restrict_self = 446;
#endif
// With this flag the create call returns the supported version instead of a descriptor.
constexpr uint32_t kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

constexpr uint64_t kExecute = 1ull << 0;
constexpr uint64_t kWriteFile = 1ull << 1;
constexpr uint64_t kReadFile = 1ull << 2;
constexpr uint64_t kReadDir = 1ull << 3;
constexpr uint64_t kRemoveDir = 1ull << 4;
constexpr uint64_t kRemoveFile = 1ull << 5;
constexpr uint64_t kMakeChar = 1ull << 6;
constexpr uint64_t kMakeDir = 1ull << 7;
constexpr uint64_t kMakeReg = 1ull << 8;
constexpr uint64_t kMakeSock = 1ull << 9;
constexpr uint64_t kMakeFifo = 1ull << 10;
constexpr uint64_t kMakeBlock = 1ull << 11;
constexpr uint64_t kMakeSym = 1ull << 12;
constexpr uint64_t kRefer = 1ull << 13;     // version 2
constexpr uint64_t kTruncate = 1ull << 14;  // version 3
constexpr uint64_t kIoctlDev = 1ull << 15;  // version 5

constexpr uint64_t kBindTcp = 1ull << 0;     // version 4
constexpr uint64_t kConnectTcp = 1ull << 1;  // version 4

constexpr uint64_t kScopeAbstractUnixSocket = 1ull << 0;  // version 6
constexpr uint64_t kScopeSignal = 1ull << 1;              // version 6

// Field order and widths are the kernel's. Each later version appended a field, so a shorter size
// describes an older struct: 8, 16 or 24 bytes.
struct RulesetAttr {
    uint64_t handledAccessFs;
    uint64_t handledAccessNet;
    uint64_t scoped;
};

// The kernel's struct is packed too: 12 bytes, with no padding after parentFd.
struct __attribute__((packed)) PathBeneathAttr {
    uint64_t allowedAccess;
    int32_t parentFd;
};

// Every file-system right that a kernel of this version knows.
uint64_t FsRights(int abi)
{
    uint64_t rights = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile |
                      kMakeChar | kMakeDir | kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
    // The kernel refuses a whole ruleset that names a right it does not know, so newer rights join
    // only from their version on.
    if (abi >= 2) rights |= kRefer;
    if (abi >= 3) rights |= kTruncate;
    if (abi >= 5) rights |= kIoctlDev;
    return rights;
}

// The rights that only apply to folders; a rule on a file may not name them.
constexpr uint64_t kFolderOnly = kReadDir | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir |
                                 kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym | kRefer;

std::string UnconfinedLine(int abi)
{
    // Each test below names what a version lacks: 3 lists TCP and signals, 4 signals only, 6
    // nothing, which gives an empty line.
    if (abi <= 0)
        return "内核没有Landlock(或已关闭): 卡机库不受限制, 可以读写本服务用户能读写的所有文件、"
               "连接网络、向本程序发信号";
    std::string what;
    auto add = [&](const char* part) { what += (what.empty() ? "" : "; ") + std::string(part); };
    if (abi < 3) add("截断文件(需要版本3)");
    if (abi < 4) add("TCP连接与监听(需要版本4)");
    if (abi < 6) add("向本程序发信号(需要版本6)");
    if (what.empty()) return {};
    return "内核的Landlock版本为" + std::to_string(abi) + ", 卡机库以下方面不受限制: " + what;
}

}  // namespace

int HostSandbox::KernelAbi()
{
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

HostSandbox::HostSandbox(const Paths& paths, int abi)
{
    const int kernel = KernelAbi();
    // A negative or too high abi becomes the kernel's; 0 stays 0 and makes no ruleset.
    if (abi < 0 || abi > kernel) abi = kernel;
    unconfined_ = UnconfinedLine(abi);
    abi_ = abi;
    if (abi <= 0) return;

    const uint64_t all = FsRights(abi);
    // Whatever is handled here is denied unless a rule grants it. No network rule is ever added,
    // so from version 4 all TCP binding and connecting is denied.
    RulesetAttr attr{all, abi >= 4 ? kBindTcp | kConnectTcp : 0,
                     abi >= 6 ? kScopeAbstractUnixSocket | kScopeSignal : 0};
    // An older kernel takes only the fields it knows.
    const size_t size = abi >= 6 ? sizeof attr : abi >= 4 ? 2 * sizeof(uint64_t) : sizeof(uint64_t);
    ruleset_ = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (ruleset_ < 0) {
        ruleset_ = -1;
        unconfined_ = UnconfinedLine(0);
        return;
    }
    const uint64_t read = kReadFile | kReadDir;
    auto allow = [&](const std::vector<std::string>& list, uint64_t rights) {
        for (const std::string& path : list) {
            // O_PATH only names the place for the rule; a device is not really opened by it.
            const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
            if (fd < 0) continue;  // not there: nothing to allow
            // A rule may not name rights the ruleset does not handle: on version 1 the devices
            // lose kTruncate and kIoctlDev here.
            PathBeneathAttr rule{rights & all, fd};
            // A rule on a file takes only the rights that a file has.
            if (::syscall(SYS_landlock_add_rule, ruleset_, kRulePathBeneath, &rule, 0) != 0) {
                // A single file in readWrite is refused at first because of rights like kMakeReg;
                // the second try keeps reading, writing and truncating.
                rule.allowedAccess &= ~kFolderOnly;
                ::syscall(SYS_landlock_add_rule, ruleset_, kRulePathBeneath, &rule, 0);
            }
            ::close(fd);
        }
    };
    allow(paths.execute, read | kExecute);
    allow(paths.read, read);
    // Rules add up: a path also lying below an execute entry can still be executed.
    allow(paths.readWrite, all & ~kExecute);
    allow(paths.devices, kReadFile | kWriteFile | kTruncate | kIoctlDev);
}

HostSandbox::~HostSandbox()
{
    // A domain already applied in a child outlives this descriptor.
    if (ruleset_ >= 0) ::close(ruleset_);
}

HostSandbox::HostSandbox(HostSandbox&& other) noexcept
    : ruleset_(other.ruleset_), abi_(other.abi_), unconfined_(std::move(other.unconfined_))
{
    // Otherwise both destructors would close the same descriptor, perhaps after its number was
    // reused.
    other.ruleset_ = -1;
}

HostSandbox& HostSandbox::operator=(HostSandbox&& other) noexcept
{
    if (this != &other) {
        if (ruleset_ >= 0) ::close(ruleset_);
        ruleset_ = other.ruleset_;
        abi_ = other.abi_;
        unconfined_ = std::move(other.unconfined_);
        other.ruleset_ = -1;
    }
    return *this;
}

// The order matters: without no_new_privs the kernel refuses the ruleset to an unprivileged
// process. Both pass on through fork and exec and cannot be undone. A negative ruleset counts as
// success, with nothing applied.
bool HostSandbox::Apply(int ruleset)
{
    if (ruleset < 0) return true;
    // System calls made directly: the caller may be a child cloned from many threads.
    return ::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
}
