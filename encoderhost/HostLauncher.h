#pragma once
// lockserver's side of the encoder host's launcher (launcher/EncoderHostLauncher.cpp): the one
// confined process per prefix through which every Wine program of ours runs. It is started in
// namespaces of its own, with a clean environment and the view's parts handed over as
// descriptors; it answers on a control socket; its standard error (and so every Wine
// program's) comes back here, to be logged as the host's.
//
// Run as root, the launcher and all it starts run as an unprivileged user (nobody), to whom
// the prefix and the writable parts of the view are handed. Where the kernel or the service
// manager refuses user namespaces, it runs without them (Landlock and seccomp only, and what
// that leaves open said in Unconfined()); never so as root.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"

class HostLauncher {
public:
    using Clock = ChildProcess::Clock;

    struct Settings {
        std::string program;  // encoderhost-launcher
        std::string prefix;
        bool prepare = false;  // the prefix is being made: bound writable, no warm server
        std::vector<std::string> readOnly;
        std::vector<std::string> readWrite;
        std::vector<std::string> devices;
        std::vector<std::pair<int, std::string>> ports;  // COM number, device
        std::vector<std::string> env;
        std::string server;             // Wine's server, kept warm; empty: none
        std::vector<std::string> warm;  // starts Wine's services; empty: nothing
        int landlockAbi = -1;           // -1: the kernel's
        bool namespaces = true;
        std::function<void(const std::string&)> log;
    };

    HostLauncher() = default;
    ~HostLauncher() { Stop(); }
    HostLauncher(const HostLauncher&) = delete;
    HostLauncher& operator=(const HostLauncher&) = delete;

    // Starts the launcher and waits until it is ready. False with error set otherwise.
    bool Start(Settings settings, Clock::time_point deadline, int abandonFd, std::string& error);
    // Ends it and everything it started.
    void Stop();
    bool Running() { return process_.Running(); }
    // What its walls leave open here, one log line each; empty when all of them hold.
    const std::vector<std::string>& Unconfined() const { return unconfined_; }
    // Whether the launcher runs in its namespaces.
    bool InNamespaces() const { return inNamespaces_; }

    // Runs argv inside to its end before the deadline; true when it exits with status 0.
    bool Run(const std::vector<std::string>& argv, Clock::time_point deadline, int abandonFd,
             std::string& error);
    // Starts a host (argv) and hands it to host, whose Kill ends it with all it started.
    bool StartHost(const std::vector<std::string>& argv, ChildProcess& host, Clock::time_point deadline,
                   int abandonFd, std::string& error);

    // Logs what the programs inside wrote to their standard error so far.
    void DrainErrors();
    // Who runs the host when this process is root: the owner of the prefix when that is not
    // root (the service's user, say), else nobody; its group that of the serial device, else
    // the user's own.
    static std::pair<uid_t, gid_t> HostIdentity(const std::string& prefix, const std::vector<std::string>& devices);

private:
    bool Exchange(char kind, const std::string& body, Clock::time_point deadline, int abandonFd,
                  std::string& reply, std::vector<int>& fds, std::string& error);
    int EndHost();
    void TakeErrors(std::string_view text);
    bool StartProcess(bool namespaces, Clock::time_point deadline, int abandonFd, std::string& error);

    Settings settings_;
    ChildProcess process_;
    std::vector<std::string> unconfined_;
    bool inNamespaces_ = false;
    std::string partial_;  // a line of standard error not ended yet
    int linesThisMinute_ = 0;
    int droppedLines_ = 0;
    Clock::time_point minuteStart_;
};
