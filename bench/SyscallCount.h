#pragma once
// System calls per request, counted with strace attached to a running server: a steadier
// measure than a rate on a noisy machine, since most of a request's cost on a virtual machine
// is entering and leaving the kernel.

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct SyscallCount {
    double All = 0;       // every thread of the process, per request
    double Busiest = 0;   // the thread that made the most (the serving thread), per request
    std::string BusiestCalls;  // its calls per request, the most frequent first ("read 2.0, ...")
    // Every other thread that made at least one call per request, the busiest first: its calls
    // per request, and what they were, as BusiestCalls.
    std::vector<std::pair<double, std::string>> OtherThreads;
};

// Attaches strace to every thread of `pid`, runs `requests` requests through `run`, detaches,
// and counts. strace's own output goes to `scratch`. Throws when strace cannot attach.
SyscallCount CountSyscalls(pid_t pid, int requests, const std::function<void()>& run,
                           const std::string& scratch);
