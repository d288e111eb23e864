// qxsim: looks at and sets up the simulated encoder that libqxlocksdk.so works,
// through the same state folder.
#include <charconv>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "SimState.h"
#include "StateStore.h"

namespace {

// Turns one command line into either a printout of the encoder's stored state or a single change
// to it. main passes the arguments to Run, which checks them completely and, for a changing
// command, packs the change into a function. Only then is the state store opened, to apply that
// function through Update or to print what Read returns. Bad arguments travel as UsageError and
// other failures as other standard exceptions, and main maps the two to different exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitState = 2;

constexpr std::string_view kUsage =
    "Usage: qxsim COMMAND [ARGS]\n"
    "Looks at and sets up the simulated card encoder of libqxlocksdk.so.\n"
    "\n"
    "Commands:\n"
    "  show                          show the encoder's port, the card on it, faults and latency\n"
    "  blank                         put a blank card on the encoder (replacing any card)\n"
    "  remove                        take the card off the encoder\n"
    "  fault OPERATION CODE [COUNT]  make the next COUNT calls (default 1) of OPERATION return\n"
    "                                CODE (not 0); COUNT 0 removes the fault.\n"
    "                                OPERATION: open close scan auth write read clear\n"
    "  fault-noid [COUNT]            make the next COUNT (default 1) successful writes leave the\n"
    "                                card-identifier buffer untouched; 0 removes it\n"
    "  latency MS                    delay every library call by MS milliseconds (0 to 60000)\n"
    "  port N                        move the encoder to port N (1 to 255; 1 is COM1)\n"
    "  reset                         back to the start: port 1, a blank card, no faults, no\n"
    "                                latency; the card-number counter is kept\n"
    "  --help                        this text\n"
    "  --version                     the version\n"
    "\n"
    "The state lives in $QXSIM_DIR (default $XDG_STATE_HOME/qxsim or ~/.local/state/qxsim).\n"
    "Exit status: 0 done, 1 usage error, 2 the state could not be read or written.\n";

// Kept as a type of its own so that main can tell a mistyped command from a failure of the state
// store; it adds nothing to runtime_error but the name.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses the whole text as a number from low to high, both included, or throws UsageError naming
// what was wrong. With the port's range 1 to 255, "12" gives 12, "12x" fails because parsing stops
// before the x, and "300" fails the range check. A value too big for T is reported through ec.
// from_chars skips no blanks and takes no plus sign, so " 5" and "+5" are refused too.
template <typename T>
T Number(std::string_view text, T low, T high, const char* what)
{
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
        value > high)
        throw UsageError(std::string("bad ") + what + ": " + std::string(text));
    return value;
}

std::string UnitName(int32_t unit)
{
    switch (unit) {
    case -1: return "invalid";
    case 0: return "hours";
    case 1: return "days";
    case 2: return "months";
    case 3: return "years";
    }
    // Any other unit still gets a printable name, so show can display a state that holds one.
    return "?";
}

void Show(const StateStore& store, const SimState& s)
{
    std::cout << "state folder: " << store.Folder().string() << "\n";
    std::cout << "encoder port: " << s.port << " (COM" << s.port << ")\n";
    std::cout << "card: " << CardKindName(s.card) << "\n";
    // A cleared card prints its guest fields as well; other kinds print only the card line above.
    if (s.card == CardKind::Guest || s.card == CardKind::Cleared) {
        const GuestData& g = s.guest;
        const std::string& t = g.startTime;
        // The start time is read as two digits each of year, month, day and hour: "26121810"
        // prints as 2026-12-18 10:00. It needs at least six characters, because substr throws when
        // its start lies past the end.
        std::cout << "  room code:   " << g.roomCode << "\n"
                  << "  start time:  " << t << " (20" << t.substr(0, 2) << "-" << t.substr(2, 2)
                  << "-" << t.substr(4, 2) << " " << t.substr(6, 2) << ":00)\n"
                  << "  time unit:   " << g.timeUnit << " (" << UnitName(g.timeUnit) << ")\n"
                  << "  time length: " << g.timeLength << "\n"
                  << "  stop flag:   " << g.stopFlag << "\n"
                  << "  card id:     " << g.cardId << "\n"
                  << "  hotel id:    " << g.hotelId << "\n";
    }
    std::cout << "last card number: " << s.lastCardNumber << "\n";
    std::cout << "faults:";
    bool any = false;
    // The index doubles as the Operation value, so the order of s.faults must match the
    // enumeration.
    for (size_t i = 0; i < kOperationCount; ++i) {
        const Fault& f = s.faults[i];
        // A count of 0 means no fault, whatever code is still stored beside it.
        if (f.count <= 0) continue;
        std::cout << " " << OperationName(static_cast<Operation>(i)) << "=" << f.code << " x"
                  << f.count;
        any = true;
    }
    std::cout << (any ? "\n" : " none\n");
    std::cout << "writes without card id: " << s.noIdWrites << "\n";
    std::cout << "latency: " << s.latencyMs << " ms\n";
}

