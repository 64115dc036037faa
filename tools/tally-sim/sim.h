// tally-sim's server: a small HTTP/1.1 server on plain sockets that answers
// the way Tally's XML gateway does, and misbehaves on request the ways a real
// gateway can (hang, close early, broken XML, errors).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tally/encoding.h"

namespace sim {

struct Company {
  std::string name;
  std::string guid;
  std::string booksFrom;
  std::string lastVoucherDate;
  std::string altMstID;
  std::string altVchID;
};

// How the company list writes the alteration ids.
enum class AltIDs { Short, Long, None };  // ALTMSTID/ALTVCHID, ALTMASTERID/ALTVOUCHERID, left out

// What the answer to a request that is neither the company list nor a
// system period is.
enum class Other { Default, File, Size, Echo };

struct Config {
  tally::Encoding encoding = tally::kUTF16LE;
  bool bom = false;
  std::vector<Company> companies;
  std::optional<std::set<std::string>> active;  // absent: the first company
  AltIDs altIDs = AltIDs::Short;
  bool nameAttr = false;  // NAME only as an attribute of COMPANY
  std::string periodFrom = "20240401";
  std::string periodTo = "20250331";
  Other other = Other::Default;
  std::string answerFile;         // its bytes, for Other::File
  int64_t answerSize = 0;         // for Other::Size
  std::set<std::string> malform;  // "bom", "controls", "refs", "amp"
  int status = 200;
  std::string lineError;
  bool hang = false;
  bool closeMidAnswer = false;
  bool closeAfterRequest = false;
  std::chrono::milliseconds delay{0};
  bool gzip = false;
  std::string recordDir;
  bool verbose = false;
};

// One request as it arrived.
struct Request {
  std::string head;  // request line and header lines, up to and including the blank line
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(std::string_view name) const;
};

// The answers, made once at start-up and shared by every connection.
struct Answers {
  std::string companies;
  std::string periodFrom;
  std::string periodTo;
  std::string other;  // unused in echo mode
  std::string contentType;
};

// Turns the configuration into answer bytes; fails when the answer file
// cannot be read.
base::Result<Answers> MakeAnswers(const Config& cfg);

// The company list as the gateway writes it (before encoding and damage).
std::string CompaniesXML(const Config& cfg);

class Server {
 public:
  Server(Config cfg, Answers answers);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 at port (0: one the system picks) and starts
  // accepting. Returns the port.
  base::Result<int> Start(int port);
  // Stops accepting, wakes every connection and joins all threads.
  void Stop();

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void acceptLoop();
  void serve(int fd);
  void handle(int fd);
  std::optional<Request> readRequest(int fd, std::string& error);
  void record(const Request& req, int n);
  void answer(int fd, const Request& req);
  bool sleepFor(std::chrono::milliseconds d);
  void waitPeerClose(int fd, std::chrono::milliseconds limit);
  void closeFD(int fd);

  const Config cfg_;
  const Answers answers_;
  int listenFD_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> seq_{0};
  std::mutex mu_;
  std::condition_variable stopCV_;
  std::set<int> openFDs_;
  std::list<Worker> workers_;
  std::mutex printMu_;
  std::jthread acceptor_;
};

}  // namespace sim
