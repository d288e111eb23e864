#include "service/InterfaceServiceUnit.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>

#include "service/LogFileUnit.h"
#include "service/SysOptionUnit.h"

namespace {

constexpr unsigned kWorkerThreads = 8;

// The log file may be what cannot be opened (out of descriptors), so the line also goes to
// standard error, whose descriptor is open already.
TcpListener::Report ListenerReport(TLogFile* log)
{
    return [log](const std::string& line) {
        if (log) log->WriteLog(line);
        std::cerr << "lockserver: " << line << std::endl;
    };
}

}  // namespace

TInterfaceService::TInterfaceService(InterfaceKind kind, const TSysOption& sysOption,
                                     TcpListener::Serve serve, TLogFile* log, bool neverBlocks)
    : kind_(kind),
      sysOption_(sysOption),
      log_(log),
      listener_(std::move(serve), kWorkerThreads, ListenerReport(log),
                std::chrono::seconds(std::max(sysOption.RequestTimeoutSeconds, 0)), neverBlocks)
{
}

TInterfaceService::~TInterfaceService()
{
    Stop();
}

bool TInterfaceService::Start(IServiceObserver& observer)
{
    observer_ = &observer;
    // The start line comes first, so it is shown even when the port cannot be bound.
    observer.ShowLine(InterfaceStartLine(kind_));
    const int port = InterfacePort(kind_, sysOption_);
    // The listener takes 0 as "any free port"; as a setting it is as wrong as 70000.
    if (port < 1 || port > 65535) {
        observer.ShowBindError("Invalid port number " + std::to_string(port) + ".");
        return false;
    }
    if (sysOption_.ListenAddressCut) {
        observer.ShowBindError(TSysOption::CutValueLine("ListenAddress", "it is not used"));
        return false;
    }
    TClientAllowList allowed = sysOption_.AllowedClientsCut
                                   ? TClientAllowList::Nobody()
                                   : TClientAllowList::Parse(sysOption_.AllowedClients);
    const auto report = [&](const std::string& line) {
        if (log_) log_->WriteLog(line);
        observer.ShowLine(line);
    };
    if (sysOption_.AllowedClientsCut) report(TSysOption::CutValueLine("AllowedClients", "it lets nobody in"));
    // Each entry that cannot be read lets nobody in; the operator must learn which one.
    for (const std::string& entry : allowed.Malformed())
        report("AllowedClients: cannot read \"" + entry + "\" as an address or network; it lets nobody in.");
    try {
        listener_.Start(port, sysOption_.ListenAddress, std::move(allowed));
        return true;
    } catch (const std::exception& e) {
        observer.ShowBindError(e.what());
        return false;
    }
}

void TInterfaceService::Stop()
{
    if (observer_ == nullptr) return;
    listener_.Stop();
    observer_->ShowLine(InterfaceStopLine());
    observer_ = nullptr;
}
