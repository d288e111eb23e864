// fiaspms: a PMS interface controller for trying lockserver's FIAS link without a PMS. It
// listens, lets lockserver connect, plays the link start, sends one key record made from its
// command line, prints every record both ways, and tells by its exit status whether the key
// was made.

#include <getopt.h>

#include <array>
#include <asio.hpp>
#include <chrono>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/CodePage.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Run returns these for the session, main for the arguments and the code page. The numbers are
// repeated in the "Exit status" part of kUsage, so a change here needs the same change there.
enum ExitCode {
    kDone = 0,         // the key made, read or its delete taken (AS OK)
    kUsageError = 1,
    kNoConnection = 2,  // cannot listen, or lockserver did not connect in time
    kNoLink = 3,        // lockserver did not describe itself (LD, LR..., LA)
    kNoAnswer = 4,
    kRefused = 5,  // answered, not OK
};

// The defaults named in this text are copies of the initialisers in Options and must be kept in
// step by hand. It goes to standard output for --help and to standard error after an argument
// error.
const char* const kUsage =
    "Usage: fiaspms [OPTION]... ACTION\n"
    "Plays a PMS's interface controller for lockserver's FIAS link: listens, lets lockserver\n"
    "connect, plays the link start (LS; lockserver's LD, LR..., LA; LA), sends one key record,\n"
    "prints each record (\"<-\" ours, \"->\" lockserver's), ends the link with LE and exits.\n"
    "\n"
    "ACTION is one of:\n"
    "  new      a new key (KR, KTN): earlier keys of the room stop opening once it is used\n"
    "  copy     a copy (KR, KTD): earlier keys keep opening\n"
    "  read     read the card on the encoder (KZ)\n"
    "  delete   delete the room's keys (KD)\n"
    "  link     the link start only\n"
    "\n"
    "  --listen ADDRESS   address to listen on (default 0.0.0.0: all)\n"
    "  --port P           port to listen on, lockserver's PmsPort (default 5010)\n"
    "  --code-page NAME   the wire's code page, lockserver's CodePage (default GBK)\n"
    "  --encoder KC       encoder ID (default 1)\n"
    "  --workstation WS   PMS workstation (default FIASPMS)\n"
    "  --room R           room number (needed for new, copy and delete)\n"
    "  --guest NAME       guest name, written in the code page (default none)\n"
    "  --reservation G#   reservation number (default 1)\n"
    "  --arrival YYMMDD   arrival day (default today)\n"
    "  --departure YYMMDD departure day (default tomorrow)\n"
    "  --departure-time HH:MM  departure time (default none: lockserver's CheckOutTime)\n"
    "  --keys N           key count K# (default none: one key)\n"
    "  --door-lock-timeout S   send LC with S seconds as the door-lock timeout (default none)\n"
    "  --wait S           seconds to wait for lockserver to connect (default 120)\n"
    "  --timeout S        seconds to wait for each answer (default 30)\n"
    "  --help             show this text\n"
    "  --version          show the version\n"
    "\n"
    "Exit status: 0 the key was made, read or its delete taken (AS OK; link: the link came up),\n"
    "1 usage error, 2 could not listen or lockserver did not connect, 3 lockserver did not\n"
    "describe itself, 4 no answer in time, 5 answered but not OK.\n";

// What ParseArguments leaves for Run. Values stay text because they go into the record as typed.
// An optional without a value leaves its field, or the whole LC record, out.
struct Options {
    std::string listen = "0.0.0.0";
    std::string port = "5010";
    std::string codePage = "GBK";
    std::string encoder = "1";
    std::string workstation = "FIASPMS";
    std::string room;
    // Not given and given empty differ: without --guest the record has no GN field, while --guest
    // "" sends "GN|".
    std::optional<std::string> guest;
    std::string reservation = "1";
    // Empty arrival and departure stand for today and tomorrow, worked out by WireDay when
    // DataRecord builds the record.
    std::string arrival;
    std::string departure;
    std::optional<std::string> departureTime;
    std::optional<std::string> keys;
    std::optional<int> doorLockTimeout;
    int waitSeconds = 120;
    int timeoutSeconds = 30;
    std::string action;
    bool help = false;
    bool version = false;
};

