#pragma once
// A child process, optionally confined by a Landlock ruleset (HostSandbox), optionally with pipes to its standard input and
// output, watched through a pidfd so that its end is seen even while other processes (Wine's
// server) still hold its pipes open. Every wait on it has a deadline and ends early when the
// abandon descriptor (if set) becomes readable. Killed and reaped by the destructor.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    // Pipes: standard input and output are pipes to us, standard error is ours. Quiet: all
    // three are /dev/null. Socket: standard input is a SOCK_SEQPACKET socket to us (Control()),
    // standard output /dev/null, standard error a pipe to us (ErrorOutput()).
    enum class Io { Pipes, Quiet, Socket };
    enum class IoResult { Done, Deadline, Ended, Abandoned };

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Where the child runs, besides its input and output.
    struct Setting {
        std::string folder;  // its working folder; empty: ours
        int ruleset = -1;    // a Landlock ruleset it is confined by from its start; -1: none
        // New mount, PID, network, IPC and UTS namespaces, in which the child is PID 1; unless
        // we are root, in a new user namespace too, in which the child is uid and gid 0, that
        // is ours.
        bool namespaces = false;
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
    // Takes over a process that another started (the encoder host's launcher): our ends of its
    // input and output, and a pidfd. end ends it (if it still runs) and returns its wait
    // status, or -1 when that is not known.
    void Adopt(int in, int out, int pidfd, std::function<int()> end);
    // Socket: our end of the control socket, and of the child's standard error (-1: none).
    int Control() const { return control_; }
    int ErrorOutput() const { return err_; }
    // A descriptor whose output every wait drains into sink as it comes (-1: none).
    void SetDrain(int fd, std::function<void(std::string_view)> sink)
    {
        drainFd_ = fd;
        drain_ = std::move(sink);
    }
    // Reads what fd has now into the sink.
    void Drain();
    // True when the child could not be started because the kernel (or a service manager's
    // filter) refused the namespaces.
    bool NamespacesRefused() const { return namespacesRefused_; }
    // Bytes written to the child's input that it has not read.
    int Unread() const;
    // False once the child has ended (its end is noted then).
    bool Running() { return (pid_ > 0 || adoptedEnd_) && !Reap(false); }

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
    std::function<int()> adoptedEnd_;  // set for an adopted child
    int control_ = -1;
    int err_ = -1;
    int drainFd_ = -1;
    std::function<void(std::string_view)> drain_;
    bool namespacesRefused_ = false;
    int in_ = -1;   // our end of the child's standard input
    int out_ = -1;  // our end of the child's standard output
    int abandonFd_ = -1;
    bool ended_ = false;
    int status_ = 0;
};
