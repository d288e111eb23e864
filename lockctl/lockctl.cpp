// lockctl: sends one request to a lock interface listener and prints the answer.
// Wire format: the request bytes and one 0x00; the answer ends at its own 0x00.

#include <getopt.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

namespace {

using asio::ip::tcp;

// These values are the process's exit status. Failures outside the exchange reuse them: a request
// that cannot be read exits with kUsageError, and an exception out of Exchange with kNotConnected.
enum ExitCode {
    kAnswered = 0,
    kUsageError = 1,
    kNotConnected = 2,
    kNoAnswer = 3,
    kTimedOut = 4,
};

const char* const kUsage =
    "Usage: lockctl [--host H] [--port P] [--timeout S] [FILE]\n"
    "Sends the request text of FILE (standard input when FILE is absent or \"-\"),\n"
    "followed by a 0x00 byte, and prints the answer up to its 0x00 byte (on a terminal,\n"
    "with a line end after it).\n"
    "\n"
    "  --host H     server name or address (default 127.0.0.1)\n"
    "  --port P     server port, 1 to 65535 (default 8886)\n"
    "  --timeout S  seconds allowed for the whole exchange (default 30, at most 86400)\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "\n"
    "Exit status: 0 answer printed, 1 usage error, 2 could not connect,\n"
    "3 connection closed without an answer, 4 timed out.\n";

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "8886";
    double timeoutSeconds = 30;
    // ParseArguments also stores "-" as the empty string, so ReadRequest has one case to test for.
    std::string file;  // empty: standard input
    bool help = false;
    bool version = false;
};

bool IsPort(const std::string& text)
{
    // At most five digits keeps std::stoi from overflowing, and the digit check refuses the sign
    // or leading blank it would accept. "70000" gets this far and fails the range below; "00080"
    // passes as 80.
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const int value = std::stoi(text);
    return value >= 1 && value <= 65535;
}

// The longest time allowed: a day is more than any exchange needs, and far below what the
// clock's millisecond count can hold.
constexpr double kMaxTimeoutSeconds = 86400;

std::optional<double> ParseSeconds(const std::string& text)
{
    try {
        size_t used = 0;
        const double value = std::stod(text, &used);
        // std::stod stops at the first character it cannot use, so "30s" gives 30 with used = 2
        // against a size of 3 and is refused. NaN needs the isfinite test because both comparisons
        // with it are false.
        if (used != text.size() || !std::isfinite(value) || value <= 0 || value > kMaxTimeoutSeconds)
            return std::nullopt;
        return value;
    } catch (const std::exception&) {
        // std::stod throws for text with no number, such as "abc", and for one beyond a double,
        // such as "1e999".
        return std::nullopt;
    }
}

// Returns an error message, or nothing when the arguments are good.
std::optional<std::string> ParseArguments(int argc, char** argv, Options& options)
{
    // Numbered from 1 so that the long options stay clear of the character codes getopt_long also
    // returns here: 'h', ':' and '?'.
    enum { kHost = 1, kPort, kTimeout, kHelp, kVersion };
    static const option kLongOptions[] = {
        {"host", required_argument, nullptr, kHost},       {"port", required_argument, nullptr, kPort},
        {"timeout", required_argument, nullptr, kTimeout}, {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},       {nullptr, 0, nullptr, 0}};
    // main prints the returned message, so getopt's own output is turned off.
    opterr = 0;
    optind = 1;
    int c;
    // "+": options end at the first operand, as with lockserver; ":": a missing value is ':'.
    while ((c = getopt_long(argc, argv, "+:h", kLongOptions, nullptr)) != -1) {
        switch (c) {
        case 'h':
        case kHelp: options.help = true; break;
        case kVersion: options.version = true; break;
        case kHost:
            options.host = optarg;
            if (options.host.empty()) return "the host is empty";
            break;
        case kPort:
            options.port = optarg;
            if (!IsPort(options.port)) return "invalid port: " + options.port;
            break;
        case kTimeout: {
            const auto seconds = ParseSeconds(optarg);
            if (!seconds)
                return std::string("invalid timeout: ") + optarg + " (seconds, more than 0, at most " +
                       std::to_string(static_cast<int>(kMaxTimeoutSeconds)) + ")";
            options.timeoutSeconds = *seconds;
            break;
        }
        case ':': return std::string("option ") + argv[optind - 1] + " needs a value";
        default: return std::string("unknown option: ") + argv[optind - 1];
        }
    }
    // Options after FILE count as operands too: "lockctl req.txt --port 9000" leaves optind at 1
    // with argc 4, and 3 > 1 is refused.
    if (argc - optind > 1) return "more than one FILE given";
    if (optind < argc) options.file = std::string(argv[optind]) == "-" ? "" : argv[optind];
    return std::nullopt;
}

