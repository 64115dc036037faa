/*
 * Answers HTTP requests on a loopback port with prepared XML, or spoils the exchange on purpose as
 * the configuration says. MakeAnswers builds the reply bodies before the server runs; Start then
 * opens the socket and an accept thread, which gives each connection a thread of its own. That
 * thread reads one request, records and prints it if asked, and picks the answer from the ID in
 * its body. The set of open descriptors and the list of workers are shared between these threads
 * and guarded by mu_. Stop ends the accept thread first, then wakes and joins the connections.
 */
#include "sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/file.h"
#include "base/flag.h"
#include "base/text.h"
#include "tally/envelope_internal.h"

namespace sim {

namespace {

using namespace std::chrono_literals;

// Bounds the request line and headers, and so what a client can make the server buffer before a
// length is known.
constexpr size_t kMaxHead = 64 * 1024;
// 268435456 bytes. A larger Content-Length is answered with 413 before any space is reserved for
// it.
constexpr int64_t kMaxBody = 256LL << 20;
// A request with this header is answered with an export of that many bytes,
// whatever the answer mode (but a line error).
constexpr std::string_view kSizeHeader = "X-Sim-Answer-Size";
// The same 268435456 bytes that the help text gives as the top of the header's range.
constexpr int64_t kMaxSizedAnswer = 256LL << 20;
// Connections served at once; more are closed as soon as they are accepted.
constexpr size_t kMaxConnections = 256;
// How much of a request body is looked at to tell what it asks for: the
// request's ID sits in its header, near the start.
constexpr size_t kRecogniseBytes = 64 * 1024;
// How long a connection that got an early error answer may keep sending
// before it is closed.
constexpr auto kDrainTime = 1s;

// The characters HTTP allows in a token. Zero is excluded first because strchr would find the
// terminating null of its string and call it a match.
bool isTokenByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// An empty string is no token, so an empty method or header name is refused. Taking unsigned char
// keeps bytes from 0x80 up from turning negative.
bool isToken(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](unsigned char c) { return isTokenByte(c); });
}

// HTTP's optional whitespace is space and tab alone. The result is a view into the caller's text
// and lives no longer than that.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// --status accepts any number from 100 to 999, so codes not listed still need a phrase: 418 goes
// out as "418 Status".
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// send may take only part of the data, so this loops until all is gone. False means the connection
// failed, possibly after some bytes were sent. MSG_NOSIGNAL turns a closed peer into an error
// return instead of a signal.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound gives the worst-case size, so the single Z_FINISH call below has room for the
  // whole stream. The string is cut to the real length afterwards.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// ---- The answers ----

constexpr const char* kOpen = "<ENVELOPE>\r\n";

// The value is escaped but not checked to be a date, so --period-from can send any text.
std::string periodXML(const std::string& value) {
  return fmt::format(
      "<ENVELOPE>\r\n <HEADER>\r\n  <VERSION>1</VERSION>\r\n  <STATUS>1</STATUS>\r\n </HEADER>\r\n <BODY>\r\n"
      "  <DESC></DESC>\r\n  <DATA>\r\n   <RESULT TYPE=\"Date\">{}</RESULT>\r\n  </DATA>\r\n </BODY>\r\n</ENVELOPE>\r\n",
      tally::esc(value));
}

std::string defaultXML() {
  return "<ENVELOPE>\r\n <HEADER>\r\n  <VERSION>1</VERSION>\r\n  <STATUS>1</STATUS>\r\n </HEADER>\r\n <BODY>\r\n"
         "  <DESC></DESC>\r\n  <DATA></DATA>\r\n </BODY>\r\n</ENVELOPE>\r\n";
}

// STATUS is 0 here, against 1 in periodXML and defaultXML. The HTTP status is a separate matter
// and still comes from the configuration.
std::string lineErrorXML(const std::string& text) {
  return fmt::format(
      "<ENVELOPE>\r\n <HEADER>\r\n  <VERSION>1</VERSION>\r\n  <STATUS>0</STATUS>\r\n </HEADER>\r\n <BODY>\r\n"
      "  <DATA>\r\n   <LINEERROR>{}</LINEERROR>\r\n  </DATA>\r\n </BODY>\r\n</ENVELOPE>\r\n",
      tally::esc(text));
}