// True when the text has low to high characters, both included, and each is an ASCII digit. The
// upper limit also protects callers that go on to std::stoi: five digits make at most 99999, which
// cannot overflow an int.
bool Digits(const std::string& text, std::size_t low, std::size_t high)
{
    if (text.size() < low || text.size() > high) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// "YYMMDD" some days from today, local time.
std::string WireDay(int days)
{
    std::time_t now = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    // tm_year counts from 1900 and tm_mon from 0, so 5 March 2025 arrives as 125, 2 and 5 and
    // becomes "250305".
    std::snprintf(text, sizeof text, "%02d%02d%02d", local.tm_year % 100, local.tm_mon + 1, local.tm_mday);
    return text;
}

// "DA...|TI...|" for now.
std::string Stamp()
{
    // The clock is read once, so that date and time belong to the same second even at midnight.
    // The result ends in "|", which lets callers append the next field directly.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::snprintf(text, sizeof text, "DA%02d%02d%02d|TI%02d%02d%02d|", local.tm_year % 100, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// A value of a record's text ("KA|ASOK|CT17|"), or nothing.
std::optional<std::string> Field(const std::string& record, const std::string& id)
{
    // Starts at 3 to step over the two-letter type and its "|". In "KA|ASOK|CT17|" the first field
    // runs from 3 to 7 and the next from 8 to 12, so "CT" yields "17".
    for (std::size_t at = 3; at < record.size();) {
        std::size_t end = record.find('|', at);
        if (end == std::string::npos) end = record.size();
        // The first match wins, and a field with an empty value gives an empty string, not
        // nothing. The length test keeps the comparison from reaching past a short field's "|" and
        // the subtraction from going below zero.
        if (end - at >= 2 && record.compare(at, 2, id) == 0) return record.substr(at + 2, end - at - 2);
        at = end + 1;
    }
    return std::nullopt;
}

// Returns the error text, or nothing on success. Success with help or version set means that no
// ACTION was checked, so main has to look at those two before it uses the rest.
std::optional<std::string> ParseArguments(int argc, char** argv, Options& options)
{
    // These values share the switch below with the characters 'h', ':' and '?', so they must stay
    // clear of those codes. They run from 1 to 17 now, and ':' is 58.
    enum {
        kListen = 1, kPort, kCodePage, kEncoder, kWorkstation, kRoom, kGuest, kReservation, kArrival,
        kDeparture, kDepartureTime, kKeys, kDoorLockTimeout, kWait, kTimeout, kHelp, kVersion
    };
    static const option kLongOptions[] = {
        {"listen", required_argument, nullptr, kListen},
        {"port", required_argument, nullptr, kPort},
        {"code-page", required_argument, nullptr, kCodePage},
        {"encoder", required_argument, nullptr, kEncoder},
        {"workstation", required_argument, nullptr, kWorkstation},
        {"room", required_argument, nullptr, kRoom},
        {"guest", required_argument, nullptr, kGuest},
        {"reservation", required_argument, nullptr, kReservation},
        {"arrival", required_argument, nullptr, kArrival},
        {"departure", required_argument, nullptr, kDeparture},
        {"departure-time", required_argument, nullptr, kDepartureTime},
        {"keys", required_argument, nullptr, kKeys},
        {"door-lock-timeout", required_argument, nullptr, kDoorLockTimeout},
        {"wait", required_argument, nullptr, kWait},
        {"timeout", required_argument, nullptr, kTimeout},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0}};
    // Keeps getopt_long from printing its own messages; main prints the text returned here
    // instead.
    opterr = 0;
    optind = 1;
    // A field value cannot hold "|" nor control bytes: the record would end or break there.
    const auto value = [](const char* name, const std::string& text) -> std::optional<std::string> {
        // The cast matters where char is signed: the bytes of a non-ASCII guest name would be
        // negative there, count as below 0x20 and be refused.
        for (char c : text)
            if (c == '|' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                return std::string(name) + " cannot hold \"|\" or control characters";
        return std::nullopt;
    };
    const auto seconds = [](const char* name, const std::string& text, int& into) -> std::optional<std::string> {
        // Accepts 1 to 99999. Digits is tested first, so std::stoi sees nothing it could throw on,
        // and on an error `into` keeps its old value.
        if (!Digits(text, 1, 5) || std::stoi(text) < 1) return std::string("invalid ") + name + ": " + text;
        into = std::stoi(text);
        return std::nullopt;
    };
    int c;
    // "+" stops at the first argument that is not an option, so options must come before ACTION:
    // "new --room 101" leaves three arguments and fails the count below. The ":" after it makes a
    // missing value come back as ':' and not as '?', which gives it a message of its own.
    while ((c = getopt_long(argc, argv, "+:h", kLongOptions, nullptr)) != -1) {
        const std::string arg = optarg ? optarg : "";
        std::optional<std::string> error;
        switch (c) {
        case 'h':
        case kHelp: options.help = true; break;
        case kVersion: options.version = true; break;
        case kListen: options.listen = arg; break;
        case kPort:
            // The digit test must come first, as it guards both std::stoi calls. "70000" passes it
            // and is then refused by the range.
            if (!Digits(arg, 1, 5) || std::stoi(arg) < 1 || std::stoi(arg) > 65535) return "invalid port: " + arg;
            options.port = arg;
            break;
        case kCodePage: options.codePage = arg; break;
        // The comma stores the value even when it was refused; the check after the switch then
        // returns the error before the options are used.
        case kEncoder: error = value("--encoder", arg), options.encoder = arg; break;
        case kWorkstation: error = value("--workstation", arg), options.workstation = arg; break;
        case kRoom: error = value("--room", arg), options.room = arg; break;
        case kGuest: error = value("--guest", arg), options.guest = arg; break;
        case kReservation: error = value("--reservation", arg), options.reservation = arg; break;
        case kArrival:
            if (!Digits(arg, 6, 6)) return "invalid arrival (YYMMDD): " + arg;
            options.arrival = arg;
            break;
        case kDeparture:
            if (!Digits(arg, 6, 6)) return "invalid departure (YYMMDD): " + arg;
            options.departure = arg;
            break;
        case kDepartureTime:
            // The size test comes first because arg[2] and the substr calls rely on it. "12:30" is
            // checked as "1230", "9:30" fails by its length, and the text is stored with its
            // colon.
            if (arg.size() != 5 || arg[2] != ':' || !Digits(arg.substr(0, 2) + arg.substr(3), 4, 4))
                return "invalid departure time (HH:MM): " + arg;
            options.departureTime = arg;
            break;
        case kKeys: error = value("--keys", arg), options.keys = arg; break;
        case kDoorLockTimeout: {
            // The helper writes to a plain int, so the optional is filled from a local one.
            int timeout = 0;
            error = seconds("--door-lock-timeout", arg, timeout);
            options.doorLockTimeout = timeout;
            break;
        }
        case kWait: error = seconds("--wait", arg, options.waitSeconds); break;
        case kTimeout: error = seconds("--timeout", arg, options.timeoutSeconds); break;
        case ':': return std::string("option ") + argv[optind - 1] + " needs a value";
        default: return std::string("unknown option: ") + argv[optind - 1];
        }
        if (error) return error;
    }
    // Comes before the ACTION count so that --help and --version work alone.
    if (options.help || options.version) return std::nullopt;
    if (argc - optind != 1) return "one ACTION expected";
    options.action = argv[optind];
    for (const char* action : {"new", "copy", "read", "delete", "link"})
        if (options.action == action) {
            // "read" and "link" go without a room, since neither puts an RN field on the wire.
            const bool needsRoom = options.action == "new" || options.action == "copy" || options.action == "delete";
            if (needsRoom && options.room.empty()) return "--room is needed for " + options.action;
            return std::nullopt;
        }
    return "unknown ACTION: " + options.action;
}

// One connection from lockserver, with a time limit on every wait.
class Wire {
public:
    // Keeps a reference, so the code page must outlive this object. main holds it in a unique_ptr
    // until Run has returned.
    explicit Wire(const TCodePage& codePage) : codePage_(codePage) {}

    // Listens and waits for lockserver; false with the reason said.
    bool Accept(const Options& options)
    {
        // An address that is not numeric, a port in use and a failed listen all throw here and end
        // in the same message.
        try {
            const tcp::endpoint at(asio::ip::make_address(options.listen),
                                   static_cast<unsigned short>(std::stoi(options.port)));
            acceptor_.open(at.protocol());
            // Lets a new run bind the port while connections of the previous run are still in
            // TIME_WAIT.
            acceptor_.set_option(tcp::acceptor::reuse_address(true));
            acceptor_.bind(at);
            acceptor_.listen();
        } catch (const std::exception& e) {
            std::cerr << "fiaspms: cannot listen on " << options.listen << ":" << options.port << ": " << e.what()
                      << "\n";
            return false;
        }
        std::cout << "fiaspms: listening on " << options.listen << ":" << options.port
                  << ", waiting up to " << options.waitSeconds << " s for lockserver to connect" << std::endl;
        // Starts as a failure, so the wait counts as successful only if the handler ran and stored
        // a clear code. The handler refers to this local, which is sound because RunFor does not
        // return before the handler has run.
        std::error_code result = asio::error::timed_out;
        acceptor_.async_accept(socket_, [&](const std::error_code& ec) { result = ec; });
        if (!RunFor(std::chrono::seconds(options.waitSeconds), [&] { acceptor_.cancel(); }) || result) {
            std::cerr << "fiaspms: lockserver did not connect within " << options.waitSeconds << " s\n";
            return false;
        }
        std::error_code ignored;
        std::cout << "fiaspms: lockserver connected from " << socket_.remote_endpoint(ignored) << std::endl;
        acceptor_.close(ignored);  // one client per port, as a controller
        return true;
    }

    void Send(const std::string& record)
    {
        // Records are held in the wire's code page and converted just for printing.
        std::cout << "<- " << codePage_.ToUtf8(record) << std::endl;
        std::error_code ignored;
        // A record travels as STX, text, ETX. A write error is not reported here; the caller
        // notices it when the record it then waits for does not come.
        asio::write(socket_, asio::buffer("\x02" + record + "\x03"), ignored);
    }

    // The next record from lockserver, printed; nothing when the time ran out or it closed.
    std::optional<std::string> Receive(Clock::time_point deadline)
    {
        for (;;) {
            // Buffered frames come before the checks for closing and time. Several records that
            // arrived in one read are thus handed out one per call, even after the connection has
            // closed.
            if (std::optional<std::string> record = TakeFrame()) {
                std::cout << "-> " << codePage_.ToUtf8(*record) << std::endl;
                return record;
            }
            if (closed_ || Clock::now() >= deadline) return std::nullopt;
            std::array<char, 4096> buffer{};
            std::size_t got = 0;
            std::error_code result = asio::error::timed_out;
            socket_.async_read_some(asio::buffer(buffer), [&](const std::error_code& ec, std::size_t n) {
                result = ec;
                got = n;
            });
            // Waits for what is left until the deadline, not for a fresh period, so a trickle of
            // bytes cannot stretch the wait.
            RunFor(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                   [&] { socket_.cancel(); });
            // Goes back to the deadline check, which decides. The cast to milliseconds drops a
            // fraction, so the wait may end slightly early, and then the loop simply reads again.
            if (result == asio::error::timed_out || result == asio::error::operation_aborted) continue;
            if (result) {
                // Remembered across calls: later calls return at once and do not read from the
                // ended connection again.
                closed_ = true;
                std::cout << "fiaspms: lockserver closed the connection" << std::endl;
                continue;
            }
            // A record may be split over reads: "KA|AS" stays in pending_ until "OK|" and the ETX
            // have followed.
            pending_.append(buffer.data(), got);
        }
    }

    // Records until one of the type; false when none came.
    std::optional<std::string> ReceiveType(const std::string& type, Clock::time_point deadline)
    {
        // Records of other types are printed by Receive and then dropped. The deadline is one
        // fixed moment, so they do not prolong the wait.
        while (std::optional<std::string> record = Receive(deadline))
            if (record->compare(0, 3, type + "|") == 0) return record;
        return std::nullopt;
    }

    void Close()
    {
        // Errors are ignored because lockserver may have closed its end first.
        std::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

private:
    // Runs the pending operation for at most `limit`; cancel ends it when time runs out.
    template <typename Cancel>
    bool RunFor(std::chrono::milliseconds limit, Cancel cancel)
    {
        // An io_context that ran out of work stays stopped, and without this the next run_for
        // would return at once without waiting.
        io_.restart();
        io_.run_for(std::max(limit, std::chrono::milliseconds(0)));
        // Stopped means that no work was left, so the operation has finished. Not stopped means
        // that the time ran out with the operation still pending.
        if (!io_.stopped()) {
            cancel();
            io_.restart();
            // Runs the cancelled operation's handler before returning. That handler writes to
            // locals of Accept or Receive, which would be gone if it ran any later.
            io_.run();
            return false;
        }
        return true;
    }

    // The text of the first whole frame, CR and LF before its ETX left off; bytes outside
    // frames are passed over.
    std::optional<std::string> TakeFrame()
    {
        const std::size_t start = pending_.find('\x02');
        // Without an STX nothing in the buffer can become part of a frame, so all of it goes.
        if (start == std::string::npos) {
            pending_.clear();
            return std::nullopt;
        }
        const std::size_t end = pending_.find('\x03', start);
        if (end == std::string::npos) {
            // Keeps the unfinished frame from its STX on, for the next read to complete.
            pending_.erase(0, start);
            return std::nullopt;
        }
        std::string record = pending_.substr(start + 1, end - start - 1);
        // Removes the frame with its ETX and leaves what follows for the next call. From STX "LA|"
        // CR ETX STX "KA" the caller gets "LA|", and STX "KA" stays.
        pending_.erase(0, end + 1);
        while (!record.empty() && (record.back() == '\r' || record.back() == '\n')) record.pop_back();
        // An empty frame gives an empty string, which callers must tell from nothing.
        return record;
    }

    const TCodePage& codePage_;
    // Declared before the acceptor and the socket, which are built on it and have to be destroyed
    // before it.
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    tcp::socket socket_{io_};
    std::string pending_;
    bool closed_ = false;
};

// The data record the action sends, in the wire's code page.
std::string DataRecord(const Options& options, const TCodePage& codePage)
{
    const std::string common = "WS" + options.workstation + "|KC" + options.encoder + "|";
    // For example "KZ|DA250305|TI142530|WSFIASPMS|KC1|".
    if (options.action == "read") return "KZ|" + Stamp() + common;
    if (options.action == "delete") return "KD|" + Stamp() + common + "RN" + options.room + "|G#" + options.reservation + "|";
    // Just "new" and "copy" get this far: ParseArguments admits no unknown action, Run does not
    // call this for "link", and the other two have returned above.
    std::string record = "KR|" + Stamp() + common + "KT" + (options.action == "copy" ? "D" : "N") + "|RN" +
                         options.room + "|G#" + options.reservation + "|GA" +
                         (options.arrival.empty() ? WireDay(0) : options.arrival) + "|GD" +
                         (options.departure.empty() ? WireDay(1) : options.departure) + "|";
    if (options.departureTime) record += "DT" + *options.departureTime + "|";
    // The guest name is the one value converted to the code page; the others are appended as
    // typed.
    if (options.guest) record += "GN" + codePage.FromUtf8(*options.guest) + "|";
    if (options.keys) record += "K#" + *options.keys + "|";
    return record;
}

// Once the link is up, each outcome goes through LE and Close, so status is carried to the end and
// not returned early. When the description fails, the function leaves without LE.
int Run(const Options& options, const TCodePage& codePage)
{
    Wire wire(codePage);
    if (!wire.Accept(options)) return kNoConnection;
    const auto answerTime = std::chrono::seconds(options.timeoutSeconds);

    // The link start: our LS, lockserver's description, our LA.
    wire.Send("LS|" + Stamp());
    // One deadline for the whole description, not one per record.
    const auto described = Clock::now() + answerTime;
    bool sawDescription = false;
    for (;;) {
        const std::optional<std::string> record = wire.Receive(described);
        if (!record) {
            std::cerr << "fiaspms: lockserver did not describe itself (LD, LR..., LA)\n";
            return kNoLink;
        }
        if (record->compare(0, 3, "LD|") == 0) sawDescription = true;
        // An LA counts only after an LD. If lockserver sends LA, LD, LR, LA, the loop ends at the
        // second LA.
        if (sawDescription && record->compare(0, 3, "LA|") == 0) break;
    }
    // Goes out before our LA, while the link start is still under way.
    if (options.doorLockTimeout) wire.Send("LC|A060;" + std::to_string(*options.doorLockTimeout) + "|" + Stamp());
    wire.Send("LA|" + Stamp());
    std::cout << "fiaspms: link up" << std::endl;

    int status = kDone;
    if (options.action != "link") {
        wire.Send(DataRecord(options, codePage));
        // A read is answered by a record of its own type, the other actions by KA.
        const std::string answerType = options.action == "read" ? "KZ" : "KA";
        const std::optional<std::string> answer = wire.ReceiveType(answerType, Clock::now() + answerTime);
        if (!answer) {
            std::cerr << "fiaspms: no " << answerType << " within " << options.timeoutSeconds << " s\n";
            status = kNoAnswer;
        } else {
            // An answer without an AS field gives an empty text here and so counts as refused.
            const std::string as = Field(*answer, "AS").value_or("");
            const std::string ct = codePage.ToUtf8(Field(*answer, "CT").value_or(""));
            if (as == "OK") {
                const char* done = options.action == "read" ? "card read" : options.action == "delete" ? "delete taken"
                                                                                                      : "key made";
                std::cout << "fiaspms: " << done << (ct.empty() ? "" : ": " + ct) << std::endl;
            } else {
                std::cout << "fiaspms: not done: AS" << as << (ct.empty() ? "" : ", " + ct) << std::endl;
                status = kRefused;
            }
        }
    }
    // The end of the link: LE, and lockserver's LE within 2 s.
    wire.Send("LE|" + Stamp());
    // The result is not used: a missing LE costs at most two seconds and leaves the exit status as
    // it was.
    wire.ReceiveType("LE", Clock::now() + std::chrono::seconds(2));
    wire.Close();
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (const auto error = ParseArguments(argc, argv, options)) {
        std::cerr << "fiaspms: " << *error << "\n" << kUsage;
        return kUsageError;
    }
    if (options.help) {
        std::cout << kUsage;
        return kDone;
    }
    if (options.version) {
        // The literals are joined at compile time, so FIASPMS_VERSION has to be a string literal.
        std::cout << "fiaspms " FIASPMS_VERSION "\n";
        return kDone;
    }
    std::string error;
    // Opened before listening, so that a bad name is reported at once and not after lockserver has
    // connected.
    const std::unique_ptr<TCodePage> codePage = TCodePage::Open(options.codePage, error);
    if (!codePage) {
        std::cerr << "fiaspms: --code-page: " << error << "\n";
        return kUsageError;
    }
    try {
        return Run(options, *codePage);
    } catch (const std::exception& e) {
        std::cerr << "fiaspms: " << e.what() << "\n";
        // Any standard exception that leaves Run ends with this status, even if the connection had
        // already been made.
        return kNoConnection;
    }
}
