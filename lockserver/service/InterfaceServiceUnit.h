#pragma once
// The service core: runs the process's interface kind. It owns the request listener, starts
// and stops it, and reports the start line, the stop line and a bind error to an observer
// (the main window, or standard output and error when headless).

#include <string>

#include "net/TcpListener.h"
#include "service/InterfaceKindUnit.h"

class TLogFile;
class TSysOption;

class IServiceObserver {
public:
    virtual ~IServiceObserver() = default;
    virtual void ShowLine(const std::string& line) = 0;
    virtual void ShowBindError(const std::string& error) = 0;
};

class TInterfaceService {
public:
    // serve is the kind's request handler; it runs on the listener's worker threads, or on its
    // I/O thread when it never blocks (TcpListener's serveOnIoThread). Trouble accepting
    // connections is written to the log (when given) and to standard error.
    TInterfaceService(InterfaceKind kind, const TSysOption& sysOption, TcpListener::Serve serve,
                      TLogFile* log = nullptr, bool neverBlocks = false);
    ~TInterfaceService();  // stops if still running
    TInterfaceService(const TInterfaceService&) = delete;
    TInterfaceService& operator=(const TInterfaceService&) = delete;

    // Shows the start line, then listens on the kind's port and the listen address, letting
    // in the allowed clients only (each unreadable entry of that list is logged and shown).
    // False (after the observer was told) when the port setting is not 1 to 65535, the
    // listen address cannot be read or the port cannot be bound; nothing is then served
    // until the next start.
    bool Start(IServiceObserver& observer);
    // Stops the listener (every connection closed, running requests waited for) and shows
    // the stop line. Does nothing when it was never started or has stopped already.
    void Stop();

    InterfaceKind Kind() const { return kind_; }
    std::string Title() const { return InterfaceTitle(kind_); }
    bool Active() const { return listener_.Active(); }
    // The listener's I/O thread took a task within `within` (the watchdog's proof of life).
    bool Responsive(std::chrono::milliseconds within) const { return listener_.Responsive(within); }
    int Port() const { return listener_.Port(); }

private:
    const InterfaceKind kind_;
    const TSysOption& sysOption_;
    TLogFile* const log_;
    TcpListener listener_;
    IServiceObserver* observer_ = nullptr;
};