// An XML-like answer of exactly n characters: rows of ledgers, padded.
std::string syntheticXML(size_t n) {
  const std::string head = "<ENVELOPE>\r\n <BODY>\r\n  <DATA>\r\n";
  const std::string tail = "  </DATA>\r\n </BODY>\r\n</ENVELOPE>\r\n";
  // Head and tail take 31 and 34 characters, so below 65 the skeleton is cut off: the size is kept
  // exact at the price of well-formed XML.
  if (n < head.size() + tail.size()) return (head + tail).substr(0, n);
  std::string out;
  out.reserve(n);
  out += head;
  for (int i = 1;; ++i) {
    std::string row = fmt::format(
        "   <LEDGER><NAME>Ledger {:06d}</NAME><PARENT>Sundry Debtors</PARENT><CLOSINGBALANCE>-{}.50"
        "</CLOSINGBALANCE></LEDGER>\r\n",
        i, i * 7 % 100000);
    // Stops while the tail still fits. With n = 200 the first row has 117 characters and 31 + 117
    // + 34 = 182 fits; a second row would not.
    if (out.size() + row.size() + tail.size() > n) break;
    out += row;
  }
  // The check above guarantees that this difference is not negative. For n = 200 it is 200 - 148 -
  // 34 = 18 spaces.
  out.append(n - out.size() - tail.size(), ' ');
  out += tail;
  return out;
}

// The faults the agent's repair handles, put in right after the root's
// start tag (the mark at the very start).
std::string damage(std::string text, const std::set<std::string>& malform) {
  std::string inside;
  if (malform.contains("controls")) inside += "\x04\x01";
  if (malform.contains("refs")) inside += "&#4;";
  if (malform.contains("amp")) inside += "R&D";
  if (!inside.empty()) {
    // The offset is counted past the tag and its line break, 12 characters in. A new answer that
    // passes through here should open with exactly kOpen, or the damage lands before the root
    // element.
    size_t at = text.find(kOpen);
    at = at == std::string::npos ? 0 : at + std::strlen(kOpen);
    text.insert(at, inside);
  }
  // Comes after the insertion so that the mark is the first thing in the text. It is written in
  // UTF-8 here and turned into the answer's encoding by wire().
  if (malform.contains("bom")) text.insert(0, "\xEF\xBB\xBF");
  return text;
}

// Text to wire bytes in the configured encoding, with the byte-order mark
// when asked for. In UTF-16 a U+FEFF at the start of the text needs a mark
// before it, or the reader would take it for the mark.
std::string wire(const std::string& text, const Config& cfg) {
  std::string bytes = cfg.encoding.Encode(text);
  // With malform bom in UTF-16 the answer starts FF FE FF FE: the reader consumes the first pair
  // as the mark and finds the second as a character. In UTF-8 malform bom alone gives the same
  // leading bytes as --bom, and both together give them twice.
  if (cfg.encoding.Charset() == "utf-16") {
    if (cfg.bom || text.starts_with("\xEF\xBB\xBF")) bytes.insert(0, "\xFF\xFE");
  } else if (cfg.bom) {
    bytes.insert(0, "\xEF\xBB\xBF");
  }
  return bytes;
}

// Other is the fallback for whatever recognise() cannot place, including bodies that are empty or
// fail to decode.
enum class Asks { Companies, PeriodFrom, PeriodTo, Other };

const char* describe(Asks a) {
  switch (a) {
    case Asks::Companies:
      return "company list";
    case Asks::PeriodFrom:
      return "system period (from)";
    case Asks::PeriodTo:
      return "system period (to)";
    case Asks::Other:
      return "other";
  }
  return "other";
}

