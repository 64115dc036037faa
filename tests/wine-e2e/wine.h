// What the end-to-end tests under Wine share: Linux paths as the Windows
// programs see them, and running a Windows program to its end.
#pragma once

#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "support/child.h"
#include "support/fixtures.h"

namespace winetest {

// A Linux path as the Windows program sees it: Wine's drive Z: is "/".
inline std::string WindowsPath(const std::string& path) {
  std::string out = "Z:" + path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

struct Ran {
  int status = -1;  // -1: killed after the time-out
  std::string out, err;
};

// Runs "wine argv..." to its end (at most timeout) with its output in dir.
inline Ran RunWine(const std::vector<std::string>& argv, const testsupport::TempDir& dir,
                   std::chrono::seconds timeout = std::chrono::seconds(120)) {
  static int n = 0;
  const std::string tag = "wine-" + std::to_string(++n);
  std::vector<std::string> full = {"wine"};
  full.insert(full.end(), argv.begin(), argv.end());
  auto child = testsupport::StartChild(full, dir / (tag + ".out"), dir / (tag + ".err"));
  if (!child) return {};
  Ran r;
  r.status = child->Wait(timeout).value_or(-1);  // a child still running is killed as it goes
  r.out = base::ReadFile(dir / (tag + ".out")).value_or("");
  r.err = base::ReadFile(dir / (tag + ".err")).value_or("");
  return r;
}

// For a failure message when a Windows program would not end: the stacks
// of every thread of the agent's processes and of console-ctrl, as Wine's
// debugger sees them, the agent's own frames named from exe's symbols.
inline std::string WineStacks(const std::string& exe, const testsupport::TempDir& dir) {
  const std::string procs = RunWine({"winedbg", "--command", "info process"}, dir, std::chrono::seconds(30)).out;
  std::string out = "Wine's processes:\n" + procs;
  static const std::regex ours(R"(([0-9a-f]{8}) +\d+ +.*'(quillmere-tally-agent\.exe|console-ctrl\.exe)')");
  static const std::regex frame(R"(in quillmere-tally-agent \(\+0x([0-9a-f]+)\))");
  std::istringstream lines(procs);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, ours)) continue;
    const std::string bt =
        RunWine({"winedbg", "--command", "bt all", "0x" + m[1].str()}, dir, std::chrono::seconds(60)).out;
    std::istringstream frames(bt);
    for (std::string f; std::getline(frames, f);) {
      std::smatch at;
      if (std::regex_search(f, at, frame)) {
        // The image's base: MinGW links an exe at 0x140000000.
        const unsigned long long addr = 0x140000000ULL + std::stoull(at[1].str(), nullptr, 16);
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%llx", addr);
        auto a2l = testsupport::StartChild({"x86_64-w64-mingw32-addr2line", "-f", "-C", "-e", exe, hex},
                                           dir / "addr2line.out", dir / "addr2line.err");
        if (a2l && a2l->Wait(std::chrono::seconds(30)).value_or(-1) == 0) {
          const std::string name = base::ReadFile(dir / "addr2line.out").value_or("");
          f += "  " + name.substr(0, name.find('\n'));
        }
      }
      out += f + "\n";
    }
  }
  return out;
}

}  // namespace winetest
