// What the encoder host adds to one card operation: the simulated encoder as a Windows DLL
// served by libencoderhost.so (each call over pipes to encoderhost64.exe under Wine) against
// the native libqxlocksdk.so called in-process. Both libraries are dlopen'ed with RTLD_LOCAL,
// so that their SDK_ functions do not clash; each side has its own state folder, latency 0.
//
// The operations are lockserver's: HotelAuthID + ReadGuestCard of a written guest card, and
// HotelAuthID + WriteGuestCard. Each call pair is timed alone; every round runs both sides, and
// which goes first alternates. Prints p50 and p99 of both, the difference and the ratio.
//
// usage: bench_encoderhost [operations-per-side-and-kind [rounds]]   (default 3000 and 10)
// Exits non-zero only when something goes wrong, never because of the figures.

#include <dlfcn.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "EncoderHost.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kHotel = "1A2B";
constexpr const char* kRoom = "0101";
constexpr const char* kStart = "26121512";
constexpr int kWarmUp = 200;  // operations per side and kind before the measured rounds
constexpr int kFreshHosts = 10;

// The parent of a process; 0 when it is gone.
pid_t ParentOf(pid_t pid)
{
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (!f) return 0;
    char line[512] = "";
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char* close = read ? std::strrchr(line, ')') : nullptr;
    int parent = 0;
    return close && std::sscanf(close + 2, "%*c %d", &parent) == 1 ? parent : 0;
}

// Whether a process still runs (a zombie does not).
bool Alive(pid_t pid)
{
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (!f) return false;
    char line[512] = "";
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char* close = read ? std::strrchr(line, ')') : nullptr;
    return close && close[2] != 'Z' && close[2] != 'X';
}

// This process's encoder host: encoderhost64.exe, started by our launcher.
pid_t HostPid()
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0 || !Alive(pid) || ParentOf(ParentOf(pid)) != ::getpid()) continue;
        std::FILE* f = std::fopen((entry.path() / "cmdline").c_str(), "re");
        if (!f) continue;
        char program[512] = "";
        const size_t n = std::fread(program, 1, sizeof program - 1, f);
        std::fclose(f);
        if (n > 0 && std::strstr(program, "encoderhost64.exe")) return pid;
    }
    return 0;
}

// The encoder library's functions, as both libraries export them.
struct EncoderApi {
    int32_t (*OpenCom)(int32_t);
    int32_t (*CloseCom)();
    int32_t (*HotelAuthID)(const char*);
    int32_t (*WriteGuestCard)(const char*, const char*, int32_t, int32_t, int32_t, char*);
    int32_t (*ReadGuestCard)(char*, char*, int32_t*, int32_t*, int32_t*, char*);
};

void* Symbol(void* library, const char* name, const std::string& path)
{
    void* symbol = ::dlsym(library, name);
    if (!symbol) throw std::runtime_error(path + " has no " + name);
    return symbol;
}

void* Load(const std::string& path)
{
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) throw std::runtime_error(std::string("cannot load ") + ::dlerror());
    return library;
}

EncoderApi Bind(void* library, const std::string& path)
{
    EncoderApi api{};
    api.OpenCom = reinterpret_cast<decltype(api.OpenCom)>(Symbol(library, "SDK_QXOpenCom", path));
    api.CloseCom = reinterpret_cast<decltype(api.CloseCom)>(Symbol(library, "SDK_QXCloseCom", path));
    api.HotelAuthID =
        reinterpret_cast<decltype(api.HotelAuthID)>(Symbol(library, "SDK_QXHotelAuthID", path));
    api.WriteGuestCard =
        reinterpret_cast<decltype(api.WriteGuestCard)>(Symbol(library, "SDK_QXWriteGuestCard", path));
    api.ReadGuestCard =
        reinterpret_cast<decltype(api.ReadGuestCard)>(Symbol(library, "SDK_QXReadGuestCard", path));
    return api;
}

