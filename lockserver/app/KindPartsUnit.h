#pragma once
// What one interface kind adds to the process: its store and devices, its request handler, and
// the devices that the window's Option and Test actions work. Built by the kind's row of the table
// (InterfaceKindTableUnit.h) once the settings and the log exist; freed, devices first, once
// the listener has stopped.

#include <string>

#include "gui/LockWindowUnit.h"
#include "net/TcpListener.h"
#include "service/InterfaceKindUnit.h"

class TLinkStatus;
class TLogFile;
class TOption;
class TSysOption;

// The process-wide objects every kind is built from.
struct ProcessParts {
    InterfaceKind Kind;
    std::string DataDir;  // with a trailing slash
    std::string IniPath;  // "Option.ini" in DataDir
    TOption& Option;
    TSysOption& SysOption;
    TLogFile& Log;
    ILockWindow* Window;  // none headless; else errors are also shown in a box
};

class TKindParts {
public:
    virtual ~TKindParts() = default;
    TKindParts() = default;
    TKindParts(const TKindParts&) = delete;
    TKindParts& operator=(const TKindParts&) = delete;

    // Called on the listener's threads, one call per request.
    virtual TcpListener::Serve Handler() = 0;
    // True when the handler never blocks, so that the listener serves requests on the thread
    // that read them (TcpListener's serveOnIoThread).
    virtual bool HandlerNeverBlocks() const { return false; }
    // Hands the kind's devices to the window's actions, which run on the window's thread.
    virtual void Visit(IKindVisitor& visitor) = 0;
    // The process is stopping; called before the listener stops, from another thread than the
    // requests': a device call that may never return is given up, so that the stop does not
    // wait for it.
    virtual void Stopping() {}
    // The state of the kind's outbound link, when it has one (the door-lock kind's FIAS link).
    virtual TLinkStatus* LinkStatus() { return nullptr; }
};