// What a request asks for, from the ID in its header. The body may be
// UTF-16LE (with or without a mark) or UTF-8.
Asks recognise(std::string_view body) {
  // An ID beyond this prefix goes unseen and the request counts as Other. The limit is even, so it
  // does not cut a UTF-16 code unit in half.
  std::string_view prefix = body.substr(0, kRecogniseBytes);
  std::string text;
  // Without a mark, a zero second byte gives UTF-16LE away: an opening "<" is 3C 00 there.
  const bool utf16 =
      prefix.size() >= 2 &&
      ((static_cast<unsigned char>(prefix[0]) == 0xFF && static_cast<unsigned char>(prefix[1]) == 0xFE) ||
       prefix[1] == '\0');
  if (utf16) {
    // When decoding fails the text stays empty, finds no ID below and ends as Other.
    auto decoded = tally::kUTF16LE.Decode(prefix);
    if (decoded) text = std::move(*decoded);
  } else {
    text = prefix;
  }
  // Takes the first ID element, whose tag must be written exactly like this. The value itself is
  // trimmed and compared without regard to case.
  const size_t open = text.find("<ID>");
  if (open == std::string::npos) return Asks::Other;
  const size_t close = text.find("</ID>", open);
  if (close == std::string::npos) return Asks::Other;
  const std::string_view id = base::TrimSpace(std::string_view(text).substr(open + 4, close - open - 4));
  if (base::EqualFold(id, "CompanyProbe")) return Asks::Companies;
  if (base::EqualFold(id, "$$SystemPeriodFrom")) return Asks::PeriodFrom;
  if (base::EqualFold(id, "$$SystemPeriodTo")) return Asks::PeriodTo;
  return Asks::Other;
}

// Written under a temporary name and renamed, so a reader never sees half a
// file.
base::Error writeFileAtomically(const std::string& path, std::string_view data) {
  // The temporary file lies in the same directory as the target, so the rename stays within one
  // file system.
  const std::string tmp = path + ".tmp";
  if (base::Error err = base::WriteFile(tmp, data, 0644)) return err;
  return base::Rename(tmp, path);
}

}  // namespace

// Matches names without regard to case and returns the first hit. A missing header and one with an
// empty value both come back empty, so callers cannot tell them apart.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

std::string CompaniesXML(const Config& cfg) {
  std::string out = "<ENVELOPE>\r\n <BODY>\r\n  <DESC></DESC>\r\n  <DATA>\r\n   <COLLECTION>\r\n";
  for (size_t i = 0; i < cfg.companies.size(); ++i) {
    const Company& c = cfg.companies[i];
    // Compares the raw name, before escaping, so --active takes the name as typed in --company.
    const bool active = cfg.active ? cfg.active->contains(c.name) : i == 0;
    const std::string name = tally::esc(c.name);
    out += fmt::format("    <COMPANY NAME=\"{}\" RESERVEDNAME=\"\">\r\n", name);
    // The NAME attribute above is written in either case; nameAttr only drops the element.
    if (!cfg.nameAttr) out += fmt::format("     <NAME>{}</NAME>\r\n", name);
    out += fmt::format("     <GUID>{}</GUID>\r\n", tally::esc(c.guid));
    out += fmt::format("     <BOOKSFROM TYPE=\"Date\">{}</BOOKSFROM>\r\n", tally::esc(c.booksFrom));
    out += fmt::format("     <LASTVOUCHERDATE TYPE=\"Date\">{}</LASTVOUCHERDATE>\r\n", tally::esc(c.lastVoucherDate));
    // With AltIDs::None neither branch runs and the company has no such elements at all, rather
    // than empty ones.
    if (cfg.altIDs == AltIDs::Short) {
      out += fmt::format("     <ALTMSTID>{}</ALTMSTID>\r\n", tally::esc(c.altMstID));
      out += fmt::format("     <ALTVCHID>{}</ALTVCHID>\r\n", tally::esc(c.altVchID));
    } else if (cfg.altIDs == AltIDs::Long) {
      out += fmt::format("     <ALTMASTERID>{}</ALTMASTERID>\r\n", tally::esc(c.altMstID));
      out += fmt::format("     <ALTVOUCHERID>{}</ALTVOUCHERID>\r\n", tally::esc(c.altVchID));
    }
    out += fmt::format("     <ISACTIVE TYPE=\"Logical\">{}</ISACTIVE>\r\n", active ? "Yes" : "No");
    out += "    </COMPANY>\r\n";
  }
  out += "   </COLLECTION>\r\n  </DATA>\r\n </BODY>\r\n</ENVELOPE>\r\n";
  return out;
}