// A fresh state folder with latency 0, set through qxsim as an administrator would.
void PrepareStateFolder(const std::string& folder)
{
    fs::create_directories(folder);
    const std::string command = "QXSIM_DIR='" + folder + "' '" DEPLOY_DIR "/qxsim' latency 0 >/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("qxsim latency 0 failed in " + folder);
}

// A fresh folder under the temporary folder, removed at the end.
struct ScratchFolder {
    ScratchFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "bench_encoderhost.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder like " + pattern);
        Path = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ec;
        fs::remove_all(Path, ec);
    }
    std::string Path;
};

// One side: its library and the card it wrote last.
struct Side {
    const char* name;
    EncoderApi api;
    std::string cardId;
    int64_t writes = 0;

    void Check(int32_t result, const char* what) const
    {
        if (result != 0)
            throw std::runtime_error(std::string(name) + ": " + what + " returned " + std::to_string(result));
    }

    void AuthAndWrite()
    {
        char id[11] = "";
        Check(api.HotelAuthID(kHotel), "SDK_QXHotelAuthID");
        Check(api.WriteGuestCard(kRoom, kStart, 1, 2, 0, id), "SDK_QXWriteGuestCard");
        cardId = id;
        ++writes;
    }

    void AuthAndRead() const
    {
        char room[13] = "", start[9] = "", id[11] = "";
        int32_t unit = 0, length = 0, stop = 0;
        Check(api.HotelAuthID(kHotel), "SDK_QXHotelAuthID");
        Check(api.ReadGuestCard(room, start, &unit, &length, &stop, id), "SDK_QXReadGuestCard");
        if (std::strcmp(room, kRoom) != 0 || std::strcmp(start, kStart) != 0 || unit != 1 ||
            length != 2 || cardId != id)
            throw std::runtime_error(std::string(name) + ": the card read back is not the one written");
    }
};

// The first three fields of /proc/loadavg: how busy the machine was, to read the figures by.
std::string LoadAverage()
{
    std::FILE* file = std::fopen("/proc/loadavg", "r");
    double one = 0, five = 0, fifteen = 0;
    const bool read = file && std::fscanf(file, "%lf %lf %lf", &one, &five, &fifteen) == 3;
    if (file) std::fclose(file);
    if (!read) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

double Percentile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    const size_t index = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

// Microseconds of each of `count` operations.
void Time(int count, const std::function<void()>& operation, std::vector<double>& into)
{
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        operation();
        into.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
}

struct Samples {
    std::vector<double> native, host;
};

void PrintRow(const char* operation, const Samples& s)
{
    const double n50 = Percentile(s.native, 0.50), n99 = Percentile(s.native, 0.99);
    const double h50 = Percentile(s.host, 0.50), h99 = Percentile(s.host, 0.99);
    std::printf("%-26s %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %7.1f %7.1f\n", operation, n50, n99,
                h50, h99, h50 - n50, h99 - n99, h50 / n50, h99 / n99);
}

}  // namespace

