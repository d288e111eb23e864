/*
 * Attaches strace to a live process, drives a caller-supplied load through it, then turns the
 * trace file into per-request averages. The load starts only once /proc shows a tracer on the
 * threads, and the trace is parsed only after strace has been interrupted and waited for. Parsing
 * tallies calls by thread and name; the tallies are then ranked by thread total to fill the
 * result.
 */
#include "SyscallCount.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

// True once every thread of the process has a tracer.
bool AllThreadsTraced(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    int threads = 0;
    // With the error code overload a missing process gives an empty loop instead of an exception,
    // so the result is false and the caller keeps polling until its deadline.
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        ++threads;
        const std::string status = ReadFileBytes(task.path().string() + "/status");
        const size_t at = status.find("TracerPid:");
        // The 10 skips "TracerPid:" itself; atoi passes over the blank after it, and 0 means no
        // tracer.
        if (at == std::string::npos || std::atoi(status.c_str() + at + 10) == 0) return false;
    }
    return threads > 0;
}

}  // namespace

SyscallCount CountSyscalls(pid_t pid, int requests, const std::function<void()>& run,
                           const std::string& scratch)
{
    const std::string trace = scratch + "/strace.txt";
    BackgroundProcess strace("/usr/bin/strace", {"-f", "-qq", "-o", trace, "-p", std::to_string(pid)},
                             scratch + "/strace.out", scratch + "/strace.err");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!AllThreadsTraced(pid)) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("strace could not attach: " + ReadFileBytes(scratch + "/strace.err"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run();
    // The interrupt makes strace detach and finish its output, so it must have ended before the
    // trace is opened.
    strace.Signal(SIGINT);
    strace.Wait(10000);

    // "TID name(args) = result", or "TID name(args <unfinished ...>" and later
    // "TID <... name resumed> ...": each call counted once, where it started.
    std::map<std::string, std::map<std::string, int>> perThread;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string tid, call;
        fields >> tid >> call;
        // Skips the second half of a split call, exit lines ("+++") and signal lines ("---"). From
        // "812 read(5, ..." the name kept is "read", under thread "812".
        if (call.empty() || call.rfind("<...", 0) == 0 || call == "+++" || call == "---") continue;
        const size_t paren = call.find('(');
        if (paren == std::string::npos || paren == 0) continue;
        ++perThread[tid][call.substr(0, paren)];
    }
    // Its calls per request, the most frequent first.
    auto describe = [requests](const std::map<std::string, int>& calls) {
        std::vector<std::pair<int, std::string>> sorted;
        for (const auto& [name, n] : calls) sorted.emplace_back(n, name);
        std::sort(sorted.rbegin(), sorted.rend());
        std::string text;
        char part[64];
        for (const auto& [n, name] : sorted) {
            std::snprintf(part, sizeof part, "%s%s %.1f", text.empty() ? "" : ", ", name.c_str(),
                          static_cast<double>(n) / requests);
            text += part;
        }
        return text;
    };
    // Points into perThread, which must stay unchanged from here on.
    std::vector<std::pair<int, const std::map<std::string, int>*>> threads;
    for (const auto& [tid, calls] : perThread) {
        int total = 0;
        for (const auto& [name, n] : calls) total += n;
        threads.emplace_back(total, &calls);
    }
    std::sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    SyscallCount count;
    for (size_t i = 0; i < threads.size(); ++i) {
        // With 1000 requests, a thread with 2500 calls gives 2.5 and is listed; one with 400 gives
        // 0.4 and, unless it is the busiest, adds only to All.
        const double perRequest = static_cast<double>(threads[i].first) / requests;
        count.All += perRequest;
        if (i == 0) {
            count.Busiest = perRequest;
            count.BusiestCalls = describe(*threads[i].second);
        } else if (perRequest >= 1.0) {
            count.OtherThreads.emplace_back(perRequest, describe(*threads[i].second));
        }
    }
    return count;
}
