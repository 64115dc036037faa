#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.h"
#include "ui/server.h"

namespace ui {

namespace {

// Openers started and not yet collected. Nobody waits for an opener, so
// each call collects the ones that have ended instead of leaving zombies.
// Never destroyed: an opener still running when the agent ends keeps
// running.
std::mutex openersMu;
auto* const openers = new std::vector<base::Process>;

}  // namespace

base::Error OpenBrowser(std::string_view url) {
  // In console mode every thread blocks SIGINT and SIGTERM; the opener (and
  // the browser it may start) gets an empty mask and default handling of
  // every signal, as every started program does.
  auto opener = base::Process::Start({.argv = {"xdg-open", std::string(url)}});
  std::lock_guard lock(openersMu);
  std::erase_if(*openers, [](base::Process& p) { return !p.Running(); });
  if (!opener) return opener.error();
  openers->push_back(std::move(*opener));
  return {};
}

}  // namespace ui