int main(int argc, char** argv)
{
    const int perSide = std::max(argc > 1 ? std::atoi(argv[1]) : 3000, 1);
    const int rounds = std::clamp(argc > 2 ? std::atoi(argv[2]) : 10, 1, perSide);
    const int perRound = perSide / rounds;
    try {
        const std::string build = fs::path(DEPLOY_DIR).parent_path().string();
        const std::string dll = WINDOWS_DLL;
        if (!fs::exists(dll)) throw std::runtime_error(dll + " is missing: build the tree first");
        const ScratchFolder scratch;
        const std::string nativeDir = scratch.Path + "/native", hostDir = scratch.Path + "/host";
        PrepareStateFolder(nativeDir);
        PrepareStateFolder(hostDir);

        const std::string nativePath = DEPLOY_DIR "/libqxlocksdk.so";
        const std::string hostPath = DEPLOY_DIR "/libencoderhost.so";
        void* nativeLibrary = Load(nativePath);
        void* hostLibrary = Load(hostPath);
        Side native{"in-process", Bind(nativeLibrary, nativePath), {}};
        Side host{"host", Bind(hostLibrary, hostPath), {}};
        auto hostOpen = reinterpret_cast<decltype(&EncoderHost_Open)>(
            Symbol(hostLibrary, "EncoderHost_Open", hostPath));
        auto hostClose = reinterpret_cast<decltype(&EncoderHost_Close)>(
            Symbol(hostLibrary, "EncoderHost_Close", hostPath));
        auto hostLost = reinterpret_cast<decltype(&EncoderHost_LastCallLost)>(
            Symbol(hostLibrary, "EncoderHost_LastCallLost", hostPath));

        // The host takes the environment, and so its state folder, when it starts; the native
        // library reads QXSIM_DIR at every call. The tests' Wine prefix is shared under their lock.
        ::setenv("QXSIM_DIR", hostDir.c_str(), 1);
        static std::vector<std::string> hostLog;
        double openMs = 0;
        EncoderHostSettings settings{};
        settings.dllPath = dll.c_str();
        const std::string prefix = build + "/wineprefix";
        settings.winePrefix = prefix.c_str();
        settings.comPort = 1;
        settings.callSeconds = 30;
        settings.requiredFunctions = ENCODERHOST_FN_OPENCOM | ENCODERHOST_FN_CLOSECOM |
                                     ENCODERHOST_FN_HOTELAUTHID | ENCODERHOST_FN_WRITEGUESTCARD |
                                     ENCODERHOST_FN_READGUESTCARD;
        settings.log = [](void*, const char* line) { hostLog.emplace_back(line); };
        {
            const std::string lockPath = build + "/wineprefix.lock";
            const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lockPath);
            if (!fs::exists(prefix + "/encoderhost-ready"))
                std::fprintf(stderr, "making the Wine prefix %s (about 20 s)\n", prefix.c_str());
            char error[512] = "";
            const auto opening = std::chrono::steady_clock::now();
            const int32_t r = hostOpen(&settings, error, sizeof error);
            openMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opening).count();
            ::close(lock);
            if (r != 0) throw std::runtime_error(std::string("EncoderHost_Open: ") + error);
        }
        const size_t startLines = hostLog.size();  // the start itself is logged
        ::setenv("QXSIM_DIR", nativeDir.c_str(), 1);

        for (Side* side : {&native, &host}) {
            side->Check(side->api.OpenCom(1), "SDK_QXOpenCom");
            side->AuthAndWrite();
            // Separate folders: each side's counter gives out its own first card.
            if (side->cardId != "0000000001")
                throw std::runtime_error(std::string(side->name) + ": first card " + side->cardId +
                                         ", not 0000000001: the state folders are not separate");
        }
        for (int i = 0; i < kWarmUp; ++i)
            for (Side* side : {&native, &host}) side->AuthAndRead(), side->AuthAndWrite();

        const std::string loadBefore = LoadAverage();
        Samples reads, writes;
        for (int r = 0; r < rounds; ++r) {
            const bool nativeFirst = r % 2 == 0;
            for (int kind = 0; kind < 2; ++kind) {
                Samples& samples = kind == 0 ? reads : writes;
                for (int turn = 0; turn < 2; ++turn) {
                    const bool isNative = (turn == 0) == nativeFirst;
                    Side& side = isNative ? native : host;
                    std::vector<double>& into = isNative ? samples.native : samples.host;
                    if (kind == 0)
                        Time(perRound, [&side] { side.AuthAndRead(); }, into);
                    else
                        Time(perRound, [&side] { side.AuthAndWrite(); }, into);
                }
            }
        }
        if (hostLost() != 0 || hostLog.size() != startLines)
            throw std::runtime_error("the encoder host lost a call or restarted during the run" +
                                     (hostLog.empty() ? std::string() : ": " + hostLog.back()));
        // The last card numbers prove that every write reached its own folder's encoder.
        for (Side* side : {&native, &host})
            if (std::stoll(side->cardId) != side->writes)
                throw std::runtime_error(std::string(side->name) + ": card counter " + side->cardId +
                                         " after " + std::to_string(side->writes) + " writes");
        // A fresh host after a kill: the host is killed between two operations, and the next
        // read (a new host, the port opened and the identifier set again, then the read) is timed.
        std::vector<double> fresh;
        for (int i = 0; i < kFreshHosts; ++i) {
            const pid_t pid = HostPid();
            if (pid <= 0 || ::kill(pid, SIGKILL) != 0) throw std::runtime_error("no encoder host to kill");
            while (Alive(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Time(1, [&host] { host.AuthAndRead(); }, fresh);
        }
        native.api.CloseCom();
        host.api.CloseCom();
        hostClose();

        // The hop alone: a DLL whose functions return at once (nofunction.dll, from the same
        // folder), against the native library's HotelAuthID, which reads its state file.
        const std::string emptyDll = (fs::path(dll).parent_path() / "nofunction.dll").string();
        settings.dllPath = emptyDll.c_str();
        settings.requiredFunctions = ENCODERHOST_FN_HOTELAUTHID;
        char error[512] = "";
        if (hostOpen(&settings, error, sizeof error) != 0)
            throw std::runtime_error(std::string("EncoderHost_Open ") + emptyDll + ": " + error);
        Samples hops;
        for (int r = 0; r < rounds; ++r) {
            Time(perRound, [&native] { native.Check(native.api.HotelAuthID(kHotel), "SDK_QXHotelAuthID"); },
                 hops.native);
            Time(perRound, [&host] { host.Check(host.api.HotelAuthID(kHotel), "SDK_QXHotelAuthID"); },
                 hops.host);
        }
        hostClose();
        ::dlclose(hostLibrary);
        ::dlclose(nativeLibrary);

        std::printf("encoder host (QXLOCKSDK.dll, 64-bit, under Wine) against libqxlocksdk.so in-process\n");
        std::printf("simulator latency 0, separate state folders; %d operations per side and kind "
                    "in %d interleaved rounds\n", perRound * rounds, rounds);
        std::printf("%-26s %19s %19s %19s %15s\n", "", "in-process (us)", "host (us)",
                    "host adds (us)", "host/in-proc");
        std::printf("%-26s %9s %9s %9s %9s %9s %9s %7s %7s\n", "operation", "p50", "p99", "p50",
                    "p99", "p50", "p99", "p50", "p99");
        PrintRow("HotelAuthID+ReadGuestCard", reads);
        PrintRow("HotelAuthID+WriteGuestCard", writes);
        PrintRow("HotelAuthID, DLL does nothing", hops);
        const double addedRead = Percentile(reads.host, 0.5) - Percentile(reads.native, 0.5);
        const double addedWrite = Percentile(writes.host, 0.5) - Percentile(writes.native, 0.5);
        std::printf("load average before/after the rounds: %s / %s (%ld cores)\n",
                    loadBefore.c_str(), LoadAverage().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
        std::printf("a fresh host after a kill, the read it served included (%d kills): p50 %.0f ms, max %.0f ms\n",
                    kFreshHosts, Percentile(fresh, 0.5) / 1000, Percentile(fresh, 1.0) / 1000);
        std::printf("the first host in a ready prefix (the launcher, Wine's server and services started): %.0f ms\n",
                    openMs);
        std::printf("aim: the host adds under 1000 us at p50: %s (read %.1f us, write %.1f us)\n",
                    addedRead < 1000 && addedWrite < 1000 ? "met" : "NOT met", addedRead, addedWrite);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_encoderhost: %s\n", e.what());
        return 1;
    }
    return 0;
}
