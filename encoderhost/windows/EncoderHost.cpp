// encoderhost: loads one encoder DLL and serves its functions over standard input and output
// (the protocol of HostProtocol.h), for the Linux side that runs it under Wine.
//
//   encoderhost64.exe PATH-OF-DLL      (encoderhost32.exe for a 32-bit DLL)
//
// The DLL runs in this process only, so that a crash or a hang inside it costs the Linux side
// one call: it kills this process and starts another.

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../HostProtocol.h"

namespace {

using namespace hostproto;

// The encoder library's functions, Windows standard calling convention.
using IntFn = int32_t(WINAPI*)(int32_t);
using VoidFn = int32_t(WINAPI*)();
using ScanFn = int32_t(WINAPI*)(int32_t*, int32_t*);
using TextFn = int32_t(WINAPI*)(const char*);
using WriteFn = int32_t(WINAPI*)(const char*, const char*, int32_t, int32_t, int32_t, char*);
using ReadFn = int32_t(WINAPI*)(char*, char*, int32_t*, int32_t*, int32_t*, char*);

// The process-wide state of this small program: the protocol's output and the call in progress,
// which the last-chance exception filter needs.
HANDLE g_protocolOut = INVALID_HANDLE_VALUE;
volatile LONG g_callNumber = 0;

std::string Utf8(const std::wstring& text)
{
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                            nullptr, nullptr);
    return out;
}

std::string SystemMessage(DWORD code)
{
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = text ? text : L"";
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.'))
        message.pop_back();
    return Utf8(message) + " (error " + std::to_string(code) + ")";
}

bool WriteAll(HANDLE handle, const uint8_t* data, size_t size)
{
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, data, static_cast<DWORD>(size), &written, nullptr) || written == 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

bool ReadAll(HANDLE handle, uint8_t* data, size_t size)
{
    while (size > 0) {
        DWORD got = 0;
        if (!ReadFile(handle, data, static_cast<DWORD>(size), &got, nullptr) || got == 0)
            return false;
        data += got;
        size -= got;
    }
    return true;
}

bool Send(const Writer& message)
{
    const std::vector<uint8_t> frame = message.Frame();
    return WriteAll(g_protocolOut, frame.data(), frame.size());
}

// Tells the Linux side which call crashed and how, then ends the process with the exception's
// code. Runs on a possibly damaged heap, so the frame is built on the stack.
LONG WINAPI LastChance(EXCEPTION_POINTERS* info)
{
    const uint32_t code = info->ExceptionRecord->ExceptionCode;
    const uint64_t address =
        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(info->ExceptionRecord->ExceptionAddress));
    uint8_t frame[4 + 1 + 4 + 4 + 8];
    const uint32_t payload = sizeof frame - 4;
    const uint32_t call = static_cast<uint32_t>(g_callNumber);
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(payload >> (8 * i));
    frame[4] = static_cast<uint8_t>(Message::Crash);
    for (int i = 0; i < 4; ++i) frame[5 + i] = static_cast<uint8_t>(call >> (8 * i));
    for (int i = 0; i < 4; ++i) frame[9 + i] = static_cast<uint8_t>(code >> (8 * i));
    for (int i = 0; i < 8; ++i) frame[13 + i] = static_cast<uint8_t>(address >> (8 * i));
    WriteAll(g_protocolOut, frame, sizeof frame);
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

// A text buffer handed to the DLL: the pre-filled text and its NUL at the start of a much
// larger buffer whose rest holds a guard pattern, so that a library writing past its
// contracted length damages nothing and is noticed.
class GuardedText {
public:
    GuardedText(const std::string& text, size_t contracted)
        : contracted_(contracted), bytes_(kSize, kGuard)
    {
        const size_t n = text.size() < contracted ? text.size() : contracted;
        std::memcpy(bytes_.data(), text.data(), n);
        std::memset(bytes_.data() + n, 0, contracted + 1 - n);
    }

    char* Data() { return bytes_.data(); }
    const char* Input() const { return bytes_.data(); }
    // The text the DLL left, cut to the contracted length.
    std::string Text() const { return std::string(bytes_.data(), strnlen(bytes_.data(), contracted_)); }
    bool Overrun() const
    {
        for (size_t i = contracted_ + 1; i < bytes_.size(); ++i)
            if (bytes_[i] != kGuard) return true;
        return false;
    }

private:
    static constexpr size_t kSize = 4096;
    static constexpr char kGuard = static_cast<char>(0xA5);
    size_t contracted_;
    std::vector<char> bytes_;
};

class DllFunctions {
public:
    // The plain name first, then the decorated forms that a 32-bit standard-call DLL may export.
    void Bind(HMODULE module)
    {
        for (int i = 1; i <= kFunctionCount; ++i) {
            const Function f = static_cast<Function>(i);
            const std::string name = FunctionName(f);
            const std::string bare = name + "@" + std::to_string(ArgumentBytes32(f));
            std::string underscored = "_";
            underscored += bare;
            for (const std::string& candidate : {name, underscored, bare}) {
                if (FARPROC p = GetProcAddress(module, candidate.c_str())) {
                    functions_[i] = p;
                    break;
                }
            }
        }
    }

    uint32_t Mask() const
    {
        uint32_t mask = 0;
        for (int i = 1; i <= kFunctionCount; ++i)
            if (functions_[i]) mask |= Bit(static_cast<Function>(i));
        return mask;
    }

    template <typename Fn>
    Fn Get(Function f) const
    {
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(functions_[static_cast<int>(f)]));
    }

private:
    FARPROC functions_[kFunctionCount + 1] = {};
};

