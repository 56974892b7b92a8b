#pragma once
// HTML that keeps a conversion busy, and the child processes of a process by name (from /proc): the
// drills check that no converter outlives the job it converted for.
#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kestrel::drills {

// Tables nested `depth` deep: the layout's time grows some twofold with each level (15: about 2 s,
// 18: about 25 s).
inline std::string nested_tables(int depth) {
    std::string html;
    for (int i = 0; i < depth; ++i) html += "<table><tr><td>x";
    for (int i = 0; i < depth; ++i) html += "</td></tr></table>";
    return html;
}

// Processes whose parent is `pid` and whose name starts with `name` (zombies not counted).
inline int children_named(int pid, const std::string& name) {
    int count = 0;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        if (parent == pid && comm.rfind(name, 0) == 0 && state != "Z") ++count;
    }
    if (proc) ::closedir(proc);
    return count;
}

}  // namespace kestrel::drills