namespace {

// An XML-like export of exactly size bytes in the answer encoding.
std::string sizedAnswer(const Config& cfg, size_t size) {
  // The export is plain ASCII, so a character takes two bytes in UTF-16 and one in UTF-8. A size
  // of 7 in UTF-16 gives 3 characters, 6 bytes, and one lone space byte to reach 7. It bypasses
  // wire() and damage(), as a mark or a fault would change the size.
  const bool utf16 = cfg.encoding.Charset() == "utf-16";
  std::string out = cfg.encoding.Encode(syntheticXML(utf16 ? size / 2 : size));
  if (out.size() < size) out += ' ';  // an odd size in UTF-16
  return out;
}

}  // namespace

base::Result<Answers> MakeAnswers(const Config& cfg) {
  Answers a;
  a.contentType = fmt::format("text/xml; charset={}", cfg.encoding.Charset());
  // For the XML the simulator writes itself: damaged first, as text, then encoded. File, sized and
  // echoed answers skip this step.
  const auto own = [&cfg](const std::string& xml) { return wire(damage(xml, cfg.malform), cfg); };
  // A line error replaces all four answers, so the request's kind no longer matters. It returns
  // before the answer file is read, so a bad path goes unreported in that case.
  if (!cfg.lineError.empty()) {
    a.companies = a.periodFrom = a.periodTo = a.other = own(lineErrorXML(cfg.lineError));
    return a;
  }
  a.companies = own(CompaniesXML(cfg));
  a.periodFrom = own(periodXML(cfg.periodFrom));
  a.periodTo = own(periodXML(cfg.periodTo));
  switch (cfg.other) {
    case Other::Default:
      a.other = own(defaultXML());
      break;
    case Other::File: {
      // Sent byte for byte, though under the XML content type of the configured encoding whatever
      // the file holds.
      auto bytes = base::ReadFile(cfg.answerFile);
      if (!bytes) return std::unexpected(bytes.error());
      a.other = std::move(*bytes);
      break;
    }
    case Other::Size:
      a.other = sizedAnswer(cfg, static_cast<size_t>(cfg.answerSize));
      break;
    // Nothing to prepare: answer() sends the request's own body.
    case Other::Echo:
      break;
  }
  return a;
}

// ---- The server ----

Server::Server(Config cfg, Answers answers) : cfg_(std::move(cfg)), answers_(std::move(answers)) {}

// Harmless after an explicit Stop, which does its work only once.
Server::~Server() { Stop(); }

// Returns the port in use, read back from the socket, so asking for 0 yields the one the system
// picked. The socket already listens when this returns, so a client may connect at once.
base::Result<int> Server::Start(int port) {
  listenFD_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFD_ < 0) return std::unexpected(base::FromErrno(errno));
  int one = 1;
  ::setsockopt(listenFD_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(listenFD_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFD_, 128) != 0 ||
      ::getsockname(listenFD_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The error is built before close, which could overwrite errno.
    base::Error err = base::Wrap(base::FromErrno(errno), "cannot listen on 127.0.0.1 port {}", port);
    ::close(listenFD_);
    // Keeps Stop from closing the descriptor a second time.
    listenFD_ = -1;
    return std::unexpected(err);
  }
  acceptor_ = std::jthread([this] { acceptLoop(); });
  return ntohs(addr.sin_port);
}

