// Secrets of the launcher (access tokens): the desktop secret store, and a keeper over it that falls
// back to memory for the life of the process when the store cannot take a secret.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace launcher_lib::secrets {

// What finds one secret: the attribute values it is stored under, compared exactly.
struct Key {
    std::string kind;
    std::string username;
    std::string server;

    friend bool operator<(const Key& a, const Key& b) {
        return std::tie(a.kind, a.username, a.server) < std::tie(b.kind, b.username, b.server);
    }
    friend bool operator==(const Key& a, const Key& b) = default;
};

// A place that keeps secrets across runs. Every operation fails with an Error when the store cannot
// be reached or refuses; implementations never put the secret into an error text.
class Store {
  public:
    virtual ~Store() = default;
    // Stores the secret, replacing one stored under the same key.
    virtual void put(const Key& key, const std::string& label, const std::string& secret) = 0;
    // The secret stored under the key, or none.
    virtual std::optional<std::string> get(const Key& key) = 0;
    // Removes the secret stored under the key; none stored is no failure.
    virtual void remove(const Key& key) = 0;
};

// The freedesktop Secret Service over the session D-Bus (libsecret), the default collection. It
// connects on first use; libsecret keeps that one connection for the rest of the process.
std::shared_ptr<Store> secret_service();

// The launcher's secrets: the store, and memory for secrets the store could not take. A secret kept
// in memory is lost when the process ends; it never goes to a file. Safe to share between threads.
class Keyring {
  public:
    explicit Keyring(std::shared_ptr<Store> store) : store_(std::move(store)) {}

    // Keeps the secret: in the store, or when the store fails, in memory with a warning in the log.
    void keep(const Key& key, const std::string& label, const std::string& secret);
    // Puts the secret in the store only (nothing in memory); true when the store has it now.
    bool keep_in_store(const Key& key, const std::string& label, const std::string& secret);
    // The secret kept in memory (newer than the store's), else the store's; none when neither has
    // one or the store cannot be asked.
    std::optional<std::string> find(const Key& key);
    // Drops the secret from memory and from the store; a store failure is logged, not thrown.
    void drop(const Key& key);

    // Orders a database write and the secret that goes with it against other such pairs, so the
    // secret store is never asked while the database lock is held and yet the two stay in step.
    // Taken before the database lock, never while holding it.
    std::unique_lock<std::mutex> serial() { return std::unique_lock(serial_); }

  private:
    std::shared_ptr<Store> store_;
    std::mutex memory_lock_;
    std::map<Key, std::string> memory_;
    std::mutex serial_;
};

}  // namespace launcher_lib::secrets