// Returns the whole input unchanged, line ends included. Empty input is not an error: it gives an
// empty string, and the request is then just the closing 0x00.
std::optional<std::string> ReadRequest(const std::string& file)
{
    std::ostringstream text;
    if (file.empty()) {
        text << std::cin.rdbuf();
        if (std::cin.bad()) return std::nullopt;
        return text.str();
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// One exchange: connect, send the request while reading the answer, all on one io_context
// so that a single time limit covers every step.
class Exchange {
public:
    // Only a reference to the options is kept, so they must outlive this object. The request is
    // taken over and gets its closing 0x00 here.
    Exchange(const Options& options, std::string request)
        : options_(options), request_(std::move(request))
    {
        request_.push_back('\0');
    }

    // Starts the first step; each handler then starts the next, and all of them run inside run_for
    // on this thread. Call it once per object, since result_ and the io_context are not reset.
    int Run()
    {
        resolver_.async_resolve(options_.host, options_.port,
                                [this](const std::error_code& ec, tcp::resolver::results_type results) {
                                    OnResolved(ec, results);
                                });
        const auto limit = std::chrono::duration<double>(options_.timeoutSeconds);
        // Returns early once no work is left, so a quick answer does not wait out the limit. The
        // cast drops fractions of a millisecond: 1.5 s becomes 1500 ms.
        io_.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
        // Each path through the handlers ends in Finish, so an empty result means that time ran
        // out with a step still pending.
        if (!result_) {
            std::cerr << "lockctl: no answer from " << Where() << " within " << options_.timeoutSeconds
                      << " s\n";
            return kTimedOut;
        }
        if (*result_ == kAnswered) {
            std::fwrite(answer_.data(), 1, answer_.size(), stdout);
            // On a terminal the shell's prompt would go on the answer's line; a pipe or a file
            // gets the answer's bytes exactly as the server sent them.
            if (::isatty(STDOUT_FILENO) && (answer_.empty() || answer_.back() != '\n'))
                std::fputc('\n', stdout);
            std::fflush(stdout);
        } else {
            std::cerr << "lockctl: " << error_ << "\n";
        }
        return *result_;
    }

private:
    std::string Where() const { return options_.host + ":" + options_.port; }

    // Records the outcome and closes the socket, which leaves the io_context without work and lets
    // run_for return. The first outcome stands; later calls change nothing.
    void Finish(int code, std::string error = {})
    {
        if (result_) return;
        result_ = code;
        error_ = std::move(error);
        std::error_code ignored;
        socket_.close(ignored);  // ends a write the server never took
    }

    void OnResolved(const std::error_code& ec, const tcp::resolver::results_type& results)
    {
        if (ec) return Finish(kNotConnected, "could not resolve " + options_.host + ": " + ec.message());
        // Tries the resolved endpoints in turn and reports an error only when none of them
        // accepts.
        asio::async_connect(socket_, results, [this](const std::error_code& error, const tcp::endpoint&) {
            OnConnected(error);
        });
    }

    void OnConnected(const std::error_code& ec)
    {
        if (ec) return Finish(kNotConnected, "could not connect to " + Where() + ": " + ec.message());
        // A failed write needs no handling of its own: the read then ends without an answer.
        asio::async_write(socket_, asio::buffer(request_), [](const std::error_code&, size_t) {});
        // The read starts without waiting for the write, so a server that answers before taking
        // the whole request is still heard. Both buffers refer to members because they must stay
        // in place until the operations end.
        asio::async_read_until(socket_, asio::dynamic_buffer(received_), '\0',
                               [this](const std::error_code& error, size_t length) {
                                   OnAnswer(error, length);
                               });
    }

    void OnAnswer(const std::error_code& ec, size_t length)
    {
        if (ec) {
            std::string why = ec == asio::error::eof ? "the server closed the connection without an answer"
                                                     : "the connection ended without an answer: " + ec.message();
            // Bytes that came without their 0x00 are counted in the message but not printed as an
            // answer.
            if (!received_.empty())
                why += " (" + std::to_string(received_.size()) + " bytes without a closing 0x00)";
            return Finish(kNoAnswer, why);
        }
        // length includes the 0x00, and received_ may hold more bytes after it: "OK", 0x00, "xy"
        // gives length 3 and the answer "OK". A lone 0x00 gives length 1, an empty answer that
        // still counts as answered.
        answer_ = received_.substr(0, length - 1);
        Finish(kAnswered);
    }

    const Options& options_;
    std::string request_;
    asio::io_context io_;
    // The resolver and the socket are built from io_, so it must stay declared before them; it is
    // then also destroyed after them.
    tcp::resolver resolver_{io_};
    tcp::socket socket_{io_};
    std::string received_;
    std::string answer_;
    std::optional<int> result_;
    std::string error_;
};

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    // Errors come before help: "--help --port 0" reports the port and exits with kUsageError.
    if (const auto error = ParseArguments(argc, argv, options)) {
        std::cerr << "lockctl: " << *error << "\n" << kUsage;
        return kUsageError;
    }
    if (options.help) {
        std::cout << kUsage;
        return kAnswered;
    }
    if (options.version) {
        std::cout << "lockctl " LOCKCTL_VERSION "\n";
        return kAnswered;
    }
    const auto request = ReadRequest(options.file);
    if (!request) {
        std::cerr << "lockctl: cannot read " << (options.file.empty() ? "standard input" : options.file)
                  << ": " << std::strerror(errno) << "\n";
        return kUsageError;
    }
    try {
        return Exchange(options, *request).Run();
    } catch (const std::exception& e) {
        std::cerr << "lockctl: " << e.what() << "\n";
        return kNotConnected;
    }
}