// The order here avoids two hazards: a descriptor number reused while a thread still works with
// it, and joining a thread that waits for a lock held here.
void Server::Stop() {
  if (stopping_.exchange(true)) return;
  // Wakes the accept call. The descriptor is closed only after the thread has been joined, since
  // its number could otherwise go to something else while the loop still uses it.
  if (listenFD_ >= 0) ::shutdown(listenFD_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFD_ >= 0) ::close(listenFD_);
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    // Shut down, not closed: this ends blocked reads and writes, while each connection's own
    // thread still does the close. No new ones can appear, as the accept thread is gone.
    for (int fd : openFDs_) ::shutdown(fd, SHUT_RDWR);
    // Moved out so that the joins below happen without mu_. Every connection takes mu_ in closeFD,
    // so joining under the lock would deadlock.
    workers.swap(workers_);
  }
  // Ends the waits in sleepFor. Because mu_ was taken after stopping_ was set, a sleeper that had
  // just seen the flag clear is already waiting by now and gets the call.
  stopCV_.notify_all();
  workers.clear();  // joins every connection
}

void Server::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: the pending connection stays queued and accept would fail
      // again at once, so a pause keeps the loop from spinning until others finish.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      // Other errors end the loop, among them the one that the shutdown in Stop causes.
      return;
    }
    std::lock_guard lock(mu_);
    // Checked again because Stop may have begun while accept was returning.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Finished threads are collected only when a new connection arrives. The flag is set as the
    // last act of a thread, so these joins hardly wait.
    workers_.remove_if([](const Worker& w) { return w.done->load(); });  // joins them
    if (workers_.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    // Head and body go out in separate sends; without this the system could hold back a small body
    // until the head is acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Registered before the thread starts, so Stop can always find the descriptor and closeFD has
    // an entry to remove.
    openFDs_.insert(fd);
    // Shared by the thread and its list entry, so the flag lives as long as either needs it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::jthread([this, fd, done] {
                          serve(fd);
                          done->store(true);
                        }),
                        done});
  }
}

// An exception that left the thread would end the whole process, so it stops here. The descriptor
// is closed on every path, which lets handle() simply return.
void Server::serve(int fd) {
  try {
    handle(fd);
  } catch (const std::exception& e) {
    std::lock_guard lock(printMu_);
    fmt::print(stderr, "tally-sim: connection failed: {}\n", e.what());
  } catch (...) {
    // The connection ends; the server goes on.
  }
  closeFD(fd);
}

void Server::closeFD(int fd) {
  // Removal and close share one lock hold, so Stop cannot shut down a number that was closed and
  // then given to another connection.
  std::lock_guard lock(mu_);
  openFDs_.erase(fd);
  ::close(fd);
}

// Recording and printing come before the faults, so a request that is then hung on, dropped or
// delayed still leaves its trace. Of several faults, close-after-request wins over hang, and hang
// over delay.
void Server::handle(int fd) {
  std::string early;
  std::optional<Request> req = readRequest(fd, early);
  if (!req) {
    // An empty early means the client went away, and nothing is sent. Otherwise the writing side
    // is closed and further input read for a while: closing with unread data makes TCP reset the
    // connection, which can destroy the error answer before the client reads it.
    if (!early.empty() && writeAll(fd, early)) {
      ::shutdown(fd, SHUT_WR);
      waitPeerClose(fd, kDrainTime);
    }
    return;
  }
  // Only requests read in full take a number; refused ones leave no gap.
  const int n = ++seq_;
  if (!cfg_.recordDir.empty()) record(*req, n);
  if (cfg_.verbose) {
    std::lock_guard lock(printMu_);
    fmt::print("{:04d} {} {} {} bytes: {}\n", n, req->method, req->target, req->body.size(),
               describe(recognise(req->body)));
    std::fflush(stdout);
  }
  if (cfg_.closeAfterRequest) return;
  if (cfg_.hang) {
    // The maximum stands for no limit, so this ends when the client leaves or the server stops.
    waitPeerClose(fd, std::chrono::milliseconds::max());
    return;
  }
  // False means the server is stopping, so the connection ends unanswered.
  if (cfg_.delay > 0ms && !sleepFor(cfg_.delay)) return;
  answer(fd, *req);
}

