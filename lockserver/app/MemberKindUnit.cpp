// The member-card kind: the reader that "Option.ini" names, if any, behind its lock.

#include <memory>

#include "app/InterfaceKindTableUnit.h"
#include "member/BaseMemberUnit.h"
#include "member/MemberMessageHandlerUnit.h"
#include "service/AnswerUnit.h"
#include "service/LockedDeviceUnit.h"

namespace {

class TMemberKind : public TKindParts {
public:
    explicit TMemberKind(const ProcessParts& process)
        : log_(process.Log),
          device_(CreateMemberDevice(process.IniPath, process.DataDir, process.Log)),
          member_(device_.get())
    {
    }

    TcpListener::Serve Handler() override
    {
        return Answering([this](const std::string& text) {
            return TMemberMessageHandler(log_, member_).HandleRequest(text);
        });
    }

    void Visit(IKindVisitor& visitor) override { visitor.Member(member_); }

private:
    TLogFile& log_;
    std::unique_ptr<TBaseMember> device_;
    TLockedDevice<TBaseMember> member_;
};

}  // namespace

std::unique_ptr<TKindParts> BuildMemberKind(const ProcessParts& process)
{
    return std::make_unique<TMemberKind>(process);
}
