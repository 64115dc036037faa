// The run modes of the executable, one per source file; main picks one by
// the first command word. Each returns the process's exit status.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

inline constexpr const char* kVersion = QTA_VERSION;

// Writes the help text to out.
void usage(std::FILE* out);
// True when one of words is exactly flag.
bool hasFlag(std::span<const std::string> words, std::string_view flag);

// The agent in the foreground until SIGINT or SIGTERM (console.cpp).
int runConsole();
// The tray companion; where there is none, the console mode (tray_*.cpp).
int runTray();
// The agent as a system service (service.cpp).
int runService();
// install, uninstall, start, stop, restart, status (servicewords.cpp).
int runServiceCommand(std::string_view word, bool quiet);
// The Tally probe, given the words after "probe" (probe.cpp).
int runProbe(std::span<const std::string> flags);
