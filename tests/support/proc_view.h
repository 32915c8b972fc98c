// What /proc says about other processes, for tests that count a program's children.
#pragma once
#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace kxt {

struct ProcStat {
  bool found = false;
  char state = '?';
  int ppid = -1;
  int pgid = -1;
};

// Fields of /proc/<pid>/stat; found is false once the process is gone.
inline ProcStat proc_stat(int pid) {
  ProcStat s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');  // the name may hold spaces and brackets
  if (close == std::string::npos) return s;
  std::istringstream rest(text.substr(close + 1));
  if (!(rest >> s.state >> s.ppid >> s.pgid)) return s;
  s.found = true;
  return s;
}

// Gone, or ended and waiting to be collected.
inline bool proc_ended(int pid) {
  const ProcStat s = proc_stat(pid);
  return !s.found || s.state == 'Z' || s.state == 'X';
}

// The live (not zombie) children of a process, and its zombies.
inline std::vector<int> children_of(int parent, bool zombies = false) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  for (int i = 0; i < 1000000; ++i) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const ProcStat s = proc_stat(static_cast<int>(pid));
    if (s.found && s.ppid == parent && (s.state == 'Z') == zombies) out.push_back(static_cast<int>(pid));
  }
  ::closedir(d);
  return out;
}

// The argument vector of a process; empty once it is gone.
inline std::vector<std::string> cmdline_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// "<fd>=<target>" for each open descriptor of a process, sorted.
inline std::vector<std::string> fd_targets(int pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  for (int i = 0; i < 100000; ++i) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') continue;
    char buf[512];
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
    out.push_back(std::string(e->d_name) + "=" + (n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?"));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kxt
