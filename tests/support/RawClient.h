#pragma once
// A client of the wire protocol that can also misbehave: send anything, stop half-way, reset
// the connection. For the load and hostile-client tests.

#include <string>

class RawClient {
public:
    explicit RawClient(int port);  // connects to 127.0.0.1:port; throws when it cannot
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // False when the connection no longer takes bytes.
    bool Send(const std::string& bytes);
    // Everything the server sends until it closes (or timeoutMs passes: then timedOut is set).
    std::string ReadToEnd(int timeoutMs, bool& timedOut);
    // Closes with a reset instead of an orderly end.
    void Reset();

    int Fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Bytes in /proc/<pid>/fd: the number of descriptors the process holds.
int OpenDescriptors(int pid);
// VmRSS of the process in kB.
long ResidentKb(int pid);
