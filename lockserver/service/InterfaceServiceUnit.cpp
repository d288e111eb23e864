#include "service/InterfaceServiceUnit.h"

#include <exception>

TInterfaceService::TInterfaceService(InterfaceKind kind, const TSysOption& sysOption,
                                     TcpListener::Serve serve)
    : kind_(kind), sysOption_(sysOption), listener_(std::move(serve))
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
    try {
        listener_.Start(InterfacePort(kind_, sysOption_));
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