// Runs one call and builds its Result; nothing when the call is malformed.
bool Serve(const DllFunctions& dll, Reader& in, uint32_t call, Writer& out)
{
    uint8_t number = 0;
    if (!in.U8(number) || number < 1 || number > kFunctionCount) return false;
    const Function f = static_cast<Function>(number);
    if (!(dll.Mask() & Bit(f))) return false;

    out.U32(call);
    switch (f) {
    case Function::OpenCom: {
        int32_t port = 0;
        if (!in.I32(port) || !in.AtEnd()) return false;
        out.I32(dll.Get<IntFn>(f)(port));
        out.U8(0);
        return true;
    }
    case Function::CloseCom:
    case Function::ClearGuestCard:
        if (!in.AtEnd()) return false;
        out.I32(dll.Get<VoidFn>(f)());
        out.U8(0);
        return true;
    case Function::ScanReaderPort: {
        int32_t port = 0, reserved = 0;
        if (!in.I32(port) || !in.I32(reserved) || !in.AtEnd()) return false;
        const int32_t r = dll.Get<ScanFn>(f)(&port, &reserved);
        out.I32(r).I32(port).I32(reserved).U8(0);
        return true;
    }
    case Function::HotelAuthID: {
        std::string id;
        if (!in.Text(id) || !in.AtEnd() || id.size() > kMaxText) return false;
        const GuardedText text(id, id.size());
        out.I32(dll.Get<TextFn>(f)(text.Input()));
        out.U8(0);
        return true;
    }
    case Function::WriteGuestCard: {
        std::string room, start, cardId;
        int32_t unit = 0, length = 0, stop = 0;
        if (!in.Text(room) || !in.Text(start) || !in.I32(unit) || !in.I32(length) ||
            !in.I32(stop) || !in.Text(cardId) || !in.AtEnd() || room.size() > kMaxText ||
            start.size() > kMaxText)
            return false;
        const GuardedText roomIn(room, room.size()), startIn(start, start.size());
        GuardedText id(cardId, kCardIdLength);
        const int32_t r = dll.Get<WriteFn>(f)(roomIn.Input(), startIn.Input(), unit, length, stop,
                                              id.Data());
        out.I32(r).Text(id.Text()).U8(id.Overrun() ? 1 : 0);
        return true;
    }
    case Function::ReadGuestCard: {
        std::string room, start, cardId;
        int32_t unit = 0, length = 0, stop = 0;
        if (!in.Text(room) || !in.Text(start) || !in.I32(unit) || !in.I32(length) ||
            !in.I32(stop) || !in.Text(cardId) || !in.AtEnd())
            return false;
        GuardedText roomOut(room, kRoomCodeLength), startOut(start, kStartTimeLength),
            id(cardId, kCardIdLength);
        const int32_t r = dll.Get<ReadFn>(f)(roomOut.Data(), startOut.Data(), &unit, &length,
                                             &stop, id.Data());
        out.I32(r).Text(roomOut.Text()).Text(startOut.Text()).I32(unit).I32(length).I32(stop);
        out.Text(id.Text());
        out.U8(static_cast<uint8_t>((roomOut.Overrun() ? 1 : 0) | (startOut.Overrun() ? 2 : 0) |
                                    (id.Overrun() ? 4 : 0)));
        return true;
    }
    }
    return false;
}

int SendHelloError(const std::string& error)
{
    Writer hello(Message::Hello);
    hello.U16(kVersion).U8(static_cast<uint8_t>(sizeof(void*) * 8)).U32(0).Text(error);
    Send(hello);
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    // No dialog box may ever wait for a click: nobody sits at a service's screen.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    const HANDLE protocolIn = GetStdHandle(STD_INPUT_HANDLE);
    g_protocolOut = GetStdHandle(STD_OUTPUT_HANDLE);
    // The DLL's own output goes to standard error and its reads find nothing, so that nothing
    // it does can break into the protocol. Set before the DLL loads, as its runtime takes the
    // standard handles when it starts.
    SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
    const HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    SetStdHandle(STD_INPUT_HANDLE, nul);
    SetUnhandledExceptionFilter(LastChance);

    if (argc != 2) return SendHelloError("usage: encoderhost PATH-OF-DLL");
    const std::wstring path = argv[1];
    // Its companion DLLs and files are looked for beside it.
    const size_t slash = path.find_last_of(L"\\/");
    if (slash != std::wstring::npos) SetCurrentDirectoryW(path.substr(0, slash + 1).c_str());
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        return SendHelloError("cannot load " + Utf8(path) + ": " + SystemMessage(GetLastError()));

    DllFunctions dll;
    dll.Bind(module);
    Writer hello(Message::Hello);
    hello.U16(kVersion).U8(static_cast<uint8_t>(sizeof(void*) * 8)).U32(dll.Mask()).Text("");
    if (!Send(hello)) return 1;

    for (;;) {
        uint8_t prefix[4];
        uint32_t length = 0;
        if (!ReadAll(protocolIn, prefix, sizeof prefix)) return 0;  // the Linux side is done
        if (!PayloadLength(prefix, length)) return 1;
        std::vector<uint8_t> payload(length);
        if (!ReadAll(protocolIn, payload.data(), payload.size())) return 1;
        Reader in(payload);
        uint8_t kind = 0;
        uint32_t call = 0;
        if (!in.U8(kind) || kind != static_cast<uint8_t>(Message::Call) || !in.U32(call)) return 1;
        g_callNumber = static_cast<LONG>(call);
        Writer out(Message::Result);
        if (!Serve(dll, in, call, out)) return 1;  // a malformed call: the client is broken
        if (!Send(out)) return 1;
    }
}
