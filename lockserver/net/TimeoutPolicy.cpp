/*
 * Holds the time limit and words the log lines for connections that exceed it. Late requests and
 * untaken answers have separate throttles, so one kind never silences the other for the same
 * address.
 */
#include "net/TimeoutPolicy.h"

// A negative limit becomes zero, which On() reads as no limit.
TimeoutPolicy::TimeoutPolicy(std::chrono::milliseconds limit, TcpListener::Report report)
    : limit_(limit.count() > 0 ? limit : std::chrono::milliseconds(0)), report_(std::move(report))
{
}

void TimeoutPolicy::TellRequestTimeout(const std::string& client)
{
    // Testing report_ first means that without a report no address is recorded.
    if (report_ && requests_.ShouldTell(client, TRefusalThrottle::Clock::now()))
        report_("Closed a connection from " + client + ": no whole request within " + SecondsText(limit_) +
                " (told at most once a minute per address).");
}

void TimeoutPolicy::TellAnswerTimeout(const std::string& client)
{
    if (report_ && answers_.ShouldTell(client, TRefusalThrottle::Clock::now()))
        report_("Dropped a connection from " + client + ": the answer was not taken within " +
                SecondsText(limit_) + " (told at most once a minute per address).");
}

std::string TimeoutPolicy::SecondsText(std::chrono::milliseconds limit)
{
    std::string text = std::to_string(limit.count() / 1000);
    if (const auto rest = limit.count() % 1000; rest != 0) {
        // Adding 1000 keeps leading zeros: 1050 ms leaves 50, giving "1050", then "050", then
        // "05", so "1.05 s". As rest is not zero, the trimming loop stops at a nonzero digit.
        std::string fraction = std::to_string(1000 + rest).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text + " s";
}
