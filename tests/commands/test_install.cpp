// The loader list commands: each kind's list in the order the interface preselects from, the exact
// kind words, and the time limit of the game-version list.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app.hpp"
#include "commands/bodies.hpp"
#include "download/mirror.hpp"
#include "fake_mirror.hpp"
#include "fake_server.hpp"
#include "install/forge_builds.hpp"
#include "install/optifine.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

namespace {

struct Env {
    testutil::FakeServer server;
    testutil::TempDir root;
    testutil::TestApp app{server, root.path()};
    void mirror(const std::string& url, testutil::FakeRoute r) { server.route("/" + *mirror::mirror_path(url), r); }
    void mirror(const std::string& url, const std::string& body) { mirror(url, testutil::FakeRoute{.body = body}); }
    Texts list(const std::string& kind, const std::string& game = "1.20.1") {
        return commands::list_loaders_of(*app.app, kind, game);
    }
    Texts games(const std::string& loader, std::chrono::milliseconds limit = 5s) {
        return commands::loader_game_versions_within(app.app, loader, limit);
    }
};

// A TCP listener on 127.0.0.1 that takes every connection, reads what arrives and never answers;
// it counts the connections the other side has closed.
class Sink {
  public:
    Sink() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        accepting_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::lock_guard lk(mu_);
                ++accepted_;
                clients_.push_back(c);
                readers_.emplace_back([this, c] {
                    char buf[4096];
                    while (::recv(c, buf, sizeof buf, 0) > 0) {
                    }
                    std::lock_guard lk(mu_);
                    ++closed_;
                    cv_.notify_all();
                });
            }
        });
    }
    ~Sink() {
        ::shutdown(fd_, SHUT_RDWR);
        accepting_.join();
        ::close(fd_);
        {
            // Connections still open end here.
            std::lock_guard lk(mu_);
            for (int c : clients_) ::shutdown(c, SHUT_RDWR);
        }
        for (auto& t : readers_) t.join();
        for (int c : clients_) ::close(c);
    }
    std::string connect_to() const { return "::127.0.0.1:" + std::to_string(port_); }
    // Waits until at least one connection came and every one was closed by its client.
    bool all_dropped(std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [this] { return accepted_ > 0 && closed_ == accepted_; });
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread accepting_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::thread> readers_;
    std::vector<int> clients_;
    size_t accepted_ = 0;
    size_t closed_ = 0;
};

}  // namespace

TEST(LoaderCommands, EachKindInItsOrder) {
    Env env;
    env.server.serve(
        "/fabric-meta/v2/versions/loader/1.20.1",
        R"([{"loader":{"version":"0.15.0-beta","stable":false}},{"loader":{"version":"0.14.21","stable":true}}])");
    env.server.serve("/quilt-meta/v3/versions/loader/1.20.1", R"([{"loader":{"version":"0.19.2"}}])");
    env.mirror(forge::builds_url(forge::Kind::Forge, "1.20.1"),
               R"([{"version":"47.0.1","files":[{"format":"jar","category":"installer","hash":"aa"}]},
                   {"version":"47.1.0","files":[{"format":"jar","category":"installer","hash":"bb"}]}])");
    env.mirror(
        optifine::mirror_base() + "/optifine/1.20.1",
        R"([["1.20.1","pre1","HD_U","preview_a.jar"],["1.20.1","I5","HD_U","b.jar"],["1.20.1","I6","HD_U","c.jar"]])");
    EXPECT_EQ(env.list("fabric"), (Texts{"0.15.0-beta", "0.14.21"}));
    EXPECT_EQ(env.list("quilt"), (Texts{"0.19.2"}));
    EXPECT_EQ(env.list("forge"), (Texts{"47.1.0", "47.0.1"}));
    EXPECT_EQ(env.list("optifine"), (Texts{"HD_U_I6", "HD_U_I5", "HD_U_pre1"}));
}

TEST(LoaderCommands, UnknownKindsAndUnreachableLists) {
    Env env;
    for (const std::string kind : {"vanilla", "Fabric", "OptiFine", ""}) {
        EXPECT_EQ(testutil::error_text([&] { env.list(kind); }), "unknown loader " + kind);
        if (kind != "vanilla") {
            EXPECT_EQ(testutil::error_text([&] { env.games(kind); }), "unknown loader " + kind);
        }
    }
    // "vanilla" filters nothing and asks nobody.
    EXPECT_EQ(env.games("vanilla"), Texts{});
    EXPECT_TRUE(env.server.requests().empty());

    EXPECT_TRUE(testutil::error_text([&] { env.list("fabric"); })
                    .starts_with("listing fabric loaders for 1.20.1: no configured or origin source answered for "
                                 "https://meta.fabricmc.net/v2/versions/loader/1.20.1"));
    // The inner failure reaches the caller as its whole text.
    EXPECT_TRUE(testutil::error_text([&] { env.games("optifine"); }).starts_with("listing OptiFine versions: "));
}

TEST(LoaderCommands, GameVersionsWithinTheLimit) {
    Env env;
    env.server.serve("/fabric-meta/v2/versions/game", R"([{"version":"1.21"},{"version":"1.20.1"}])");
    env.mirror(optifine::mirror_base() + "/optifine/versionlist",
               R"([["1.20.1","I6","HD_U","a"],["1.20","I6","HD_U","b"]])");
    EXPECT_EQ(env.games("fabric"), (Texts{"1.21", "1.20.1"}));
    EXPECT_EQ(env.games("optifine"), (Texts{"1.20", "1.20.1"}));

    // A source that never answers: the command gives up at its limit, before the download engine's
    // own per-source time-out.
    Env hung;
    hung.mirror(optifine::mirror_base() + "/optifine/versionlist",
                testutil::FakeRoute{.mode = testutil::FakeRoute::Mode::silent, .stall_for = 120s});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(testutil::error_text([&] { hung.games("optifine", 300ms); }), "optifine did not answer in time");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
}

TEST(LoaderCommands, TheLimitDropsTheRequestsInFlight) {
    // Every source hangs, far longer than the limit: the command gives up at its limit and the
    // connections it opened are closed then, not at the download engine's own time-outs.
    Sink sink;
    Env env;
    fetch::Options o;
    o.connect_to = {sink.connect_to()};
    o.low_speed_window = 120s;
    o.query_timeout = 120s;
    auto& fetcher = env.app->fetcher;
    fetcher = fetch::Fetcher::create(fetcher.resolver, fetcher.store.root, 16, std::move(o));

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(testutil::error_text([&] { env.games("neoforge", 500ms); }), "neoforge did not answer in time");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(sink.all_dropped(30s));
}
