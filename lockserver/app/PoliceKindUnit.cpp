// The police kind: the guest source that "Option.ini" names, if any, behind its lock.

#include <memory>

#include "app/InterfaceKindTableUnit.h"
#include "police/BasePoliceUnit.h"
#include "police/PoliceMessageHandlerUnit.h"
#include "service/AnswerUnit.h"
#include "service/LockedDeviceUnit.h"

namespace {

class TPoliceKind : public TKindParts {
public:
    explicit TPoliceKind(const ProcessParts& process)
        : log_(process.Log),
          device_(CreatePoliceDevice(process.IniPath, process.DataDir, process.Log)),
          police_(device_.get())
    {
    }

    TcpListener::Serve Handler() override
    {
        return Answering([this](const std::string& text) -> std::optional<std::string> {
            return TPoliceMessageHandler(log_, police_).HandleRequest(text);
        });
    }

    void Visit(IKindVisitor& visitor) override { visitor.Police(police_); }

private:
    TLogFile& log_;
    std::unique_ptr<TBasePolice> device_;
    TLockedDevice<TBasePolice> police_;
};

}  // namespace

std::unique_ptr<TKindParts> BuildPoliceKind(const ProcessParts& process)
{
    return std::make_unique<TPoliceKind>(process);
}
