// Fake `java` programs made at test time.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "testutil.hpp"

namespace javafix {

namespace fs = std::filesystem;

// Debian's OpenJDK 17, which the tests may run.
inline const fs::path kSystemJdk17 = "/usr/lib/jvm/java-17-openjdk-amd64/bin/java";

inline std::string banner17() { return "openjdk version \"17.0.8\" 2023-07-18"; }
inline std::string banner_of_major(int major) {
    return major == 8 ? "java version \"1.8.0_381\""
                      : "openjdk version \"" + std::to_string(major) + ".0.1\" 2024-01-01";
}

// A shell script that prints `err` on standard error, exits with `status`, and appends a line to
// `log` (when given) each time it runs.
inline fs::path fake_java(const fs::path& path, const std::string& err, int status = 0,
                          const std::optional<fs::path>& log = std::nullopt) {
    std::string script = "#!/bin/sh\n";
    if (log) script += "echo run >> '" + log->string() + "'\n";
    script += "cat >&2 <<'BANNER'\n" + err + "\nBANNER\nexit " + std::to_string(status) + "\n";
    testutil::write_file(path, script);
    ::chmod(path.c_str(), 0755);
    return path;
}

inline size_t runs_logged(const fs::path& log) {
    std::string s = testutil::read_file(log);
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

using testutil::CwdGuard;
using testutil::EnvGuard;

}  // namespace javafix
