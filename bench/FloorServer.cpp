// The floor of this protocol: accept, read to the 0x00, write a fixed DoorResponse and its
// 0x00, close; nothing else. Throughput against it shows what the server itself costs.
//
// usage: floor_server PORT   (runs until killed)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {
const char kAnswer[] =
    "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>读卡成功"
    "</ResultMessage><CardNo>1</CardNo></DoorResponse>";

void Serve(int listener)
{
    char buf[16384];
    for (;;) {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        for (;;) {
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (std::memchr(buf, 0, static_cast<size_t>(n)) != nullptr) {
                ::send(client, kAnswer, sizeof kAnswer, MSG_NOSIGNAL);  // with its 0x00
                break;
            }
        }
        ::close(client);
    }
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: floor_server PORT\n");
        return 1;
    }
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, SOMAXCONN) != 0) {
        std::perror("floor_server");
        return 1;
    }
    // As many blocking acceptors as the server has workers.
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back(Serve, listener);
    for (std::thread& t : threads) t.join();
}
