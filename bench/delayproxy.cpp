// A TCP proxy on 127.0.0.1 that holds every chunk of data for a fixed time in
// each direction: a link with latency where no kernel traffic shaping is at
// hand. Each connection to it gets one to the target; what one side sends
// reaches the other the given delay later, in the same order.
//
//   delayproxy TARGETHOST TARGETPORT DELAY_MS [LISTENPORT]
//
// It prints the port it listens on (LISTENPORT, or one the kernel picks) as
// the first line of its standard output and runs until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct chunk {
    clock_type::time_point due;
    std::string data;  // empty: the sender closed its side
};

// One direction of one connection: a reader stamps each chunk, a writer
// sends it when its time has come.
class pipe_direction {
public:
    pipe_direction(int from, int to, clock_type::duration delay)
        : from_(from), to_(to), delay_(delay)
    {
    }
    void run()
    {
        std::thread writer([this] { write_loop(); });
        read_loop();
        writer.join();
    }

private:
    void read_loop()
    {
        std::vector<char> buf(64 * 1024);
        while (true) {
            const ssize_t n = ::read(from_, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            chunk c{clock_type::now() + delay_, {}};
            if (n > 0) c.data.assign(buf.data(), static_cast<std::size_t>(n));
            {
                std::lock_guard<std::mutex> lock(m_);
                queue_.push_back(std::move(c));
            }
            cv_.notify_one();
            if (n <= 0) return;
        }
    }
    void write_loop()
    {
        while (true) {
            chunk c;
            {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [this] { return !queue_.empty(); });
                c = std::move(queue_.front());
                queue_.pop_front();
            }
            std::this_thread::sleep_until(c.due);
            if (c.data.empty()) {
                ::shutdown(to_, SHUT_WR);
                return;
            }
            std::size_t off = 0;
            while (off < c.data.size()) {
                const ssize_t n = ::write(to_, c.data.data() + off, c.data.size() - off);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    // The other side is gone: the reader of this direction
                    // stops at its next read.
                    ::shutdown(from_, SHUT_RD);
                    ::shutdown(to_, SHUT_WR);
                    return;
                }
                off += static_cast<std::size_t>(n);
            }
        }
    }

    int from_, to_;
    clock_type::duration delay_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<chunk> queue_;
};

int connect_to(const char* host, const char* port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, port, &hints, &res) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    return fd;
}

void nodelay(int fd)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void serve(int client, const char* host, const char* port, clock_type::duration delay)
{
    const int server = connect_to(host, port);
    if (server < 0) {
        ::close(client);
        return;
    }
    nodelay(client);
    nodelay(server);
    pipe_direction up(client, server, delay), down(server, client, delay);
    std::thread t([&] { up.run(); });
    down.run();
    t.join();
    ::close(server);
    ::close(client);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: delayproxy TARGETHOST TARGETPORT DELAY_MS [LISTENPORT]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const auto delay =
        std::chrono::microseconds(static_cast<long long>(std::strtod(argv[3], nullptr) * 1000.0));
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(argc == 5 ? std::atoi(argv[4]) : 0));
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(lfd, 64) != 0) {
        std::perror("delayproxy: bind/listen");
        return 1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("%d\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    while (true) {
        const int client = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) continue;
            std::perror("delayproxy: accept");
            return 1;
        }
        std::thread(serve, client, argv[1], argv[2], delay).detach();
    }
}
