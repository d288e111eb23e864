#include "HostSeccomp.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

constexpr uint32_t kX32Bit = 0x40000000;
constexpr uint32_t kNamespaceFlags = CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER |
                                     CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWCGROUP;

// One architecture's system call numbers.
struct Calls {
    uint32_t arch;
    uint32_t socket, socketpair, clone, clone3, kill;
    std::vector<uint32_t> refused;  // always EPERM
};

const Calls kX86_64{AUDIT_ARCH_X86_64, 41, 53, 56, 435, 62,
                    // unshare setns mount umount2 pivot_root keyctl add_key request_key
                    // open_tree move_mount fsopen fsconfig fsmount fspick mount_setattr
                    {272, 308, 165, 166, 155, 250, 248, 249, 428, 429, 430, 431, 432, 433, 442}};
// A kernel that runs 32-bit programs takes their calls by these numbers (socketcall, which
// hides its arguments, stays: the network namespace holds there).
const Calls kI386{AUDIT_ARCH_I386, 359, 360, 120, 435, 37,
                  {310, 346, 21, 52, 217, 288, 286, 287, 428, 429, 430, 431, 432, 433, 442}};

uint32_t Errno(int e) { return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(e) & SECCOMP_RET_DATA); }

class Program {
public:
    void Add(sock_filter f) { code_.push_back(f); }
    void Load(uint32_t offset) { Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void Return(uint32_t value) { Add(BPF_STMT(BPF_RET | BPF_K, value)); }
    // if (A == value) return ret;
    void ReturnIf(uint32_t value, uint32_t ret)
    {
        Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
        Return(ret);
    }
    std::vector<sock_filter>& Code() { return code_; }

private:
    std::vector<sock_filter> code_;
};

constexpr uint32_t kNr = offsetof(seccomp_data, nr);
constexpr uint32_t kArch = offsetof(seccomp_data, arch);
constexpr uint32_t kArg0Low = offsetof(seccomp_data, args[0]);  // little-endian: the low word

void AddArchitecture(Program& p, const Calls& calls)
{
    // Entered with the call number in A.
    for (uint32_t nr : calls.refused) p.ReturnIf(nr, Errno(EPERM));
    p.ReturnIf(calls.clone3, Errno(ENOSYS));  // its flags cannot be seen: the C library falls back to clone
    // socket and socketpair: AF_UNIX only.
    for (uint32_t nr : {calls.socket, calls.socketpair}) {
        p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 4));
        p.Load(kArg0Low);
        p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 1));
        p.Return(SECCOMP_RET_ALLOW);
        p.Return(Errno(EAFNOSUPPORT));
    }
    // clone: no new namespaces.
    p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, calls.clone, 0, 4));
    p.Load(kArg0Low);
    p.Add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kNamespaceFlags, 0, 1));
    p.Return(Errno(EPERM));
    p.Return(SECCOMP_RET_ALLOW);
    // kill: one process at a time (pid > 0).
    p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, calls.kill, 0, 5));
    p.Load(kArg0Low);
    p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 2, 0));
    p.Add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80000000u, 1, 0));
    p.Return(SECCOMP_RET_ALLOW);
    p.Return(Errno(EPERM));
    p.Return(SECCOMP_RET_ALLOW);
}

}  // namespace

bool HostSeccomp::Apply()
{
    Program p;
    p.Load(kArch);
    // x86-64 (and its x32 calls, refused), then i386; any other architecture is refused.
    p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kX86_64.arch, 0, 0));  // target patched below
    const size_t toI386 = p.Code().size() - 1;
    p.Load(kNr);
    p.Add(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1));
    p.Return(Errno(EPERM));
    AddArchitecture(p, kX86_64);
    const size_t i386Start = p.Code().size();
    p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kI386.arch, 1, 0));
    p.Return(SECCOMP_RET_KILL_PROCESS);
    p.Load(kNr);
    AddArchitecture(p, kI386);
    // The x86-64 test falls through when equal and jumps to the i386 part otherwise.
    p.Code()[toI386].jf = static_cast<uint8_t>(i386Start - toI386 - 1);
    sock_fprog program{static_cast<unsigned short>(p.Code().size()), p.Code().data()};
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
