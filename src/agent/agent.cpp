#include "agent/agent.h"

#include <chrono>

#include "config/paths.h"
#include "logging/log.h"
#include "logging/setup.h"

namespace agent {

namespace {

// A client secret written into config.json by hand ("plain:..." or bare)
// is sealed in place at start, so it does not stay readable in the file.
// When sealing fails the agent runs on with the clear form.
void sealClearSecret(config::Store& store) {
  if (!config::IsClearSecret(store.Get().Server.ClientSecretSealed)) return;
  auto secret = store.ClientSecret();
  base::Error err = secret ? store.SetClientSecret(*secret) : secret.error();
  if (err) {
    logging::Warn("could not seal the client secret that is stored in clear text",
                  {{"path", store.Path()}, {"error", err}});
    return;
  }
  logging::Info("sealed the client secret that was stored in clear text", {{"path", store.Path()}});
}

constexpr base::Duration kListenRetry = std::chrono::seconds(5);

// The settings console for as long as the agent runs. A port another
// program holds now may be free later (that program ends, or is moved):
// a console that could not listen says why once, at ERROR, and tries the
// port again every kListenRetry, so that the page comes up without a
// restart. A failure after it listened ends the task as it comes.
base::Error serveConsole(ui::Server& server, const base::Context& ctx) {
  bool said = false;
  for (;;) {
    base::Error err = server.Run(ctx);
    if (!err || ctx.Done()) return {};
    if (!server.WaitListening(ctx)) return err;  // it listened: not a port to wait for
    if (!said) {
      logging::Error("config UI stopped", {{"error", err}, {"retry_in", kListenRetry}});
      said = true;
    }
    if (base::Sleep(ctx, kListenRetry)) return {};
  }
}

}  // namespace

Agent::Agent(std::string version, std::shared_ptr<config::Store> store, std::shared_ptr<logging::Ring> ring,
             std::shared_ptr<relay::Relay> relay, std::unique_ptr<ui::Server> ui,
             std::shared_ptr<logging::Closer> logCloser)
    : version_(std::move(version)),
      store_(std::move(store)),
      ring_(std::move(ring)),
      relay_(std::move(relay)),
      ui_(std::move(ui)),
      logCloser_(std::move(logCloser)) {}

Agent::~Agent() { Stop(); }

base::Result<std::unique_ptr<Agent>> Agent::New(std::string version, bool console, bool debug) {
  auto logs = logging::Setup(config::LogDir(), console, debug, 0);
  if (!logs) return std::unexpected(logs.error());

  auto store = config::NewStore(config::ConfigPath());
  if (base::Error err = store->Load()) {
    logging::Error("could not read settings; starting with defaults", {{"path", store->Path()}, {"error", err}});
  }
  sealClearSecret(*store);
  config::Config cfg = store->Get();

  // Every timing of the relay takes its default.
  auto relay = relay::Relay::New(store, version, logs->ring, {});
  auto settings = ui::New(store, ui::RuntimeOf(relay), logs->ring, cfg.UI.Port);
  ui::Server* server = settings.get();
  std::unique_ptr<Agent> a(new Agent(std::move(version), store, logs->ring, relay, std::move(settings), logs->closer));
  // A console that cannot listen keeps trying; the relay goes on.
  a->addTask({"config UI stopped", false, [server](const base::Context& ctx) { return serveConsole(*server, ctx); }});
  // Its own cancellation is how the relay normally ends.
  a->addTask({"relay stopped", true, [relay](const base::Context& ctx) { return relay->Run(ctx); }});

  logging::Info("agent initialised",
                {{"version", a->version_}, {"config", store->Path()}, {"secret_storage", store->SealerName()}});
  if (base::Error err = cfg.Validate()) {
    logging::Warn("not configured yet", {{"reason", err}, {"settings_url", a->SettingsURL()}});
  }
  return a;
}

base::Error Agent::Start() {
  if (started_) return base::New("agent already started");
  started_ = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = std::move(cancel);
  {
    std::lock_guard lock(mu_);
    running_ = tasks_.size();
  }
  for (const Task& task : tasks_) {
    threads_.emplace_back([this, &task, ctx = ctx] { runTask(task, ctx); });
  }
  return {};
}

void Agent::runTask(const Task& task, const base::Context& ctx) {
  // Nothing thrown may cross the task's edge (it would end the process): a
  // task that throws has ended, and says why.
  base::Error err;
  try {
    err = task.run(ctx);
  } catch (...) {
    err = base::CurrentException();
  }
  if (err && !(task.quietOnCancel && base::Is(err, base::ErrCanceled()))) {
    try {
      logging::Error(task.failure, {{"error", err}});
    } catch (...) {
    }
  }
  std::lock_guard lock(mu_);
  if (--running_ == 0) done_.notify_all();
}

void Agent::Stop() {
  if (!started_) return;
  logging::Info("agent stopping");
  cancel_();
  threads_.clear();  // joins every task
  if (logCloser_) (void)logCloser_->Close();
  started_ = false;
}

void Agent::Wait() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace agent
