#pragma once
// A kind whose only part is one device behind its lock (member cards, police records): its
// handler answers each request from the device, and the window reaches the same device.

#include <memory>
#include <optional>
#include <string>

#include "app/KindPartsUnit.h"
#include "service/AnswerUnit.h"
#include "service/LockedDeviceUnit.h"

// RequestHandler: made from the log and the locked device for each request; its
// HandleRequest(text) gives the answer's text (or none). VisitDevice: the visitor's function
// for this kind's device.
template <class Device, class RequestHandler,
          void (IKindVisitor::*VisitDevice)(TLockedDevice<Device>&)>
class TDeviceKind : public TKindParts {
public:
    // device may be null: the kind then runs without one.
    TDeviceKind(TLogFile& log, std::unique_ptr<Device> device)
        : log_(log), device_(std::move(device)), locked_(device_.get())
    {
    }

    TcpListener::Serve Handler() override
    {
        return Answering([this](const std::string& text) -> std::optional<std::string> {
            return RequestHandler(log_, locked_).HandleRequest(text);
        });
    }

    void Visit(IKindVisitor& visitor) override { (visitor.*VisitDevice)(locked_); }

private:
    TLogFile& log_;
    std::unique_ptr<Device> device_;
    TLockedDevice<Device> locked_;
};
