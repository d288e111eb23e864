#pragma once
// A child process, optionally confined by a Landlock ruleset (HostSandbox), optionally with pipes to its standard input and
// output, watched through a pidfd so that its end is seen even while other processes (Wine's
// server) still hold its pipes open. Every wait on it has a deadline and ends early when the
// abandon descriptor (if set) becomes readable. Killed and reaped by the destructor.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    // Pipes: standard input and output are pipes to us, standard error is ours. Quiet: all
    // three are /dev/null.
    enum class Io { Pipes, Quiet };
    enum class IoResult { Done, Deadline, Ended, Abandoned };

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Where the child runs, besides its input and output.
    struct Setting {
        std::string folder;  // its working folder; empty: ours
        int ruleset = -1;    // a Landlock ruleset it is confined by from its start; -1: none
    };

    // Starts argv[0] (a path) with the environment env ("NAME=value"). Descriptors above 2 are
    // not inherited. False with error set when it cannot be started (nor confined, when asked).
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, Io io,
               std::string& error, const Setting& setting);
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, Io io,
               std::string& error)
    {
        return Start(argv, env, io, error, Setting());
    }
    // False once the child has ended (its end is noted then).
    bool Running() { return pid_ > 0 && !Reap(false); }

    // A descriptor (not owned) that, once readable, ends every wait with Abandoned; -1: none.
    void SetAbandonFd(int fd) { abandonFd_ = fd; }

    // Writes all of data to the child's input, unless the deadline passes first (a child that
    // stopped reading) or the child no longer reads (Ended).
    IoResult Write(const uint8_t* data, size_t size, Clock::time_point deadline);
    // Reads exactly size bytes of the child's output, unless the deadline passes or the child
    // ends first. A child that closes its output is given until the deadline to end.
    IoResult Read(uint8_t* data, size_t size, Clock::time_point deadline);
    // Closes the child's input: a child that serves requests takes it as the end.
    void CloseInput();

    // Waits for the child to end until the deadline (or an abandon); true when it has ended.
    bool WaitUntil(Clock::time_point deadline) { return WaitForEnd(deadline) == IoResult::Ended; }
    // Ends the child now (SIGKILL) and reaps it.
    void Kill();
    // How the child ended: "exit status N" or "signal N"; empty while it runs.
    std::string EndDescription() const;
    // The exit status when the child exited; -1 otherwise.
    int ExitStatus() const;

private:
    // Waits until fd has one of events (Done; fd -1: never), the child ends, the deadline
    // passes or the abandon descriptor is readable.
    IoResult WaitFor(int fd, short events, Clock::time_point deadline);
    IoResult WaitForEnd(Clock::time_point deadline);
    // Notes the child's end when it has ended; true then.
    bool Reap(bool block);
    void CloseFds();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1;   // our end of the child's standard input
    int out_ = -1;  // our end of the child's standard output
    int abandonFd_ = -1;
    bool ended_ = false;
    int status_ = 0;
};
