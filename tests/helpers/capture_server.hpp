// Fake services on 127.0.0.1 for the usage-event and crash-report tests.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testhelpers {

// cpp-httplib's server ignores SIGPIPE for the rest of the process when it is made: a program that
// serves ignores it from its start instead, so that no test is seen to change it.
inline const bool sigpipe_ignored_from_the_start = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

struct Captured {
    std::string method, path, body, user_agent, content_type, auth;
};

// Answers every POST to `pattern` with 200 and keeps what came.
class CaptureServer {
  public:
    explicit CaptureServer(const std::string& pattern) {
        server_.Post(pattern, [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lk(mu_);
                got_.push_back({req.method, req.path, req.body, req.get_header_value("User-Agent"),
                                req.get_header_value("Content-Type"), req.get_header_value("X-Sentry-Auth")});
            }
            cv_.notify_all();
            res.set_content("{}", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("no port for the fake server");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~CaptureServer() {
        server_.stop();
        thread_.join();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    // Waits for at least n requests (bounded, so a broken sender fails instead of hanging).
    std::vector<Captured> wait_for(size_t n) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, std::chrono::seconds(30), [&] { return got_.size() >= n; });
        return got_;
    }
    std::vector<Captured> requests() {
        std::lock_guard lk(mu_);
        return got_;
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Captured> got_;
};

// A listening socket that accepts only when told to and never answers: a service that does not answer.
class SilentListener {
  public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("no listening socket");
        }
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() {
        for (int c : conns_) close(c);
        close(fd_);
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Accepts one connection (waiting at most 30 s) and reads until the request head has come.
    // Answers the head, or "" when nothing connected. The connection stays open and unanswered.
    std::string accept_request_head() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 30'000) != 1) return "";
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return "";
        conns_.push_back(c);
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 30'000) != 1) break;
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, size_t(n));
        }
        return head;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> conns_;
};

}  // namespace testhelpers
