// A private desktop secret store for tests: a session bus of its own (dbus-daemon) and
// gnome-keyring-daemon's Secret Service on it, unlocked with a throwaway password, with HOME and
// XDG_RUNTIME_DIR in a temporary directory. Both daemons stop when the object goes.
//
// libsecret keeps one bus connection per process, so the code under test runs in child processes
// started with env(); this process only starts, watches and stops the daemons.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil.hpp"

namespace testutil {

class SecretServiceSession {
  public:
    // Starts both daemons and waits until the Secret Service answers on the bus; a daemon that does
    // not come up throws std::runtime_error with what it said.
    SecretServiceSession();
    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession&) = delete;

    // The environment changes (as for testutil::run) that lead a child to this bus and home.
    const std::vector<std::string>& env() const { return env_; }
    const std::string& bus_address() const { return address_; }
    const std::filesystem::path& home() const { return home_; }

    // The same changes with the bus address leading nowhere: no Secret Service at all.
    static std::vector<std::string> env_without_service(const std::filesystem::path& dir);

  private:
    TempDir dir_;
    std::filesystem::path home_;
    std::string address_;
    std::vector<std::string> env_;
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
};

}  // namespace testutil
