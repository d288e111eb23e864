#pragma once
// The window part of lockserver: a module of its own, loaded only when a window is wanted, so
// that the headless service never loads Qt. The entry creates it (which creates the
// application object), lets it show start-up errors and the driver's settings dialog, and
// runs the main window through it. Nothing in this header needs Qt.

#include <signal.h>

#include <functional>
#include <string>

#include "doorlockservice/DoorlockServicesUnit.h"
#include "net/TcpListener.h"
#include "service/InterfaceKindUnit.h"
#include "service/LockedDeviceUnit.h"

class TBaseMember;
class TBasePolice;
class TLogFile;
class TOption;
class TSysOption;

// Asks the encoder library whether it takes a hotel identifier, at the encoder's turn; the
// answer (empty: taken, or the library could not be asked; else the library's reason) comes
// on another thread.
using HotelIdAnswer = std::function<void(std::string refusal)>;
using HotelIdCheck = std::function<void(const std::string& hotelId, HotelIdAnswer answer)>;

// How the window meets a kind's devices: the kind calls the one function that fits it, and
// the window builds that kind's Option and Test actions.
class IKindVisitor {
public:
    virtual ~IKindVisitor() = default;
    virtual void Doorlock(const DoorlockServices& services) = 0;
    virtual void Member(TLockedDevice<TBaseMember>& member) = 0;
    virtual void Police(TLockedDevice<TBasePolice>& police) = 0;
};

class ILockWindow {
public:
    virtual ~ILockWindow() = default;

    // An error box for a start-up error (the text also went to the log and standard error).
    virtual void ShowError(const std::string& text) = 0;
    // The encoder driver's settings dialog, modal; check tries a hotel identifier on the
    // encoder before it is saved.
    virtual void ShowDriverOptions(TOption& option, HotelIdCheck check) = 0;
    // Shows the main window, which runs the kind's listener, until it is closed or a stop
    // signal closes it. visitKind hands the kind's devices to the window's actions; neverBlocks
    // says that serve may run on the listener's I/O thread; stopping is called once the window
    // has closed, before its listener stops.
    virtual int Run(InterfaceKind kind, TSysOption& sysOption, TLogFile& log,
                    TcpListener::Serve serve, bool neverBlocks,
                    const std::function<void(IKindVisitor&)>& visitKind,
                    const sigset_t& stopSignals, const std::function<void()>& stopping) = 0;
};

// The module's entry, looked up by this name. argc must outlive the window.
extern "C" ILockWindow* LockserverCreateWindow(int* argc, char** argv);
inline constexpr const char* kLockWindowEntry = "LockserverCreateWindow";
