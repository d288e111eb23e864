#include "EncoderHostClient.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "PeFile.h"
#include "WinePrefix.h"

using namespace hostproto;

namespace {

// At Open, the host's first answer may wait for Wine's services to come up in a prefix just
// made; a card operation's host has its call's deadline.
constexpr int kStartSeconds = 30;
constexpr int kStartAttempts = 3;
// A call's time once the program is stopping: enough to close a port, well short of what a
// service manager waits for a stop.
constexpr auto kStoppingTime = std::chrono::seconds(2);

std::string Hex(uint64_t value, int digits)
{
    static const char* kDigits = "0123456789ABCDEF";
    std::string text = "0x";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) text += kDigits[(value >> shift) & 0xF];
    return text;
}

// The DLL as the host sees it: by its Linux path, since the prefix maps no drive to the root.
std::string WindowsPath(const std::string& path)
{
    std::string windows = "\\\\?\\unix" + std::filesystem::absolute(path).lexically_normal().string();
    for (char& c : windows)
        if (c == '/') c = '\\';
    return windows;
}

std::string BoundedText(const char* text, size_t limit)
{
    return std::string(text, strnlen(text, limit));
}

// Copies a text that came back into the caller's buffer, which holds at least the contracted
// length and its NUL.
void CopyOut(const std::string& text, size_t contracted, char* buffer)
{
    const size_t n = text.size() < contracted ? text.size() : contracted;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

}  // namespace

EncoderHostClient& EncoderHostClient::Instance()
{
    static EncoderHostClient client;
    return client;
}

EncoderHostClient::EncoderHostClient()
    : abandonFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // Without it (no descriptors left) a stop cannot cut a call short: it waits for the deadline.
    host_.SetAbandonFd(abandonFd_);
}

EncoderHostClient::~EncoderHostClient()
{
    Close();
    if (abandonFd_ >= 0) ::close(abandonFd_);
}

void EncoderHostClient::Abandon()
{
    // No lock: the lock is held by the call that this ends.
    abandoned_ = true;
    const uint64_t one = 1;
    // Fails only without the descriptor: the call then ends at its deadline.
    [[maybe_unused]] const ssize_t written = abandonFd_ >= 0 ? ::write(abandonFd_, &one, sizeof one) : 0;
}

