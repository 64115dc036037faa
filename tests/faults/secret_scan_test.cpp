// The secret scan: the real agent goes through a relay cycle, a refused
// sign-in whose error text repeats the secret and the token, a console test
// of the server that fails the same way, and log shipments; then every place
// the agent writes to (its log files, rotated ones included, every console
// answer, every shipped log line, its standard streams) is searched for the
// client secret and the access token, plain and encoded.
#include <sys/stat.h>
#include <zlib.h>

#include <cctype>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "support/agent.h"
#include "support/quillmere_sim.h"
#include "support/tally_sim.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using Json = nlohmann::ordered_json;

namespace {

// Characters that URL and JSON encodings change, so that every form differs.
const std::string kSecret = "Qs3cr3t/Zq+9=wv x&y";
const std::string kToken = "tok-Zv81/qQ+kx=77";

std::string percentEncode(std::string_view s, bool plusForSpace) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && plusForSpace) {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The texts that give a secret away: the secret itself, as JSON writes it
// (also with &, < and > escaped),
// URL-encoded both ways, and base64 at each of the three alignments it can
// have inside a longer encoded text (the characters that depend on the
// neighbouring bytes cut off).
std::vector<std::string> forms(const std::string& secret) {
  std::string json = Json(secret).dump();
  std::string htmlSafe;  // JSON as the agent writes it, with & < > escaped
  for (char c : secret)
    htmlSafe += c == '&' ? "\\u0026" : c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : std::string(1, c);
  std::vector<std::string> out = {secret, json.substr(1, json.size() - 2), htmlSafe, percentEncode(secret, false),
                                  percentEncode(secret, true)};
  for (size_t pad = 0; pad < 3; ++pad) {
    std::string b64 = base::Base64Encode(std::string(pad, 'A') + secret);
    const size_t head = pad == 0 ? 0 : (pad * 8 + 5) / 6;  // characters touching the padding bytes
    const size_t tail = (pad + secret.size()) % 3 == 0 ? 0 : 4;
    out.push_back(b64.substr(head, b64.size() - head - tail));
  }
  return out;
}

// A gzip file's text; the file's bytes as they are when it is no gzip.
std::string gunzipOrRaw(const std::string& bytes) {
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x1f) return bytes;
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

// The whole run and the scan. With serverEchoes, the server's refusals
// repeat the secret and the token in their error texts.
void scan(bool serverEchoes) {
  auto sim = testsupport::QuillmereSim::Start(
      {"--poll-hold", "1s", "--client-secret", kSecret, "--token", kToken, "--no-bodies"});
  ASSERT_TRUE(sim);
  auto tally = testsupport::TallySim::Start({"--echo"});
  ASSERT_TRUE(tally);
  testsupport::Agent agent;
  agent.WriteSettings({.serverURL = sim->URL(), .clientSecret = kSecret, .tallyPort = tally->Port()});

  // A log file just short of its limit, so that the run rotates it with
  // some of the agent's own lines inside.
  std::filesystem::create_directories(agent.Dir() / "logs");
  ASSERT_FALSE(base::WriteFile(agent.Dir() / "logs/agent.log", std::string(5 * 1024 * 1024 - 1200, '#') + "\n", 0600));

  // Programs the agent might start get stand-ins that note their command
  // lines: nothing from outside may reach one.
  const std::string bin = agent.Dir() / "bin";
  std::filesystem::create_directories(bin);
  const std::string spawned = agent.Dir() / "spawned.txt";
  for (const char* name : {"sh", "bash", "xdg-open", "sensible-browser", "x-www-browser"}) {
    ASSERT_FALSE(base::WriteFile(bin + "/" + name, "#!/bin/dash\necho \"$0 $*\" >> '" + spawned + "'\n", 0755));
  }
  const char* path = std::getenv("PATH");
  agent.Start({{"PATH", bin + ":" + (path ? path : "")}});

  std::vector<std::string> answers;  // every console answer
  auto console = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    auto res = agent.Console(method, target, body);
    EXPECT_TRUE(res) << method << " " << target;
    if (res) answers.push_back(res->second);
    return res;
  };

  // A relay cycle, and the first shipment.
  ASSERT_FALSE(sim->Get("/sim/polls?wait_ms=20000")["polls"].empty()) << agent.Log();
  ASSERT_TRUE(sim->Post("/sim/rpc", {{"rpc_id", "scan-1"}, {"body", "<ENVELOPE/>"}}).is_object());
  ASSERT_EQ(sim->Get("/sim/results?rpc_id=scan-1&wait_ms=20000")["results"].size(), 1u);
  ASSERT_FALSE(sim->Get("/sim/logs?wait_ms=20000")["batches"].empty());

  // A sign-in refused with an error text that repeats both.
  const std::string echo =
      serverEchoes ? "bad client secret " + kSecret + " (token " + kToken + ")" : "bad client secret";
  // The refusal is set up before the revoke: a sign-in between the two
  // would get a good token and leave the refusal unused.
  ASSERT_TRUE(
      sim->Post("/sim/fail", {{"endpoint", "token"}, {"status", 401}, {"body", {{"error", echo}}}, {"times", 1}})
          .is_object());
  ASSERT_TRUE(sim->Post("/sim/revoke").is_object());
  ASSERT_TRUE(agent.WaitForLog("msg=\"poll failed\"")) << agent.Log();
  console("GET", "/api/status");

  // A console test of the server, failing the same way, then passing.
  ASSERT_TRUE(sim->Post("/sim/fail", {{"endpoint", "ping"}, {"status", 500}, {"body", {{"error", echo}}}, {"times", 1}})
                  .is_object());
  console("POST", "/api/test-server", "{}");
  console("POST", "/api/test-server", "{}");

  // Back to work: the next shipment carries the failures' lines.
  EXPECT_TRUE(agent.Nudge());
  ASSERT_TRUE(sim->Post("/sim/rpc", {{"rpc_id", "scan-2"}, {"body", "<ENVELOPE/>"}}).is_object());
  ASSERT_EQ(sim->Get("/sim/results?rpc_id=scan-2&wait_ms=20000")["results"].size(), 1u);
  ASSERT_EQ(sim->Get("/sim/logs?wait_ms=40000&min=2")["batches"].size(), 2u) << agent.Log();
  for (const char* target : {"/api/status", "/api/config", "/api/logs", "/"}) console("GET", target);

  // What the server refused was heard: the scan below is not of an agent
  // that never saw the secret's echo.
  EXPECT_THAT(agent.Log(), HasSubstr("level=WARN msg=\"poll failed\""));
  EXPECT_GE(sim->Count("token_rejected") + sim->Count("faults"), 2);
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();

  struct Place {
    std::string name;
    std::string text;
  };
  std::vector<Place> places = {{"standard streams", agent.Streams()}};
  int rotated = 0;
  for (const auto& e : std::filesystem::directory_iterator(agent.Dir() / "logs")) {
    rotated += e.path().filename() != "agent.log";
    places.push_back({e.path().filename().string(), gunzipOrRaw(base::ReadFile(e.path().string()).value_or(""))});
  }
  EXPECT_GE(rotated, 1) << "the log did not rotate";
  for (size_t i = 0; i < answers.size(); ++i) places.push_back({"console answer " + std::to_string(i), answers[i]});
  places.push_back({"shipped log lines", sim->Get("/sim/logs")["batches"].dump()});

  for (const auto& [what, secret] : {std::pair{"secret", kSecret}, std::pair{"token", kToken}}) {
    for (const std::string& form : forms(secret)) {
      for (const Place& p : places) {
        const size_t at = p.text.find(form);
        EXPECT_EQ(at, std::string::npos) << "the " << what << " as " << form << " in " << p.name << ": "
                                         << p.text.substr(p.text.rfind('\n', at) + 1, 600);
      }
    }
  }

  // The settings and the sealing key are the owner's alone.
  for (const char* file : {"config.json", "sealing.key"}) {
    struct stat st {};
    ASSERT_EQ(stat((agent.Dir() / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  EXPECT_THAT(base::ReadFile(agent.Dir() / "config.json").value_or(""), testing::Not(HasSubstr(kSecret)));

  // No outside text reached a program the agent started.
  std::string started = base::ReadFile(spawned).value_or("");
  for (const char* outside : {"scan-1", "scan-2", "ENVELOPE", "bad client secret"}) {
    EXPECT_THAT(started, testing::Not(HasSubstr(outside)));
  }
}

TEST(SecretScan, NeitherTheSecretNorTheTokenLeavesTheAgent) { scan(false); }

TEST(SecretScan, NotEvenWhenTheServersErrorTextsRepeatThem) { scan(true); }

}  // namespace