int Run(const std::vector<std::string_view>& args)
{
    if (args.empty()) throw UsageError("no command");
    const std::string_view command = args[0];
    const size_t extra = args.size() - 1;
    // Counts only what follows the command's name, both limits included; each command calls it
    // before reading its arguments, so the args[1] to args[3] used below exist.
    auto arity = [&](size_t low, size_t high) {
        if (extra < low || extra > high) throw UsageError("wrong number of arguments for " + std::string(command));
    };

    if (command == "--help" || command == "-h") {
        arity(0, 0);
        std::cout << kUsage;
        return kExitOk;
    }
    if (command == "--version") {
        arity(0, 0);
        std::cout << "qxsim " QXSIM_VERSION "\n";
        return kExitOk;
    }

    // Check the whole command line before touching the state.
    std::function<bool(SimState&)> change;
    // Show leaves change empty, and that is how the end of this function tells it from the
    // commands that modify the state.
    if (command == "show") {
        arity(0, 0);
    } else if (command == "blank") {
        arity(0, 0);
        // The guest data is reset along with the kind, so nothing of the previous card stays in
        // the state.
        change = [](SimState& s) { s.card = CardKind::Blank; s.guest = {}; return true; };
    } else if (command == "remove") {
        arity(0, 0);
        change = [](SimState& s) { s.card = CardKind::None; s.guest = {}; return true; };
    } else if (command == "fault") {
        arity(2, 3);
        std::optional<Operation> op = OperationFromName(args[1]);
        if (!op) throw UsageError("unknown operation: " + std::string(args[1]));
        int32_t code = Number<int32_t>(args[2], INT32_MIN, INT32_MAX, "code");
        // Zero is the library's success result, so it could not signal a fault; every other
        // int32_t, negative ones included, is accepted.
        if (code == 0) throw UsageError("a fault code cannot be 0");
        int32_t count = extra == 3 ? Number<int32_t>(args[3], 0, INT32_MAX, "count") : 1;
        // Captures by value. A count of 0 goes through the same assignment: "fault write 5 0"
        // stores code 5 with count 0, which show then leaves out.
        change = [=](SimState& s) { s.FaultOf(*op) = Fault{code, count}; return true; };
    } else if (command == "fault-noid") {
        arity(0, 1);
        int32_t count = extra == 1 ? Number<int32_t>(args[1], 0, INT32_MAX, "count") : 1;
        change = [=](SimState& s) { s.noIdWrites = count; return true; };
    } else if (command == "latency") {
        arity(1, 1);
        int32_t ms = Number<int32_t>(args[1], 0, 60000, "latency");
        change = [=](SimState& s) { s.latencyMs = ms; return true; };
    } else if (command == "port") {
        arity(1, 1);
        int32_t port = Number<int32_t>(args[1], 1, 255, "port");
        change = [=](SimState& s) { s.port = port; return true; };
    } else if (command == "reset") {
        arity(0, 0);
        change = [](SimState& s) {
            // Starting from a default SimState resets every field, including ones added later,
            // except those copied over here.
            SimState fresh;
            fresh.lastCardNumber = s.lastCardNumber;  // card ids stay unique across resets
            s = fresh;
            return true;
        };
    } else {
        throw UsageError("unknown command: " + std::string(command));
    }

    StateStore store(StateStore::DefaultFolder());
    if (change) {
        store.Update(change);
    } else {
        Show(store, store.Read());
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv)
{
    // The views point into argv, which lasts as long as the program runs, so no text is copied.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    try {
        return Run(args);
    } catch (const UsageError& e) {
        std::cerr << "qxsim: " << e.what() << "\nTry 'qxsim --help'.\n";
        return kExitUsage;
    } catch (const std::exception& e) {
        std::cerr << "qxsim: " << e.what() << "\n";
        return kExitState;
    }
}