bool EncoderHostClient::Open(Settings settings, std::string& error)
{
    std::lock_guard lock(mutex_);
    Close();
    TakeAbandon();
    abandoned_ = false;
    settings_ = std::move(settings);
    if (settings_.callSeconds <= 0) settings_.callSeconds = 30;

    const int bits = DllBits(settings_.dllPath, error);
    if (bits == 0) return false;
    const std::string hostExe =
        settings_.hostDir + (bits == 64 ? "/encoderhost64.exe" : "/encoderhost32.exe");
    if (::access(hostExe.c_str(), R_OK) != 0) {
        error = "the encoder host " + hostExe + " is missing";
        return false;
    }
    const WinePrefix prefix(settings_.winePrefix, settings_.wineDir, Launcher());
    const std::string loader = prefix.Loader(bits);
    if (::access(loader.c_str(), X_OK) != 0) {
        error = bits == 64 ? "Wine for 64-bit DLLs is not installed: no " + loader +
                                 " (apt install wine wine64)"
                           : "Wine for 32-bit DLLs is not installed: no " + loader +
                                 " (dpkg --add-architecture i386; apt install wine32; it needs a "
                                 "kernel that runs 32-bit programs)";
        return false;
    }
    if (::access(Launcher().c_str(), X_OK) != 0) {
        error = "the encoder host's launcher " + Launcher() + " is missing";
        return false;
    }
    if (!settings_.comDevice.empty()) {
        struct stat device {};
        if (::stat(settings_.comDevice.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) {
            error = "ComDevice " + settings_.comDevice + " is not a serial device (a character device such as "
                    "/dev/ttyUSB0)" + (::stat(settings_.comDevice.c_str(), &device) != 0 ? ": " + std::string(std::strerror(errno)) : "");
            return false;
        }
        if (settings_.comPort < 1 || settings_.comPort > 255) {
            error = "no COM port to map " + settings_.comDevice + " to (the port name is not COM1 to COM8)";
            return false;
        }
    }
    if (!prefix.Prepare(error)) return false;

    argv_ = {loader, hostExe, WindowsPath(settings_.dllPath)};
    launcherSettings_ = LauncherSettings(bits, hostExe);
    const int startSeconds = std::max(settings_.callSeconds, kStartSeconds);
    if (!EnsureLauncher(error, Clock::now() + std::chrono::seconds(startSeconds))) return false;
    if (!launcher_.Unconfined().empty()) {
        std::string lines;
        for (const std::string& line : launcher_.Unconfined()) {
            Log("卡机库宿主进程的隔离不完整: " + line);
            // For the journal too: an administrator must see it without reading the log.
            std::fprintf(stderr, "encoderhost: the encoder host's walls do not all hold: %s\n", line.c_str());
            lines += (lines.empty() ? "" : "; ") + line;
        }
        if (settings_.requireConfinement) {
            error = "the encoder host's walls do not all hold here, and RequireConfinement=1 refuses that: " + lines;
            launcher_.Stop();
            return false;
        }
    }
    if (!StartHost(error, Clock::now() + std::chrono::seconds(startSeconds))) {
        launcher_.Stop();
        return false;
    }
    for (int i = 1; i <= kFunctionCount; ++i) {
        const Function f = static_cast<Function>(i);
        if ((settings_.requiredFunctions & Bit(f)) && !(functions_ & Bit(f))) {
            error = settings_.dllPath + " has no function " + FunctionName(f);
            EndHost("");
            return false;
        }
    }
    open_ = true;
    return true;
}

void EncoderHostClient::Close()
{
    std::lock_guard lock(mutex_);
    if (hostUp_) {
        // End of input is the host's sign to end; a host stuck in its DLL is killed.
        host_.CloseInput();
        host_.WaitUntil(Clock::now() + std::chrono::seconds(2));
        host_.Kill();
    }
    // Wine's server and services, and anything left inside, go with the launcher.
    launcher_.Stop();
    hostUp_ = false;
    open_ = false;
    functions_ = 0;
    openPort_.reset();
    hotelId_.reset();
}

uint32_t EncoderHostClient::Functions()
{
    std::lock_guard lock(mutex_);
    return functions_;
}

bool EncoderHostClient::LastCallLost()
{
    std::lock_guard lock(mutex_);
    return lastLost_;
}

std::string EncoderHostClient::Launcher() const
{
    return settings_.hostDir + "/encoderhost-launcher";
}

HostLauncher::Settings EncoderHostClient::LauncherSettings(int bits, const std::string& hostExe) const
{
    namespace fs = std::filesystem;
    const WinePrefix prefix(settings_.winePrefix, settings_.wineDir, Launcher());
    HostLauncher::Settings s;
    s.program = Launcher();
    s.prefix = settings_.winePrefix;
    s.env = prefix.Environment();
    s.landlockAbi = settings_.landlockAbi;
    s.namespaces = settings_.namespaces;
    s.log = settings_.log;
    // The host program alone: its folder may hold a program's data (run from its folder).
    s.readOnly = {hostExe};
    // A Wine of its own (/opt/wine-stable/bin, say) comes with its libraries beside its loaders.
    const fs::path wineDir = fs::absolute(settings_.wineDir).lexically_normal();
    if (wineDir.string().rfind("/usr/", 0) != 0) s.readOnly.push_back(wineDir.parent_path().string());
    // The DLL's companions sit beside it; but a DLL kept in a folder that holds the prefix (a
    // data folder) gets itself only, not the settings and records around it.
    const fs::path dll = fs::absolute(settings_.dllPath).lexically_normal();
    const fs::path prefixPath = fs::absolute(prefix.Folder()).lexically_normal();
    const std::string dllFolder = dll.parent_path().string();
    const bool holdsPrefix = prefixPath.string().rfind(dllFolder + "/", 0) == 0;
    s.readOnly.push_back(holdsPrefix ? dll.string() : dllFolder);
    // The simulated encoder's state is its device; made here, as it cannot be made from inside.
    for (const std::string& entry : s.env) {
        if (entry.rfind("QXSIM_DIR=", 0) != 0 || entry.size() <= 10) continue;
        std::error_code ec;
        fs::create_directories(entry.substr(10), ec);
        s.readWrite.push_back(entry.substr(10));
    }
    if (!settings_.comDevice.empty()) {
        s.devices.push_back(settings_.comDevice);
        s.ports.emplace_back(settings_.comPort, settings_.comDevice);
    }
    s.server = prefix.Server();
    // With a warm server, one start of a host program (without a DLL it only says so and
    // ends) brings up Wine's services, which every host after it finds running.
    if (!s.server.empty()) s.warm = {prefix.Loader(bits), hostExe};
    return s;
}

bool EncoderHostClient::EnsureLauncher(std::string& error, Clock::time_point deadline)
{
    if (launcher_.Running()) return true;
    return launcher_.Start(launcherSettings_, deadline, abandonFd_, error);
}

bool EncoderHostClient::StartHost(std::string& error, Clock::time_point deadline)
{
    // A host that ends before it says hello met a Wine server that was shutting down, as it
    // does when the prefix's last program (the host just replaced) has ended: the next try
    // finds a fresh server. A host that answers with an error is not tried again. All tries
    // share the one deadline.
    for (int attempt = 1;; ++attempt) {
        bool transient = false;
        if (TryStartHost(error, transient, deadline)) return true;
        const auto pause = std::chrono::milliseconds(200 * attempt);
        if (!transient || attempt == kStartAttempts || abandoned_ || Clock::now() + pause >= deadline)
            return false;
        std::this_thread::sleep_for(pause);
    }
}

bool EncoderHostClient::TryStartHost(std::string& error, bool& transient, Clock::time_point deadline)
{
    hostUp_ = false;
    // A launcher that went (one that stopped answering is ended) is started again: the
    // walls are the same.
    if (!EnsureLauncher(error, deadline)) return false;
    if (!launcher_.StartHost(argv_, host_, deadline, abandonFd_, error)) return false;
    uint8_t prefix[4];
    uint32_t length = 0;
    ChildProcess::IoResult r = host_.Read(prefix, sizeof prefix, deadline);
    Payload payload;
    if (r == ChildProcess::IoResult::Done) {
        if (!PayloadLength(prefix, length)) {
            host_.Kill();
            error = "the encoder host " + argv_[1] + " does not speak its protocol";
            return false;
        }
        payload.resize(length);
        r = host_.Read(payload.data(), payload.size(), deadline);
    }
    if (r != ChildProcess::IoResult::Done) {
        transient = r == ChildProcess::IoResult::Ended;
        host_.Kill();
        error = "the encoder host " + argv_[1] + " did not start: ";
        if (r == ChildProcess::IoResult::Ended) error += host_.EndDescription();
        if (r == ChildProcess::IoResult::Deadline) error += "no answer before the deadline";
        if (r == ChildProcess::IoResult::Abandoned) error += "abandoned";
        return false;
    }
    Reader hello(payload);
    uint8_t kind = 0, bits = 0;
    uint16_t version = 0;
    uint32_t mask = 0;
    std::string hostError;
    if (!hello.U8(kind) || kind != static_cast<uint8_t>(Message::Hello) || !hello.U16(version) ||
        version != kVersion || !hello.U8(bits) || !hello.U32(mask) || !hello.Text(hostError)) {
        host_.Kill();
        error = "the encoder host " + argv_[1] + " speaks another protocol version";
        return false;
    }
    if (!hostError.empty()) {
        host_.Kill();
        error = hostError;
        return false;
    }
    functions_ = mask;
    hostUp_ = true;
    Log("卡机库宿主进程已启动(" + std::to_string(bits) + "位): " + settings_.dllPath);
    return true;
}

bool EncoderHostClient::EnsureHost(Function f, Clock::time_point deadline)
{
    if (hostUp_ && host_.Running()) return true;
    if (hostUp_) {
        // It ended between calls (killed from outside, say): nothing was lost yet.
        Log("卡机库宿主进程已退出(" + host_.EndDescription() + "),重新启动");
        host_.Kill();
        hostUp_ = false;
    }
    std::string error;
    if (!StartHost(error, deadline)) {
        Log(abandoned_ ? AbandonedLine(f) : "卡机库宿主进程无法启动: " + error);
        return false;
    }
    // A fresh host knows nothing: open the port and set the identifier the caller had, within
    // the deadline of the call they are for.
    replaying_ = true;
    replayDeadline_ = deadline;
    bool ok = true;
    if (openPort_ && f != Function::OpenCom) {
        const int32_t port = *openPort_;
        ok = OpenCom(port) != kLost || !lastLost_;
    }
    if (ok && hotelId_ && f != Function::HotelAuthID) {
        const std::string id = *hotelId_;
        ok = HotelAuthID(id.c_str()) != kLost || !lastLost_;
    }
    replaying_ = false;
    return ok;
}

void EncoderHostClient::TakeAbandon()
{
    uint64_t count = 0;
    // EAGAIN when there was nothing to take.
    [[maybe_unused]] const ssize_t taken = abandonFd_ >= 0 ? ::read(abandonFd_, &count, sizeof count) : 0;
}

std::string EncoderHostClient::AbandonedLine(Function f)
{
    return std::string("服务正在停止,放弃了未返回的卡机库调用") + FunctionName(f);
}

void EncoderHostClient::EndHost(const std::string& why)
{
    host_.Kill();
    hostUp_ = false;
    if (!why.empty()) {
        lastLost_ = true;
        Log(why + ",已结束卡机库宿主进程");
    }
}

std::optional<int32_t> EncoderHostClient::Exchange(Function f, Writer& call, Payload& payload,
                                                   Reader& result, Clock::time_point deadline,
                                                   bool& undelivered)
{
    const std::string name = FunctionName(f);
    const std::vector<uint8_t> frame = call.Frame();
    ChildProcess::IoResult r = host_.Write(frame.data(), frame.size(), deadline);
    // A host that ended (killed while it waited, say) with the whole call still unread has
    // made nothing of it.
    auto unread = [&] { return host_.Unread() >= static_cast<int>(frame.size()); };
    if (r == ChildProcess::IoResult::Ended && unread()) {
        undelivered = true;
        return std::nullopt;
    }
    if (r == ChildProcess::IoResult::Ended) {
        host_.WaitUntil(std::min(deadline, Clock::now() + std::chrono::seconds(1)));
        EndHost("卡机库宿主进程已退出(" + host_.EndDescription() + ")," + name + "未执行");
        return std::nullopt;
    }
    uint8_t prefix[4];
    uint32_t length = 0;
    if (r == ChildProcess::IoResult::Done) r = host_.Read(prefix, sizeof prefix, deadline);
    if (r == ChildProcess::IoResult::Done) {
        if (!PayloadLength(prefix, length)) {
            EndHost("卡机库宿主进程回应有误(" + name + ")");
            return std::nullopt;
        }
        payload.resize(length);
        r = host_.Read(payload.data(), payload.size(), deadline);
    }
    if (r == ChildProcess::IoResult::Deadline) {
        EndHost("卡机库调用超时: " + name + "超过" + std::to_string(settings_.callSeconds) +
                "秒未返回");
        return std::nullopt;
    }
    if (r == ChildProcess::IoResult::Abandoned) {
        EndHost(AbandonedLine(f));
        return std::nullopt;
    }
    if (r == ChildProcess::IoResult::Ended && unread()) {
        undelivered = true;
        return std::nullopt;
    }
    if (r == ChildProcess::IoResult::Ended) {
        EndHost("卡机库宿主进程在" + name + "中退出(" + host_.EndDescription() + ")");
        return std::nullopt;
    }
    result = Reader(payload);
    uint8_t kind = 0;
    uint32_t number = 0;
    if (result.U8(kind) && kind == static_cast<uint8_t>(Message::Crash)) {
        uint32_t code = 0;
        uint64_t address = 0;
        result.U32(number), result.U32(code), result.U64(address);
        host_.WaitUntil(std::min(deadline, Clock::now() + std::chrono::seconds(2)));
        EndHost("卡机库在" + name + "中崩溃: 异常代码 " + Hex(code, 8) + ", 地址 " +
                Hex(address, 16));
        return std::nullopt;
    }
    int32_t value = 0;
    if (kind != static_cast<uint8_t>(Message::Result) || !result.U32(number) ||
        number != nextCall_ - 1 || !result.I32(value)) {
        EndHost("卡机库宿主进程回应有误(" + name + ")");
        return std::nullopt;
    }
    return value;
}

int32_t EncoderHostClient::Call(Function f, const std::function<void(Writer&)>& inputs,
                                const std::function<bool(Reader&)>& outputs)
{
    std::lock_guard lock(mutex_);
    if (!replaying_) lastLost_ = false;
    if (!open_ || (functions_ & Bit(f)) == 0) return kLost;
    Clock::time_point deadline = replaying_ ? replayDeadline_ : Clock::now() + CallDeadline();
    if (abandoned_ && !replaying_) {
        // The program is stopping, and the call that was abandoned has ended: no host is
        // started any more, and a running one has a short time to answer (to close the port).
        TakeAbandon();
        if (!hostUp_ || !host_.Running()) {
            lastLost_ = true;
            return kLost;
        }
        deadline = std::min(deadline, Clock::now() + kStoppingTime);
    }
    std::optional<int32_t> value;
    Payload payload;
    Reader result(nullptr, 0);
    // A call that a host never read is made once more, by a fresh host, within its deadline.
    for (int attempt = 1;; ++attempt) {
        if (!EnsureHost(f, deadline)) {
            lastLost_ = true;
            return kLost;
        }
        Writer call(Message::Call);
        call.U32(nextCall_++).U8(static_cast<uint8_t>(f));
        inputs(call);
        bool undelivered = false;
        value = Exchange(f, call, payload, result, deadline, undelivered);
        if (value) break;
        if (!undelivered) return kLost;
        host_.Kill();
        hostUp_ = false;
        Log("卡机库宿主进程已退出(" + host_.EndDescription() + "),重新启动");
        if (attempt == 2 || replaying_) {
            lastLost_ = true;
            return kLost;
        }
    }
    uint8_t overrun = 0;
    if (!outputs(result) || !result.U8(overrun) || !result.AtEnd()) {
        EndHost(std::string("卡机库宿主进程回应有误(") + FunctionName(f) + ")");
        return kLost;
    }
    if (overrun) LogOverrun(f, overrun);
    return *value;
}

void EncoderHostClient::LogOverrun(Function f, uint8_t overrun) const
{
    // Only the output texts that f has (HostProtocol.h) can be overrun; other bits mean nothing.
    static const std::vector<const char*> kReadNames{"房号", "起始时间", "卡号"};
    static const std::vector<const char*> kWriteNames{"卡号"};
    static const std::vector<const char*> kNone;
    const std::vector<const char*>& names = f == Function::ReadGuestCard    ? kReadNames
                                            : f == Function::WriteGuestCard ? kWriteNames
                                                                            : kNone;
    for (size_t i = 0; i < names.size(); ++i)
        if (overrun & (1u << i))
            Log(std::string("卡机库写出界: ") + FunctionName(f) + "的" + names[i] +
                "缓冲区写过了约定的长度,返回的内容已截断");
}

std::chrono::seconds EncoderHostClient::CallDeadline() const
{
    return std::chrono::seconds(settings_.callSeconds);
}

void EncoderHostClient::Log(const std::string& line) const
{
    if (settings_.log)
        settings_.log(line);
    else
        std::fprintf(stderr, "encoderhost: %s\n", line.c_str());
}

int32_t EncoderHostClient::OpenCom(int32_t port)
{
    std::lock_guard lock(mutex_);
    const int32_t r = Call(Function::OpenCom, [&](Writer& w) { w.I32(port); },
                           [](Reader&) { return true; });
    if (r == 0) openPort_ = port;
    return r;
}

int32_t EncoderHostClient::CloseCom()
{
    std::lock_guard lock(mutex_);
    const int32_t r = Call(Function::CloseCom, [](Writer&) {}, [](Reader&) { return true; });
    if (r == 0) openPort_.reset();
    return r;
}

int32_t EncoderHostClient::ScanReaderPort(int32_t* port, int32_t* reserved)
{
    if (!port || !reserved) return 36;
    int32_t outPort = 0, outReserved = 0;
    bool answered = false;
    const int32_t r = Call(Function::ScanReaderPort,
                           [&](Writer& w) { w.I32(*port).I32(*reserved); },
                           [&](Reader& in) {
                               answered = in.I32(outPort) && in.I32(outReserved);
                               return answered;
                           });
    if (answered) *port = outPort, *reserved = outReserved;
    return r;
}

int32_t EncoderHostClient::HotelAuthID(const char* hotelId)
{
    if (!hotelId) return 36;
    std::lock_guard lock(mutex_);
    const std::string id = BoundedText(hotelId, kMaxText);
    hotelId_ = id;
    return Call(Function::HotelAuthID, [&](Writer& w) { w.Text(id); }, [](Reader&) { return true; });
}

int32_t EncoderHostClient::WriteGuestCard(const char* roomCode, const char* startTime,
                                          int32_t timeUnit, int32_t timeLength, int32_t stopFlag,
                                          char* cardId)
{
    if (!roomCode || !startTime || !cardId) return 36;
    std::string id;
    bool answered = false;
    const int32_t r = Call(
        Function::WriteGuestCard,
        [&](Writer& w) {
            w.Text(BoundedText(roomCode, kMaxText)).Text(BoundedText(startTime, kMaxText));
            w.I32(timeUnit).I32(timeLength).I32(stopFlag).Text(BoundedText(cardId, kCardIdLength));
        },
        [&](Reader& in) {
            answered = in.Text(id);
            return answered;
        });
    if (answered) CopyOut(id, kCardIdLength, cardId);
    return r;
}

int32_t EncoderHostClient::ReadGuestCard(char* roomCode, char* startTime, int32_t* timeUnit,
                                         int32_t* timeLength, int32_t* stopFlag, char* cardId)
{
    if (!roomCode || !startTime || !timeUnit || !timeLength || !stopFlag || !cardId) return 36;
    std::string room, start, id;
    int32_t unit = 0, length = 0, stop = 0;
    bool answered = false;
    const int32_t r = Call(
        Function::ReadGuestCard,
        [&](Writer& w) {
            w.Text(BoundedText(roomCode, kRoomCodeLength)).Text(BoundedText(startTime, kStartTimeLength));
            w.I32(*timeUnit).I32(*timeLength).I32(*stopFlag).Text(BoundedText(cardId, kCardIdLength));
        },
        [&](Reader& in) {
            answered = in.Text(room) && in.Text(start) && in.I32(unit) && in.I32(length) &&
                       in.I32(stop) && in.Text(id);
            return answered;
        });
    if (answered) {
        CopyOut(room, kRoomCodeLength, roomCode);
        CopyOut(start, kStartTimeLength, startTime);
        CopyOut(id, kCardIdLength, cardId);
        *timeUnit = unit, *timeLength = length, *stopFlag = stop;
    }
    return r;
}

int32_t EncoderHostClient::ClearGuestCard()
{
    return Call(Function::ClearGuestCard, [](Writer&) {}, [](Reader&) { return true; });
}
