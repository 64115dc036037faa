// What the agent package's tests reach beyond its interface: tasks of
// their own beside the relay's and the console's, to see how the agent
// runs, logs and stops them.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"

namespace agent {

struct AgentTasks {
  // Adds a task that Start runs beside the others: failure is the message
  // logged at ERROR when run ends with an error; with quietOnCancel, an end
  // by the agent's own cancellation is not logged.
  static void Add(Agent& a, std::string failure, bool quietOnCancel,
                  std::function<base::Error(const base::Context&)> run) {
    a.addTask({std::move(failure), quietOnCancel, std::move(run)});
  }
};

}  // namespace agent
