// The running agent: builds the settings store and the logging, runs the
// agent's long-lived tasks (the relay and the settings console) side by side
// under one cancellable context, and stops them together.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/store.h"
#include "logging/ring.h"
#include "logging/writer.h"
#include "relay/relay.h"
#include "ui/server.h"

namespace agent {

class Agent {
 public:
  // Sets up logging in LogDir() (console: lines also on standard error;
  // debug: threshold DEBUG), loads the settings from ConfigPath() (a
  // settings file that cannot be read or parsed is logged and the defaults
  // used), seals a client secret found in clear text, and logs "agent
  // initialised" and, while the settings are incomplete, "not configured
  // yet". Fails only when logging cannot be set up.
  static base::Result<std::unique_ptr<Agent>> New(std::string version, bool console, bool debug);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts every task on its own thread; "agent already started" when it is.
  base::Error Start();
  // Logs "agent stopping", cancels the tasks, waits for all of them to end
  // and closes the log file. Does nothing when not started. Start and Stop
  // are called from one controlling thread.
  void Stop();
  // Blocks until every task started by Start has ended (at once when none
  // runs).
  void Wait();

  // The settings page's address: the console's URL,
  // http://127.0.0.1:<UI port>.
  std::string SettingsURL() const { return ui_->URL(); }

  const std::string& Version() const { return version_; }
  const std::shared_ptr<config::Store>& Store() const { return store_; }
  const std::shared_ptr<logging::Ring>& Ring() const { return ring_; }
  const std::shared_ptr<relay::Relay>& Relay() const { return relay_; }
  ui::Server& UI() const { return *ui_; }

 private:
  friend struct AgentTasks;  // agent/internal.h

  // One long-running part of the agent: the relay's loop or the settings
  // console's server. It runs until it ends by itself or the context is
  // cancelled; it is never restarted, and its end does not stop the others.
  struct Task {
    // Logged at ERROR with the error when run ends with one.
    std::string failure;
    // An end caused by the agent's own cancellation is the normal end of
    // this task and is not logged.
    bool quietOnCancel = false;
    std::function<base::Error(const base::Context&)> run;
  };

  Agent(std::string version, std::shared_ptr<config::Store> store, std::shared_ptr<logging::Ring> ring,
        std::shared_ptr<relay::Relay> relay, std::unique_ptr<ui::Server> ui,
        std::shared_ptr<logging::Closer> logCloser);
  void addTask(Task task) { tasks_.push_back(std::move(task)); }
  void runTask(const Task& task, const base::Context& ctx);

  const std::string version_;
  const std::shared_ptr<config::Store> store_;
  const std::shared_ptr<logging::Ring> ring_;
  const std::shared_ptr<relay::Relay> relay_;
  const std::unique_ptr<ui::Server> ui_;
  const std::shared_ptr<logging::Closer> logCloser_;  // null without a log file

  std::vector<Task> tasks_;
  base::CancelFunc cancel_;
  std::vector<std::jthread> threads_;
  bool started_ = false;

  std::mutex mu_;  // guards running_
  std::condition_variable done_;
  size_t running_ = 0;
};

}  // namespace agent
