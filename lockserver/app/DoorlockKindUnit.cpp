// The door-lock kind: the record store (two connections: one read at card operations' turns,
// one written by the record committer), the encoder library and its driver, and the encoder
// station that gives card operations their turn.

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/InterfaceKindTableUnit.h"
#include "doorlock/EncoderLibraryUnit.h"
#include "doorlock/OptionUnit.h"
#include "doorlock/QXLOCKSDK.h"
#include "doorlockservice/DoorlockMessageHandlerUnit.h"
#include "doorlockservice/DoorlockRecordStoreUnit.h"
#include "doorlockservice/DoorlockServicesUnit.h"
#include "doorlockservice/EncoderStationUnit.h"
#include "doorlockservice/RecordCommitterUnit.h"
#include "fias/FiasKeyServiceUnit.h"
#include "fias/FiasLinkModuleUnit.h"
#include "fias/FiasLinkUnit.h"
#include "fias/FiasOptionUnit.h"
#include "platform/CodePage.h"
#include "platform/ReplaceableFile.h"
#include "service/LinkStatusUnit.h"
#include "service/LogFileUnit.h"
#include "service/SysOptionUnit.h"

namespace {

// "nobody (uid 65534)", or the number alone when the user has no name.
std::string UserName(uid_t uid)
{
    struct passwd entry{};
    struct passwd* found = nullptr;
    char buffer[4096];
    const std::string number = "uid " + std::to_string(uid);
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found) return number;
    return std::string(found->pw_name) + " (" + number + ")";
}

// A library that the program's own user could replace is refused, like one that cannot be
// loaded: a break-in as that user would otherwise stay in the program for good, and reach
// whoever tries the library by hand later. Root is not asked: whoever could replace root's
// files owns the machine already.
bool RefusesEncoderLibrary(const ProcessParts& process)
{
    const std::string& setting = process.Option.EncoderLibrary;
    if (setting.empty() || ::geteuid() == 0) return false;
    const std::string path = TEncoderLibrary::PathOf(setting, process.DataDir);
    const FileUser user = FileUser::Effective();
    const std::optional<std::string> why = WhyUserCouldReplace(path, user);
    if (!why) return false;
    const std::string reason =
        "the user " + UserName(user.uid) + " that runs lockserver could replace it: " + *why;
    process.Log.WriteLog("拒绝加载门锁接口库 " + path + ": " + reason);
    std::cerr << "lockserver: refusing the encoder library " << path << ": " << reason << std::endl;
    if (process.Window) process.Window->ShowError("拒绝加载门锁接口库 " + path + ":\n" + reason);
    return true;
}

// The encoder library that "EncoderLibrary" names. A maker's DLL needs a Wine prefix, made at
// the first start, which takes a while: that is said first. A library that cannot be loaded
// stops the program, as the program cannot do its work without it: said on standard error (or
// in the error box) and in the log; so does one that is refused. Nothing when it could not be
// loaded.
std::unique_ptr<TEncoderLibrary> LoadEncoderLibrary(const ProcessParts& process)
{
    if (RefusesEncoderLibrary(process)) return nullptr;
    const TOption& option = process.Option;
    TLogFile& log = process.Log;
    if (TEncoderLibrary::MakesWinePrefix(option, process.DataDir)) {
        const std::string prefix = TEncoderLibrary::WinePrefixOf(process.DataDir);
        std::cout << "lockserver: preparing the Wine prefix " << prefix
                  << " for the encoder library (first start, this takes a minute)" << std::endl;
        log.WriteLog("正在创建Wine环境 " + prefix);
    }
    std::string error;
    std::unique_ptr<TEncoderLibrary> library = TEncoderLibrary::Load(option, process.DataDir, log, error);
    if (library) return library;
    const std::string setting = option.EncoderLibrary.empty() ? "libqxlocksdk.so" : option.EncoderLibrary;
    log.WriteLog("无法加载门锁接口库 " + setting + ": " + error);
    std::cerr << "lockserver: cannot load the encoder library " << setting << ": " << error << std::endl;
    if (process.Window) process.Window->ShowError("无法加载门锁接口库 " + setting + ":\n" + error);
    return nullptr;
}

// How long a batch of records may wait for another writer's lock of the store, retries
// included: well inside the time a desk waits for its answer.
std::chrono::milliseconds LockWait(const TSysOption& sysOption)
{
    const std::chrono::milliseconds bound = TRecordCommitter::kLockWait;
    if (sysOption.RequestTimeoutSeconds <= 0) return bound;
    return std::min(bound, std::chrono::milliseconds(sysOption.RequestTimeoutSeconds * 1000LL / 3));
}