// Reads one request in full. Returning nothing has two meanings, told apart by early: filled, it
// holds an error answer for the caller to send; empty, the connection ended or failed.
std::optional<Request> Server::readRequest(int fd, std::string& early) {
  const auto refuse = [&early](int status, std::string_view why) -> std::optional<Request> {
    // The extra 1 in the length is for the newline after the message: "malformed request line" has
    // 22 characters and is announced as 23.
    early =
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}\n",
                    status, reason(status), why.size() + 1, why);
    return std::nullopt;
  };
  std::string buf;
  char chunk[64 * 1024];
  size_t end;
  size_t from = 0;
  while ((end = buf.find("\r\n\r\n", from)) == std::string::npos) {
    // Tested before each read, so a head can pass the limit by up to one chunk if its end arrives
    // in that chunk.
    if (buf.size() > kMaxHead) return refuse(431, "request head too large");
    // The blank line may be split between two reads, so the next search starts three bytes back:
    // after 100 bytes it resumes at 97.
    from = buf.size() < 3 ? 0 : buf.size() - 3;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }

  Request r;
  // Kept raw, blank line included, because record() writes it out as received. The views below
  // point into it, so it must not change while they are in use.
  r.head = buf.substr(0, end + 4);
  std::string_view rest(r.head);
  const size_t eol = rest.find("\r\n");
  const std::string_view line = rest.substr(0, eol);
  rest.remove_prefix(eol + 2);
  const size_t sp1 = line.find(' ');
  // A missing first space carries over into sp2, so one test covers both.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return refuse(400, "malformed request line");
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  // Whatever follows the second space counts as the version, so a line with a fourth word is
  // refused here too.
  if (!isToken(r.method) || r.target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return refuse(400, "malformed request line");
  }
  while (!rest.empty()) {
    // The head ends in an empty line, so each search finds a line end and the loop leaves at that
    // empty line.
    const size_t e = rest.find("\r\n");
    const std::string_view h = rest.substr(0, e);
    rest.remove_prefix(e + 2);
    if (h.empty()) break;
    const size_t colon = h.find(':');
    // The name must run straight up to the colon. This also refuses a space before the colon and a
    // header continued on an indented line.
    if (colon == std::string_view::npos || !isToken(h.substr(0, colon))) return refuse(400, "malformed header line");
    r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trimOWS(h.substr(colon + 1))));
  }

  // Chunked bodies are not decoded here, and without a usable length the end of the body would be
  // guesswork.
  if (!r.Header("Transfer-Encoding").empty()) return refuse(501, "transfer encodings are not supported");
  int64_t length = 0;
  std::string declared;
  for (const auto& [k, v] : r.headers) {
    if (!base::EqualFold(k, "Content-Length")) continue;
    // Repeated headers that agree are accepted: 5 and 5 pass, 5 and 6 are refused.
    if (!declared.empty() && declared != v) return refuse(400, "conflicting Content-Length headers");
    declared = v;
  }
  if (!declared.empty()) {
    auto [p, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
    // The whole value must be a number: "12x" leaves a rest, "+5" does not parse, "-1" parses but
    // is negative, and a value too big for 64 bits sets ec.
    if (ec != std::errc() || p != declared.data() + declared.size() || length < 0) {
      return refuse(400, "malformed Content-Length");
    }
    if (length > kMaxBody) return refuse(413, "request body too large");
  }

  // The read that completed the head may already have brought part or all of the body.
  r.body = buf.substr(end + 4);
  // A client that sent Expect may hold the body back until it gets this interim answer. It is
  // skipped when the body is already here.
  if (static_cast<int64_t>(r.body.size()) < length && base::EqualFold(r.Header("Expect"), "100-continue")) {
    if (!writeAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }
  r.body.reserve(static_cast<size_t>(length));
  while (static_cast<int64_t>(r.body.size()) < length) {
    // Asks for no more than is missing, so the loop cannot run past the end of this body.
    const size_t want = std::min(sizeof chunk, static_cast<size_t>(length) - r.body.size());
    ssize_t n = ::recv(fd, chunk, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // the client went away mid-request
    r.body.append(chunk, static_cast<size_t>(n));
  }
  r.body.resize(static_cast<size_t>(length));  // a pipelined next request is not ours to read
  return r;
}

// The body first, then the head: once NNNN.headers exists, the request's
// record is whole.
void Server::record(const Request& req, int n) {
  // Request 7 becomes 0007; from 10000 on the names simply grow longer.
  const std::string stem = fmt::format("{}/{:04d}", cfg_.recordDir, n);
  base::Error err = writeFileAtomically(stem + ".body", req.body);
  if (!err) err = writeFileAtomically(stem + ".headers", req.head);
  // A failure is only reported, and the client still gets its answer. If the body could not be
  // written, the head is not attempted, so no .headers file stands without its body.
  if (err) {
    std::lock_guard lock(printMu_);
    fmt::print(stderr, "tally-sim: cannot record a request: {}\n", err.Message());
  }
}

void Server::answer(int fd, const Request& req) {
  const Asks asks = recognise(req.body);
  // body is just a view, so sized and compressed are declared out here to keep its bytes alive
  // until the last write.
  std::string sized;
  std::string_view body;
  std::string contentType = answers_.contentType;
  switch (asks) {
    case Asks::Companies:
      body = answers_.companies;
      break;
    case Asks::PeriodFrom:
      body = answers_.periodFrom;
      break;
    case Asks::PeriodTo:
      body = answers_.periodTo;
      break;
    case Asks::Other:
      // The size header counts only for requests of kind Other. A value that does not parse or is
      // out of range falls through to the configured answer. A line error wins over both header
      // and echo, as answers_.other then holds the error envelope.
      if (base::Result<int64_t> size = base::ParseInt(req.Header(kSizeHeader));
          cfg_.lineError.empty() && size && *size >= 0 && *size <= kMaxSizedAnswer) {
        sized = sizedAnswer(cfg_, static_cast<size_t>(*size));
        body = sized;
      } else if (cfg_.other == Other::Echo && cfg_.lineError.empty()) {
        body = req.body;
        // Without a Content-Type in the request, the echo goes out under the default XML one.
        if (std::string ct = req.Header("Content-Type"); !ct.empty()) contentType = ct;
      } else {
        body = answers_.other;
      }
      break;
  }
  std::string extra;
  std::string compressed;
  // Has to come before the head is built, as Content-Length must give the compressed size.
  if (cfg_.gzip && req.Header("Accept-Encoding").find("gzip") != std::string::npos) {
    compressed = gzip(body);
    body = compressed;
    extra = "Content-Encoding: gzip\r\n";
  }
  const std::string head =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n",
                  cfg_.status, reason(cfg_.status), contentType, extra, body.size());
  if (cfg_.closeMidAnswer) {
    // The head announces the full length, so the client can tell that the body broke off: of 1000
    // bytes it gets 500.
    if (writeAll(fd, head)) writeAll(fd, body.substr(0, body.size() / 2));
    return;
  }
  if (writeAll(fd, head) && writeAll(fd, body)) ::shutdown(fd, SHUT_WR);
}

// True when the full time has passed, false when the server is stopping. Waiting releases mu_, so
// other connections are not held up by a delay.
bool Server::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !stopCV_.wait_for(lock, d, [this] { return stopping_.load(); });
}

// Reads and discards input until the peer closes, the limit passes or the server stops.
void Server::waitPeerClose(int fd, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  char sink[4096];
  while (!stopping_) {
    if (limit != std::chrono::milliseconds::max() && std::chrono::steady_clock::now() - start >= limit) return;
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that stopping_ and the limit are looked at regularly; the limit
    // may be overrun by about one slice.
    int rc = ::poll(&p, 1, 100);
    if (rc < 0 && errno != EINTR) return;
    if (rc <= 0) continue;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

}  // namespace sim
