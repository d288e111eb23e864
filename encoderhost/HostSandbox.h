#pragma once
// The kernel's walls around a maker's DLL: a Landlock ruleset, made in our process and applied
// by the child just before it executes Wine, so that it holds for the encoder host, Wine's
// server and every process they start. Outside the rules nothing of the file system is
// reachable, no TCP port can be bound or connected to, no signal reaches a process outside the
// domain (this program among them), and, as for any Landlock domain, no process outside it can
// be traced (so neither its memory nor its /proc entries beyond the basics can be read).
//
// The constants come from the kernel's documentation; the system's headers may describe an
// older Landlock.

#include <string>
#include <vector>

class HostSandbox {
public:
    // What the domain may reach; a path that does not exist is left out.
    struct Paths {
        std::vector<std::string> execute;    // read and execute (the system's programs)
        std::vector<std::string> read;       // read only (folders or files)
        std::vector<std::string> readWrite;  // read, write, make and remove below
        std::vector<std::string> devices;    // read, write and device control (ioctl)
    };

    // The kernel's Landlock version: 0 when it has none (or it is switched off).
    static int KernelAbi();

    // A ruleset for paths, with what the kernel's version (capped at abi when given, for tests)
    // can enforce. Without Landlock the sandbox is empty, and Unconfined() says so.
    explicit HostSandbox(const Paths& paths, int abi = -1);
    ~HostSandbox();
    HostSandbox(HostSandbox&& other) noexcept;
    HostSandbox& operator=(HostSandbox&& other) noexcept;
    HostSandbox(const HostSandbox&) = delete;
    HostSandbox& operator=(const HostSandbox&) = delete;

    // The ruleset to apply in the child; -1: none.
    int Ruleset() const { return ruleset_; }
    // The Landlock version the ruleset uses: 0 when there is none.
    int Abi() const { return ruleset_ >= 0 ? abi_ : 0; }
    // What this kernel leaves unconfined, as one log line; empty when everything above holds.
    const std::string& Unconfined() const { return unconfined_; }

    // In a child between fork and exec (async-signal-safe): no new privileges, then the
    // ruleset. False when it could not be applied.
    static bool Apply(int ruleset);

private:
    int ruleset_ = -1;
    int abi_ = 0;
    std::string unconfined_;
};