// A start-up error of the kind: in the log, on standard error and, with a window, in a box.
void TellStartError(const ProcessParts& process, const std::string& line)
{
    process.Log.WriteLog(line);
    std::cerr << "lockserver: " << line << std::endl;
    if (process.Window) process.Window->ShowError(line);
}

// The FIAS link's settings, checked; nothing (after the error was told) when they cannot be used.
std::unique_ptr<TFiasOption> LoadFiasOption(const ProcessParts& process)
{
    auto option = std::make_unique<TFiasOption>(process.IniPath);
    option->Load();
    if (!option->Configured()) return option;
    process.Log.WriteLog(option->LogLine());
    const std::string error = option->Check();
    if (error.empty()) return option;
    TellStartError(process, error);
    return nullptr;
}

class TDoorlockKind : public TKindParts {
public:
    // The stores are open (a failure to connect was logged and start-up goes on); the library
    // is loaded, and the driver exists only once it did load.
    TDoorlockKind(const ProcessParts& process, std::unique_ptr<TDoorlockRecordStore> reading,
                  std::unique_ptr<TDoorlockRecordStore> writing, std::unique_ptr<TFiasOption> fiasOption)
        : process_(process),
          fiasOption_(std::move(fiasOption)),
          reading_(std::move(reading)),
          writing_(std::move(writing)),
          records_(*reading_, *writing_, LockWait(process.SysOption)),
          library_(LoadEncoderLibrary(process))
    {
        if (!library_) return;
        driver_ = std::make_unique<TQXLOCKSDK>(process.Option, process.Log, library_->Api());
        if (ILockWindow* window = process.Window)
            driver_->SetOptionsDialog([this, window, &option = process.Option] {
                window->ShowDriverOptions(option, [this](const std::string& hotelId, HotelIdAnswer done) {
                    TryHotelId(hotelId, std::move(done));
                });
            });
        // The port's outcome is only logged; a hotel identifier that the library refuses is
        // told as a start-up error (the log has it from the driver), though the start goes on.
        driver_->OpenPort();
        if (const std::string& refusal = driver_->HotelIdRefusalLine(); !refusal.empty()) {
            std::cerr << "lockserver: " << refusal << std::endl;
            if (process.Window) process.Window->ShowError(refusal);
        }
        services_ = std::make_unique<DoorlockServices>(
            DoorlockServices{process.SysOption, records_, driver_.get(), &station_});
        services_->Link = &linkStatus_;
        if (fiasOption_->Configured()) StartFiasLink();
    }

    // The listener has stopped: its connections are closed, so queued card operations have
    // been dropped. Closing the station waits for the one at the encoder (and cancels anything
    // still queued); nothing uses the driver or the reading store after it. The committer then
    // commits what the last turns left (their answers go nowhere: the connections are closed).
    // Then the port closes, and the driver, the library and the stores are freed in that order.
    ~TDoorlockKind() override
    {
        fiasLink_.reset();
        station_.Close();
        records_.Close();
        if (driver_) driver_->ClosePort();
        services_.reset();
        driver_.reset();
    }

    bool Ready() const { return driver_ != nullptr && linkReady_; }

    TcpListener::Serve Handler() override
    {
        return [this](RequestConnection& connection, const std::string& text) {
            TDoorlockMessageHandler(process_.Log, *services_).HandleRequest(connection, text);
        };
    }

    // The handler reads the request and queues its card operation at the station, whose own
    // thread runs it: it never waits for the encoder or the store, so the listener's I/O thread
    // serves it.
    bool HandlerNeverBlocks() const override { return true; }

    void Visit(IKindVisitor& visitor) override { visitor.Doorlock(*services_); }

    // A card operation stuck in a maker's library would hold the station's Close for its whole
    // deadline (longer than a service manager waits): its call is abandoned, and it fails.
    void Stopping() override
    {
        if (!driver_) return;
        if (keyService_) keyService_->StopTaking();
        driver_->AbandonCalls();
        // The abandoned operation fails at once: its desk is told so (and its record kept)
        // before the listener closes the connection. Bounded, as new requests may still come.
        using namespace std::chrono_literals;
        if (station_.WaitIdleFor(2s)) records_.WaitIdleFor(2s);
        // The PMS has its answers by now; the link ends with LE.
        if (fiasLink_) fiasLink_->Stop();
    }

