// Where the agent keeps its files. None of these creates anything: the
// logging set-up creates the log directory (and with it the data
// directory), the store creates the settings file's directory on its first
// save.
#pragma once

#include <string>

namespace config {

// QUILLMERE_TALLY_AGENT_DIR, verbatim, when it is set and not empty;
// otherwise the platform's machine-wide place: /var/lib/quillmere-tally-agent
// on Linux, %ProgramData%\QuillmereTallyAgent on Windows.
std::string DataDir();
// DataDir() joined with config.json.
std::string ConfigPath();
// DataDir() joined with logs.
std::string LogDir();

// dir joined with name by the platform's separator, the result cleaned
// (duplicate separators, "." and ".." elements resolved lexically).
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace config
