// What the end-to-end tests under Wine share: Linux paths as the Windows
// programs see them, and running a Windows program to its end.
#pragma once

#include <chrono>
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

}  // namespace winetest
