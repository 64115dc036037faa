// A stand-in systemctl (and useradd) for the service words: a shell script put first on
// PATH that records every call and keeps the unit's state in files, plus a
// unit directory and a "systemd runs" directory of the test's own.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "support/fixtures.h"

class FakeSystemd {
 public:
  FakeSystemd() {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "units");
    std::filesystem::create_directories(dir_ / "booted");
    // show: the unit is loaded while its file exists; each show takes the
    // next ActiveState from the states file, the last one staying. stop
    // passes through deactivating, as systemd does, before it is inactive.
    // A file fail-<command> makes that command fail with its text.
    write("bin/systemctl", R"sh(#!/bin/sh
d="$FAKE_SYSTEMD"
printf '%s\n' "$*" >> "$d/calls"
if [ -f "$d/fail-$1" ]; then cat "$d/fail-$1" >&2; exit 1; fi
case "$1" in
  show)
    if [ -f "$QUILLMERE_TALLY_AGENT_SYSTEMD_UNIT_DIR/QuillmereTallyAgent.service" ]; then load=loaded; else load=not-found; fi
    state=$(head -n 1 "$d/states")
    if [ "$(wc -l < "$d/states")" -gt 1 ]; then sed -i 1d "$d/states"; fi
    printf 'LoadState=%s\nActiveState=%s\n' "$load" "$state" ;;
  start) echo active > "$d/states" ;;
  stop) printf 'deactivating\ndeactivating\ndeactivating\ninactive\n' > "$d/states" ;;
esac
)sh");
    chmod((dir_ / "bin/systemctl").c_str(), 0755);
    // useradd: the service's user is recorded, never made on this computer.
    write("bin/useradd", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$FAKE_SYSTEMD/useradd\"\n");
    chmod((dir_ / "bin/useradd").c_str(), 0755);
    // The agent runs from a copy in a folder only this test's user can
    // change, wherever the build lies: install runs nothing others could
    // swap.
    chmod(dir_.Path().c_str(), 0755);
    std::filesystem::create_directories(dir_ / "agent");
    std::filesystem::copy_file(QTA_BUILD_DIR "/quillmere-tally-agent", dir_ / "agent/quillmere-tally-agent");
    chmod((dir_ / "agent/quillmere-tally-agent").c_str(), 0755);
    SetStates("inactive");
  }

  // The environment for the agent: this systemctl first on PATH, the unit
  // directory, systemd running, and the caller counted as root.
  std::map<std::string, std::string> Env() const {
    return {
        {"PATH", dir_ / "bin" + ":" + std::getenv("PATH")},
        {"FAKE_SYSTEMD", dir_.Path().string()},
        {"QUILLMERE_TALLY_AGENT_SYSTEMD_UNIT_DIR", dir_ / "units"},
        {"QUILLMERE_TALLY_AGENT_SYSTEMD_BOOTED_DIR", dir_ / "booted"},
        {"QUILLMERE_TALLY_AGENT_SYSTEMD_AS_ROOT", "1"},
        {"QUILLMERE_TALLY_AGENT_DIR", dir_ / "data"},
    };
  }

  // The agent's copy that the service words run from.
  std::string Exe() const { return dir_ / "agent/quillmere-tally-agent"; }
  std::string UnitPath() const { return dir_ / "units/QuillmereTallyAgent.service"; }
  void Install() { write("units/QuillmereTallyAgent.service", "[Unit]\n"); }
  // One ActiveState per line; each show takes the next, the last one stays.
  void SetStates(const std::string& lines) { write("states", lines + "\n"); }
  void Fail(const std::string& command, const std::string& said) { write("fail-" + command, said + "\n"); }
  void StopSystemd() { std::filesystem::remove(dir_ / "booted"); }

  // The useradd calls so far, one line of arguments each.
  std::string UserAdds() const { return base::ReadFile(dir_ / "useradd").value_or(""); }

  // The systemctl calls since the last TakeCalls, one line of arguments each.
  std::vector<std::string> TakeCalls() {
    std::string calls = base::ReadFile(dir_ / "calls").value_or("");
    std::filesystem::remove(dir_ / "calls");
    std::vector<std::string> lines;
    for (std::string_view l : base::Split(calls, "\n")) {
      if (!l.empty()) lines.emplace_back(l);
    }
    return lines;
  }

 private:
  void write(const std::string& name, const std::string& text) {
    if (base::Error err = base::WriteFile(dir_ / name, text, 0644)) std::abort();
  }

  testsupport::TempDir dir_;
};
