// A secret store for tests: secrets in a map, a switch that makes it unreachable, a record of the
// calls, and (given the database) a check that no call comes while the database lock is held.
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accounts/secrets.hpp"
#include "core/db.hpp"

namespace testutil {

class FakeSecretStore : public launcher_lib::secrets::Store {
  public:
    using Key = launcher_lib::secrets::Key;

    explicit FakeSecretStore(launcher_lib::db::Shared watched = nullptr) : watched_(std::move(watched)) {}
    ~FakeSecretStore() override {
        for (auto& f : probes_) f.wait();
    }

    void put(const Key& key, const std::string& label, const std::string& secret) override {
        enter("put", key);
        std::lock_guard lk(lock_);
        secrets[key] = secret;
        labels[key] = label;
    }
    std::optional<std::string> get(const Key& key) override {
        enter("get", key);
        std::lock_guard lk(lock_);
        auto it = secrets.find(key);
        if (it == secrets.end()) return std::nullopt;
        return it->second;
    }
    void remove(const Key& key) override {
        enter("remove", key);
        std::lock_guard lk(lock_);
        secrets.erase(key);
        labels.erase(key);
    }

    // Calls as "put kind/username/server".
    std::vector<std::string> calls() {
        std::lock_guard lk(lock_);
        return calls_;
    }
    // Calls made while the watched database lock was held.
    int calls_under_lock() {
        std::lock_guard lk(lock_);
        return under_lock_;
    }

    bool reachable = true;
    std::map<Key, std::string> secrets;
    std::map<Key, std::string> labels;

  private:
    void enter(const char* op, const Key& key) {
        if (watched_) {
            // Another thread tries the lock; not getting it soon means someone up our stack holds it.
            auto db = watched_;
            auto probe = std::async(std::launch::async, [db] {
                try {
                    auto guard = db->lock();
                } catch (...) {
                }
            });
            bool held = probe.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
            std::lock_guard lk(lock_);
            if (held) ++under_lock_;
            probes_.push_back(std::move(probe));
        }
        {
            std::lock_guard lk(lock_);
            calls_.push_back(std::string(op) + " " + key.kind + "/" + key.username + "/" + key.server);
        }
        if (!reachable) throw launcher_lib::Error("Could not connect: No such file or directory");
    }

    launcher_lib::db::Shared watched_;
    std::mutex lock_;
    std::vector<std::string> calls_;
    int under_lock_ = 0;
    std::vector<std::future<void>> probes_;
};

}  // namespace testutil