    TLinkStatus* LinkStatus() override { return fiasOption_->Configured() ? &linkStatus_ : nullptr; }

private:
    // The settings dialog's check of a hotel identifier, on the encoder at the station's turn
    // like any card operation; done gets the refusal (empty: taken, or not asked).
    void TryHotelId(const std::string& hotelId, HotelIdAnswer done)
    {
        station_.Post([this, hotelId, done = std::move(done)](StationTurn turn) {
            done(turn == StationTurn::Run ? driver_->HotelIdRefusal(hotelId) : std::string());
        });
    }

    void StartFiasLink()
    {
        std::string error;
        codePage_ = TCodePage::Open(fiasOption_->CodePage, error);
        keyService_ = std::make_unique<TFiasKeyService>(*fiasOption_, *codePage_, process_.Log, *services_);
        TFiasLinkSettings settings;
        settings.Host = fiasOption_->PmsHost;
        settings.Port = fiasOption_->PmsPort;
        settings.Tls = fiasOption_->Tls;
        settings.CaFile = fiasOption_->TlsCaFile;
        settings.CertFile = fiasOption_->TlsCertFile;
        settings.KeyFile = fiasOption_->TlsKeyFile;
        // The link's code is a module of its own; a station whose link is configured does not
        // start without it.
        const FiasLinkFunctions* link = LoadFiasLink(error);
        if (!link) {
            TellStartError(process_, "FiasOption: the FIAS link cannot be loaded: " + error);
            linkReady_ = false;
            return;
        }
        try {
            fiasLink_ = link->Open(
                settings, *codePage_, process_.Log, linkStatus_,
                [service = keyService_.get()](const TFiasRecord& record, const TFiasExchange& exchange) {
                    service->Handle(record, exchange);
                });
        } catch (const std::exception& e) {
            TellStartError(process_, e.what());
            linkReady_ = false;
            return;
        }
        fiasLink_->Start();
    }

    const ProcessParts& process_;
    const std::unique_ptr<TFiasOption> fiasOption_;
    std::unique_ptr<TDoorlockRecordStore> reading_;
    std::unique_ptr<TDoorlockRecordStore> writing_;
    TRecordCommitter records_;  // from here until it closes, the writing store is its thread's
    std::unique_ptr<TEncoderLibrary> library_;
    std::unique_ptr<TQXLOCKSDK> driver_;
    std::unique_ptr<DoorlockServices> services_;
    // From here until it closes, the encoder and the reading store are used at its turns only.
    TEncoderStation station_;
    // The FIAS link, when configured: it hands key records to the key service, which queues
    // them at the station. Stopped (and freed) before the station closes.
    TLinkStatus linkStatus_;
    std::unique_ptr<TCodePage> codePage_;
    std::unique_ptr<TFiasKeyService> keyService_;
    std::unique_ptr<IFiasLink> fiasLink_;
    bool linkReady_ = true;
};

}  // namespace

std::unique_ptr<TKindParts> BuildDoorlockKind(const ProcessParts& process)
{
    // A connection string cut at the settings reader's limit may have lost what came last (its
    // sslmode, say): the records must not go elsewhere or less safely than the setting says.
    if (process.SysOption.RecordStoreCut) {
        const std::string line = TSysOption::CutValueLine("RecordStore", "it is not used");
        process.Log.WriteLog(line);
        std::cerr << "lockserver: " << line << std::endl;
        if (process.Window) process.Window->ShowError(line);
        return nullptr;
    }
    std::string error;
    std::unique_ptr<TDoorlockRecordStore> writing =
        OpenRecordStore(process.SysOption.RecordStore, process.DataDir, process.Log, error);
    std::unique_ptr<TDoorlockRecordStore> reading;
    // The same store: a failure to open it is told once, by the first connection.
    if (writing)
        reading = OpenRecordStore(process.SysOption.RecordStore, process.DataDir, process.Log, error,
                                  false);
    if (!reading) {
        // An installation without PostgreSQL support: the records must not go unkept.
        const std::string line = "RecordStore: PostgreSQL support cannot be loaded: " + error;
        process.Log.WriteLog(line);
        std::cerr << "lockserver: " << line << std::endl;
        if (process.Window) process.Window->ShowError(line);
        return nullptr;
    }
    std::unique_ptr<TFiasOption> fiasOption = LoadFiasOption(process);
    if (!fiasOption) return nullptr;
    auto kind = std::make_unique<TDoorlockKind>(process, std::move(reading), std::move(writing),
                                                std::move(fiasOption));
    if (!kind->Ready()) return nullptr;
    return kind;
}
