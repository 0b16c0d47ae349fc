// The shell's native file-open dialog, as the page asks for it with "plugin:dialog|open".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "shell/plugins.hpp"

namespace launcher_lib::shell {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

struct OpenOptions {
    bool multiple = false;
    bool directory = false;
    std::string title;
    std::vector<FileFilter> filters;
};

// The "options" object of an open call; absent keys keep their defaults, a key of the wrong type is
// an error naming it.
OpenOptions open_options(const json::Value* args);

// A glob that matches a file extension in any letter case: "zip" gives "*.[zZ][iI][pP]".
std::string extension_glob(std::string_view extension);

// The answer to the page: null when nothing was chosen, else the paths as a list when several were
// allowed, else the one path.
std::string open_answer(const std::vector<std::string>& paths, bool multiple);

}  // namespace launcher_lib::shell
