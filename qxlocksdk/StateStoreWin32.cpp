// The state folder on Windows (the QXLOCKSDK.dll build), in place of StateStore.cpp: the same
// files and the same steps, with a Windows file lock and a replace by MoveFileExW.
#include "StateStore.h"

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

namespace {

std::string Utf8(std::wstring_view wide)
{
    if (wide.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string utf8(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n,
                        nullptr, nullptr);
    return utf8;
}

// Call right after the failed call, before anything else can change the thread's last error.
std::string SystemError(const char* what, const std::filesystem::path& path)
{
    const DWORD error = GetLastError();
    return std::string(what) + " " + Utf8(path.native()) + ": Windows error " + std::to_string(error);
}

// An open file handle, closed with the object.
class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle() { if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    HANDLE Get() const { return handle_; }
    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    // Closes now, reporting the result (a failed close can mean lost data).
    bool Close() { HANDLE h = handle_; handle_ = INVALID_HANDLE_VALUE; return CloseHandle(h) != 0; }

private:
    HANDLE handle_;
};

// An exclusive lock on a whole file, taken at once (waiting for it) and released with the
// object: Windows may release a lock left to CloseHandle only some time later.
class FileLock {
public:
    explicit FileLock(HANDLE file) : file_(file)
    {
        OVERLAPPED whole{};
        locked_ = LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != 0;
    }
    ~FileLock()
    {
        OVERLAPPED whole{};
        if (locked_) UnlockFileEx(file_, 0, MAXDWORD, MAXDWORD, &whole);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool Locked() const { return locked_; }

private:
    HANDLE file_;
    bool locked_ = false;
};

// Opens the state file for reading. Other processes may read, write and, above all, replace it
// by rename while it is open here, so a writer never fails under a reader.
HANDLE OpenForReading(const std::filesystem::path& path)
{
    return CreateFileW(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

std::string ReadAll(HANDLE file, const std::filesystem::path& path)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr))
            throw StateError(SystemError("cannot read", path));
        if (n == 0) return text;
        text.append(buffer, n);
    }
}

void WriteAll(HANDLE file, const std::string& text, const std::filesystem::path& path)
{
    size_t done = 0;
    while (done < text.size()) {
        const size_t left = text.size() - done;
        const DWORD chunk = left > (1u << 20) ? (1u << 20) : static_cast<DWORD>(left);
        DWORD n = 0;
        if (!WriteFile(file, text.data() + done, chunk, &n, nullptr))
            throw StateError(SystemError("cannot write", path));
        done += n;
    }
}

// The environment variable's value; empty when it is not set.
std::wstring Environment(const wchar_t* name)
{
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    DWORD n = GetEnvironmentVariableW(name, value.data(), size);
    value.resize(n < size ? n : 0);
    return value;
}

struct HeapDeleter {
    void operator()(WCHAR* p) const { HeapFree(GetProcessHeap(), 0, p); }
};

// A Linux path, as the Linux side hands it to a program it runs under Wine, as a Windows path.
// Wine's own translation knows the prefix's drives; without Wine (or when it fails) the path is
// taken to be on Z:, the drive a Wine prefix maps to / by default.
std::filesystem::path FromLinuxPath(const std::wstring& linuxPath)
{
    using Translate = WCHAR*(CDECL*)(LPCSTR);
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    auto translate = kernel32 ? reinterpret_cast<Translate>(reinterpret_cast<void (*)()>(
                                    GetProcAddress(kernel32, "wine_get_dos_file_name")))
                              : nullptr;
    if (translate) {
        std::unique_ptr<WCHAR, HeapDeleter> dos(translate(Utf8(linuxPath).c_str()));
        if (dos) return std::filesystem::path(dos.get());
    }
    std::wstring path = L"Z:" + linuxPath;
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    return path;
}

}  // namespace

std::filesystem::path StateStore::DefaultFolder()
{
    if (std::wstring dir = Environment(L"QXSIM_DIR"); !dir.empty())
        return dir.front() == L'/' ? FromLinuxPath(dir) : std::filesystem::path(dir);
    if (std::wstring local = Environment(L"LOCALAPPDATA"); !local.empty())
        return std::filesystem::path(local) / L"qxsim";
    throw StateError("no state folder: set QXSIM_DIR or LOCALAPPDATA");
}

void StateStore::Update(const std::function<bool(SimState&)>& change, StateLockFile&,
                        StateSnapshot&)
{
    Update(change);  // no stamps here: the snapshot is never used
}

void StateStore::Update(const std::function<bool(SimState&)>& change)
{
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) throw StateError("cannot create " + Utf8(folder_.native()) + ": " + ec.message());

    // The lock lives on a file of its own: the state file is replaced by rename, and a lock
    // on a replaced file would guard nothing.
    const std::filesystem::path lockPath = folder_ / L"state.lock";
    FileHandle lockFile(CreateFileW(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!lockFile.IsOpen()) throw StateError(SystemError("cannot open", lockPath));
    FileLock lock(lockFile.Get());
    if (!lock.Locked()) throw StateError(SystemError("cannot lock", lockPath));

    const std::filesystem::path statePath = StateFile();
    SimState state;
    {
        FileHandle in(OpenForReading(statePath));
        if (in.IsOpen()) {
            std::string error;
            std::optional<SimState> parsed = SimState::Parse(ReadAll(in.Get(), statePath), error);
            if (!parsed) throw StateError(Utf8(statePath.native()) + ": " + error);
            state = *parsed;
        } else if (!IsMissing(GetLastError())) {
            throw StateError(SystemError("cannot open", statePath));
        }
    }

    if (!change(state)) return;

    const std::filesystem::path tempPath = folder_ / L"state.tmp";
    FileHandle out(CreateFileW(tempPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.IsOpen()) throw StateError(SystemError("cannot create", tempPath));
    WriteAll(out.Get(), state.Format(), tempPath);
    // Not flushed to disk, as in the Linux build: a crash cannot cut the state, a power cut may
    // cost its last change.
    if (!out.Close()) throw StateError(SystemError("cannot write", tempPath));
    if (!MoveFileExW(tempPath.c_str(), statePath.c_str(), MOVEFILE_REPLACE_EXISTING))
        throw StateError(SystemError("cannot replace", statePath));
}

SimState StateStore::Read()
{
    SimState copy;
    Update([&copy](SimState& state) { copy = state; return false; });
    return copy;
}

std::optional<std::string> StateStore::ReadTextShared(StateLockFile&, StateStamp& stamp) const
{
    // Every change is written to a new file and moved over the state, so an open state file
    // is never rewritten: no lock needed. No count of changes is kept here, so no stamp.
    stamp = StateStamp{};
    const std::filesystem::path statePath = StateFile();
    FileHandle in(OpenForReading(statePath));
    if (!in.IsOpen()) {
        if (IsMissing(GetLastError())) return std::nullopt;
        throw StateError(SystemError("cannot open", statePath));
    }
    return ReadAll(in.Get(), statePath);
}

bool StateStore::StillHolds(const StateLockFile&, const StateSnapshot&) const
{
    return false;
}

StateLockFile::~StateLockFile() = default;
