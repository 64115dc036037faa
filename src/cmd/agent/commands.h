// The run modes of the executable, one per source file; main picks one by
// the first command word. Each returns the process's exit status.
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cmd {

inline constexpr const char* kVersion = QTA_VERSION;

// Writes the help text to out.
void usage(std::FILE* out);
// True when one of words is exactly flag.
bool hasFlag(std::span<const std::string> words, std::string_view flag);

// The agent in the foreground until Ctrl-C or a request to terminate
// (console.cpp).
int runConsole();
// The tray companion; where there is none, the console mode (tray_*.cpp).
int runTray();
// The agent as a system service (service.cpp).
int runService();
// The words that control the service, as they are typed: "install",
// "uninstall", "start", "stop", "restart", "status".
enum class ServiceWord { Install, Uninstall, Start, Stop, Restart, Status };
std::string_view ServiceWordText(ServiceWord word);
// The service word typed as word, or nothing for any other word.
std::optional<ServiceWord> ParseServiceWord(std::string_view word);
// Carries out a service word and reports it (servicewords.cpp).
int controlService(ServiceWord word, bool quiet);
// Gives a command typed in a console somewhere to write: the standard
// streams the process was given stay; where it was given none (a
// GUI-subsystem program started from a console), they become its parent's
// console. True when standard output and standard error now lead somewhere
// (always on Linux, where the process keeps the streams it was given).
bool attachConsole();
// Tells the user text in a window of its own, where there are such windows;
// else on standard error.
void showMessage(const std::string& title, const std::string& text, bool isError);
// The Tally probe, given the words after "probe" (probe.cpp).
int runProbe(std::span<const std::string> flags);

}  // namespace cmd
