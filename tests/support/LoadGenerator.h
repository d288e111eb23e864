#pragma once
// Clients of the wire protocol: one exchange on a fresh connection, and a load of N concurrent
// clients, each sending request after request, a new connection for every one.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Sends the request and its 0x00 to 127.0.0.1:port and reads the answer up to its 0x00.
// Returns the answer without it; throws std::runtime_error when the connection fails or ends
// without an answer.
std::string Exchange(int port, const std::string& request);

struct LoadResult {
    int64_t Requests = 0;           // answered as expected
    int64_t Failures = 0;           // no answer, or one the check refused
    double Seconds = 0;
    std::vector<double> LatencyUs;  // one per answered request

    double RequestsPerSecond() const { return Seconds > 0 ? Requests / Seconds : 0; }
    double PercentileUs(double p) const;  // p in [0, 1]
};

// `clients` threads for `seconds`; client c sends request(c, n) as its n-th request and
// passes the answer to check (true: as expected).
LoadResult RunLoad(int port, int clients, double seconds,
                   const std::function<std::string(int client, int64_t n)>& request,
                   const std::function<bool(const std::string& answer)>& check);
