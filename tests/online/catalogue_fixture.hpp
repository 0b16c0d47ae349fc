// The public catalogues' tests: a signed-in launcher (whose token must never be sent), the two
// commands through the dispatcher, and the game-server API F2 on 127.0.0.1 as NUVRA_GS_URL.
#pragma once

#include <gtest/gtest.h>

#include <future>

#include "app.hpp"
#include "commands/dispatch.hpp"
#include "fake_secrets.hpp"
#include "fake_server.hpp"
#include "online/nuvra.hpp"
#include "no_main.hpp"
#include "testutil.hpp"

namespace catalogue_test {

using namespace launcher_lib;
using launcher_lib::commands::Answer;
using testutil::FakeAnswer;
using testutil::FakeServer;

inline constexpr const char* kToken = "cat-tok-5d1e0b77-unique";
inline constexpr const char* kPublicPath = "/launcher/public-servers";
inline constexpr const char* kPartnersPath = "/launcher/partners";

using testutil::NoMain;

class Catalogues : public ::testing::Test {
  protected:
    void SetUp() override {
        app = App::create(root.path(), {});
        app->keyring = std::make_shared<secrets::Keyring>(std::make_shared<testutil::FakeSecretStore>(app->db));
        launcher->app = app;
        dispatcher.manage(launcher);
        gs_url.emplace("NUVRA_GS_URL", f2.base());
        nuvra::save(app->db, *app->keyring, kToken, nuvra::Account{"u1", "Ann", std::nullopt});
    }
    std::optional<testutil::EnvGuard> gs_url;  // tests may change it further

    Answer call(const std::string& name) {
        std::promise<Answer> p;
        auto f = p.get_future();
        EXPECT_TRUE(dispatcher.dispatch({name, json::Value::object(), [&](Answer a) { p.set_value(std::move(a)); }}));
        return f.get();
    }
    // The command's answer for one scripted answer of its path.
    Answer answer(const std::string& command, const std::string& path, FakeAnswer a) {
        f2.script(path, {std::move(a)});
        return call(command);
    }

    testutil::TempDir root;
    FakeServer f2;
    std::shared_ptr<App> app;
    std::shared_ptr<commands::Launcher> launcher = std::make_shared<commands::Launcher>();
    commands::Dispatcher dispatcher{{nullptr, nullptr, std::make_shared<NoMain>()}};
};

inline FakeAnswer ok(std::string body) { return FakeAnswer{.body = std::move(body)}; }

}  // namespace catalogue_test
