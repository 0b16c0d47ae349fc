// Small helpers shared by the test suites.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testutil {

// A fresh directory under the system temporary directory, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// Runs a program (argument vector, no shell) and captures its output.
struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};
RunResult run(const std::vector<std::string>& argv, const std::string& cwd = "");

}  // namespace testutil
