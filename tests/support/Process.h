#pragma once
// Starting the deployed programs as real processes.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

struct ProcessResult {
    int exitCode = -1;  // -1 when it did not exit normally
    bool timedOut = false;  // killed after outliving its time
    std::string out;
    std::string err;
};

// Runs a program to its end, feeding `input` on standard input; `env` is set on top of this
// process's environment. A program still running after timeoutMs is killed.
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input = "",
                         const std::vector<std::pair<std::string, std::string>>& env = {},
                         int timeoutMs = 60000);

// A program running in the background; standard output and error go to files.
class BackgroundProcess {
public:
    BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                      const std::string& outFile, const std::string& errFile,
                      const std::vector<std::pair<std::string, std::string>>& env = {});
    ~BackgroundProcess();  // kills the process if it still runs
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    void Signal(int signal);
    pid_t Pid() const { return pid_; }
    // Waits up to timeoutMs for the exit; returns the exit code, -1 for a signal, -2 on timeout.
    int Wait(int timeoutMs);
    bool Running();

private:
    pid_t pid_ = -1;
};

// Changes `program` and `args` so that the program runs as the user nobody (group nogroup, no
// other groups) through setpriv, from a copy made in the folder `bin` with the deployed files
// `besides` next to it: the build folder may lie in a folder that only root can enter (a clone
// made by mktemp -d). So may a sanitizer's suppressions file: its options are added to `env`,
// naming a copy in `bin`. For a process that runs as root.
void RunAsNobody(const std::string& bin, const std::vector<std::string>& besides, std::string& program,
                 std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>>& env);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A socket listening on 127.0.0.1 at a port of its own, closed with the object: for a test
// that asks whether something connected to it.
class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool Listening() const { return port_ > 0; }
    int Port() const { return port_; }
    // Whether a connection came in (taken and closed), without waiting.
    bool Connected();

private:
    int fd_ = -1;
    int port_ = 0;
};
// Polls until a connection to 127.0.0.1:port succeeds.
bool WaitForPort(int port, int timeoutMs,
                 std::chrono::microseconds pollEvery = std::chrono::milliseconds(50));
