// fakeencoderhost: a native stand-in for Wine and the encoder host, for the client's tests of
// hosts that misbehave in ways no DLL can make them (output closed while alive, input never
// read, a slow start). It speaks the host protocol on standard input and output.
//
//   fakeencoderhost COUNTER BEHAVIOURS [ignored host arguments]
//
// COUNTER is a file that counts the starts; start n follows the n-th of the comma-separated
// BEHAVIOURS (the last one for every later start):
//   serve     say hello, then answer every call at once with 0
//   silent    never say hello
//   closeout  say hello, then close the output and live on
//   deaf      say hello, then answer calls 1 to 1000 without ever reading one
//   slow:MS   say hello, answer the first call after MS milliseconds, then answer none
//   hang      say hello, then answer none
//   overrun   as serve, every answer with all of its overrun bits set
// A process that lives on ends after a minute at the latest, so that none outlives a test.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostProtocol.h"

using namespace hostproto;

namespace {

bool WriteAll(const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::read(0, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The next call's number and function; false at the end of input.
bool ReadCall(uint32_t& number, Function& function)
{
    uint8_t prefix[4];
    uint32_t length = 0;
    if (!ReadAll(prefix, sizeof prefix) || !PayloadLength(prefix, length)) return false;
    std::vector<uint8_t> payload(length);
    if (!ReadAll(payload.data(), payload.size())) return false;
    Reader in(payload);
    uint8_t kind = 0, f = 0;
    if (!in.U8(kind) || !in.U32(number) || !in.U8(f)) return false;
    function = static_cast<Function>(f);
    return true;
}

// A Result of 0 with the outputs that the function has.
Writer Answer(uint32_t number, Function f, uint8_t overrun)
{
    Writer out(Message::Result);
    out.U32(number).I32(0);
    if (f == Function::ScanReaderPort) out.I32(1).I32(0);
    if (f == Function::WriteGuestCard) out.Text("0000000001");
    if (f == Function::ReadGuestCard) out.Text("0101").Text("24030514").I32(1).I32(2).I32(1).Text("0000000001");
    out.U8(overrun);
    return out;
}

void LiveOn()
{
    for (;;) ::pause();
}

int StartNumber(const std::string& counter)
{
    int starts = 0;
    std::ifstream(counter) >> starts;
    std::ofstream(counter, std::ios::trunc) << ++starts;
    return starts;
}

}  // namespace

int main(int argc, char** argv)
{
    // Without a DLL (a launcher's warm-up run) it only says so, as the real host does.
    if (argc < 5) return 2;
    ::alarm(60);
    std::vector<std::string> behaviours;
    std::istringstream list(argv[2]);
    for (std::string b; std::getline(list, b, ',');) behaviours.push_back(b);
    const size_t start = static_cast<size_t>(StartNumber(argv[1]));
    const std::string behaviour = behaviours.at(std::min(start, behaviours.size()) - 1);

    if (behaviour == "silent") LiveOn();
    Writer hello(Message::Hello);
    hello.U16(kVersion).U8(64).U32((1u << kFunctionCount) - 1).Text("");
    if (!WriteAll(hello.Frame())) return 1;

    if (behaviour == "closeout") {
        ::close(1);
        LiveOn();
    }
    if (behaviour == "hang") LiveOn();
    if (behaviour == "deaf") {
        for (uint32_t n = 1; n <= 1000; ++n)
            if (!WriteAll(Answer(n, Function::HotelAuthID, 0).Frame())) return 1;
        LiveOn();
    }
    const bool slow = behaviour.rfind("slow:", 0) == 0;
    const uint8_t overrun = behaviour == "overrun" ? 0xFF : 0;
    uint32_t number = 0;
    Function f{};
    while (ReadCall(number, f)) {
        if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(behaviour.substr(5))));
        if (!WriteAll(Answer(number, f, overrun).Frame())) return 1;
        if (slow) LiveOn();
    }
    return 0;
}
