// The processes below one process, read from /proc.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// The process and all of its descendants: pid → name (none when it is gone).
inline std::map<pid_t, std::string> process_tree(pid_t root) {
    // Parent pid to child pids, and pid to the name from stat, for every process listed when
    // scanned.
    std::multimap<pid_t, pid_t> children;
    std::map<pid_t, std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string n = e.path().filename();
        // Only directories named all in digits are processes.
        if (n.empty() || !std::all_of(n.begin(), n.end(), ::isdigit)) continue;
        std::ifstream f(e.path() / "stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        // The name in parentheses may itself hold spaces or ')', so the last ')' ends it, and
        // state and parent pid follow after ") ": "12 (a) b) S 1" gives name "a) b", state S,
        // parent 1.
        auto close = line.rfind(')');
        auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        pid_t pid = std::stoi(n);
        children.emplace(ppid, pid);
        names[pid] = line.substr(open + 1, close - open - 1);
    }
    std::map<pid_t, std::string> out;
    std::vector<pid_t> todo = {root};
    // Depth-first walk from root; a pid with no name entry is skipped along with its children, so
    // a missing root gives an empty map.
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        if (!names.count(p)) continue;
        out[p] = names[p];
        auto [b, e] = children.equal_range(p);
        for (auto it = b; it != e; ++it) todo.push_back(it->second);
    }
    return out;
}

}  // namespace bench
