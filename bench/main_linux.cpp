// The benchmark client. Runs the manager and the baseline responder side by
// side and measures, as a client sees it, how long after the 50 ms debounce
// the replies come, what a burst of rewrites gives, and what the manager
// costs while idle, after many requests and under a storm of card sales:
// CPU, context switches, memory, its threads in each of these states, and
// (with strace) the threads and processes it creates over many requests.
// The main work directory should be on a RAM file system, where a reply's
// time is the responder's own; a second pair runs on disk (--disk), where the
// file system's own cost is part of every reply ("--disk none" skips it).
//
//   gp-bench --gp PATH --baseline PATH [--work DIR] [--disk DIR|none]
//            [--samples N] [--requests N] [--traced N] [--cold N]
//            [--idle SECONDS] [--bursts N] [--strace PATH|none]
//            [--markdown FILE] [--shapes KIB[,KIB...]] [--shape-timeout SECONDS]
//            [--web off|on|reader]
//
// --web on starts every manager with its page (-web 127.0.0.1:0) and no
// browser; --web reader also keeps one event stream of the page read, as a
// browser reads it, for as long as each manager runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exchange_linux.h"
#include "proc_linux.h"
#include "stats.h"

namespace {

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kDebounce = 50 * kMs;
constexpr std::int64_t kReplyTimeout = 5000 * kMs;
constexpr const char* kStatus = "intpos.sts";
constexpr const char* kFinal = "intpos.001";

// What the manager is doing, for the threads watched from /proc.
enum State { kIdleFresh, kSale, kBetweenSales, kIdleLoaded, kStorm, kBursts, kStates };

struct Options {
  std::string gp;
  std::string baseline;
  std::string work;
  std::string disk;
  std::string markdown;
  std::string strace = "strace";
  int samples = 1000;     // ATV round trips per responder and file system
  int requests = 3000;    // requests of the load (after the round trips) before the idle look
  int traced = 1000;      // requests answered while strace counts the manager's clone calls
  int cold = 300;         // CRT acks, each by a freshly started manager
  int idleSeconds = 10;   // length of each cost window
  int bursts = 3;         // per responder
  int burstWrites = 300;  // rewrites per burst
  std::int64_t burstGap = 5 * kMs;
  // Further options for every manager started; "{dir}" in one stands for the
  // manager's own directory (e.g. -journal {dir}/journal.jsonl).
  std::vector<std::string> gpOptions;
  // Sizes in KiB of the hostile requests, each answered by a manager of its
  // own; a reply is waited for up to shapeTimeout.
  std::vector<int> shapeKib = {64, 1024};
  std::int64_t shapeTimeout = 60000 * kMs;
  int flows = 200;          // whole flows (ATV, CRT, CNF) per setting
  std::string web = "off";  // "off", "on" (the page, no browser) or "reader" (one stream read)
};

// One responder under test: its process, its directories and its exchange.
struct Responder {
  std::string name;
  std::vector<std::string> argv;
  std::string log;
  Child child;
  std::unique_ptr<Exchange> exchange;
  int answered = 0;        // requests it has replied to since it started
  bool webReader = false;  // one event stream of its page is read while it runs
};

struct Window {
  ProcSample before, after;
  int requests = 0;
};

struct Burst {
  int bursts = 0;
  int exactlyOne = 0;  // bursts that gave one reply, with the last write's identifier
  std::int64_t maxGap = 0;
  std::vector<std::int64_t> overheads;  // reply after the last write, less the debounce
};

// ATV overheads of a manager and a baseline on one file system.
struct Pair {
  std::string fs;
  std::vector<std::int64_t> manager, baseline;
};

// A hostile request's reply: its shape, its size, the reply's time above the
// debounce (or -1 when none came in time).
struct ShapeTime {
  std::string shape;
  int kib = 0;
  std::int64_t overhead = -1;
};

struct Results {
  Pair ram, disk;
  std::vector<std::int64_t> ackWarm, ackCold, busyReply, atvLoad;
  int unexpected = 0;  // CRTs that met another terminal state than intended
  Window idleFresh, idleLoaded, storm;
  ProcSample early;  // the manager after the first fifth of the load
  ProcSample last;   // the manager at the end, after the bursts
  std::int64_t diskHwmKb = 0;
  int earlyRequests = 0;
  int managerRequests = 0;
  int stormAcks = 0, stormBusy = 0;
  ThreadWatch::State threads[kStates];
  Burst burstBaseline, burstManager;
  int managerWarnings = 0;
  // The clone count: a manager of its own answers `tracedRequests` requests
  // of the load's mix with strace attached.
  std::string traceError;  // why there is no count, or empty
  int tracedRequests = 0;
  std::int64_t clones = 0, unlinks = 0;
  std::vector<ShapeTime> shapes;
  // Whole flows as a client runs them under -real -speed 1000, with the
  // default debounce and with -debounce 0: from the ATV's rename to the
  // CNF's status.
  std::vector<std::int64_t> flowDefault, flowFast;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "gp-bench: %s\n", message.c_str());
  killChildren();
  std::exit(1);
}

// A whole decimal number in `text`, or -1.
int count(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0 || value > 1000000) return -1;
  return static_cast<int>(value);
}

bool parseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--gp") {
      o->gp = value;
    } else if (arg == "--baseline") {
      o->baseline = value;
    } else if (arg == "--work") {
      o->work = value;
    } else if (arg == "--disk") {
      o->disk = value;
    } else if (arg == "--markdown") {
      o->markdown = value;
    } else if (arg == "--samples") {
      o->samples = count(value);
    } else if (arg == "--requests") {
      o->requests = count(value);
    } else if (arg == "--traced") {
      o->traced = count(value);
    } else if (arg == "--strace") {
      o->strace = value;
    } else if (arg == "--cold") {
      o->cold = count(value);
    } else if (arg == "--idle") {
      o->idleSeconds = count(value);
    } else if (arg == "--bursts") {
      o->bursts = count(value);
    } else if (arg == "--gp-option") {
      o->gpOptions.push_back(value);
    } else if (arg == "--shapes") {
      o->shapeKib.clear();
      for (size_t at = 0; at <= value.size();) {
        const size_t comma = std::min(value.find(',', at), value.size());
        const int kib = count(value.substr(at, comma - at));
        if (kib <= 0 || kib > 1024) return false;
        o->shapeKib.push_back(kib);
        at = comma + 1;
      }
    } else if (arg == "--flows") {
      o->flows = count(value);
    } else if (arg == "--web") {
      if (value != "off" && value != "on" && value != "reader") return false;
      o->web = value;
    } else if (arg == "--shape-timeout") {
      o->shapeTimeout = static_cast<std::int64_t>(count(value)) * 1000 * kMs;
    } else {
      return false;
    }
  }
  return !o->gp.empty() && !o->baseline.empty() && o->samples > 0 && o->requests >= 0 &&
         o->traced >= 0 && o->cold >= 0 && o->idleSeconds > 0 && o->bursts >= 0 && o->flows >= 0 &&
         o->shapeTimeout > 0;
}

void makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + path);
}

// The port of the page that `log` names in its "[WEB] http://127.0.0.1:PORT/"
// line past `from` (where a manager started on the same log begins), waited
// for; 0 when none comes.
int webPort(const std::string& log, long from) {
  const std::int64_t deadline = nowNs() + 5000 * kMs;
  while (nowNs() < deadline) {
    std::FILE* f = std::fopen(log.c_str(), "r");
    if (f != nullptr && std::fseek(f, from, SEEK_SET) != 0) {
      std::fclose(f);
      f = nullptr;
    }
    char line[512];
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
      const char* at = std::strstr(line, "[WEB] http://127.0.0.1:");
      if (at != nullptr) {
        std::fclose(f);
        return std::atoi(at + std::strlen("[WEB] http://127.0.0.1:"));
      }
    }
    if (f != nullptr) std::fclose(f);
    ::usleep(1000);
  }
  return 0;
}

// Reads the page's event stream on a thread of its own until the manager
// closes it (it ends).
void readEvents(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    die("connect to the page");
  }
  const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    die("write to the page");
  }
  std::thread([fd] {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }).detach();
}

void start(Responder* r) {
  struct stat before {};
  const long from = ::stat(r->log.c_str(), &before) == 0 ? static_cast<long>(before.st_size) : 0;
  std::string err;
  if (!r->child.Start(r->argv, r->log, &err) ||
      !r->child.AwaitWatching(r->exchange->reqDir(), &err)) {
    die(r->name + ": " + err);
  }
  r->answered = 0;
  if (r->webReader) {
    const int port = webPort(r->log, from);
    if (port == 0) die(r->name + ": no [WEB] line");
    readEvents(port);
  }
}

void prepare(Responder* r, const std::string& dir, const std::string& name, bool manager,
             const Options& o) {
  makeDir(dir);
  makeDir(dir + "/req");
  makeDir(dir + "/resp");
  r->name = name;
  r->log = dir + "/stderr.log";
  if (manager) {
    r->argv = {o.gp, "-req", dir + "/req", "-resp", dir + "/resp", "-log", "0"};
    if (o.web != "off") r->argv.insert(r->argv.end(), {"-web", "127.0.0.1:0"});
    r->webReader = o.web == "reader";
    for (std::string option : o.gpOptions) {
      const size_t at = option.find("{dir}");
      if (at != std::string::npos) option.replace(at, 5, dir);
      r->argv.push_back(option);
    }
  } else {
    r->argv = {o.baseline, dir + "/req", dir + "/resp"};
  }
  r->exchange = std::make_unique<Exchange>(dir + "/req", dir + "/resp");
  std::string err;
  if (!r->exchange->Open(&err)) die(err);
}

// Sends one request and waits for the reply `accept` picks. Returns the reply
// and the time from the rename to its appearance.
Reply roundTrip(Responder* r, const std::string& record,
                const std::function<bool(const Reply&)>& accept, std::int64_t* elapsed) {
  std::string err;
  std::int64_t sent;
  if (!r->exchange->Send(record, &sent, &err)) die(r->name + ": " + err);
  Reply reply;
  if (!r->exchange->Await(accept, sent + kReplyTimeout, &reply)) {
    const ProcSample s = sampleProc(r->child.pid());
    die(r->name + ": no reply within 5 s (" +
        (s.ok ? "running, " + std::to_string(s.threads) + " threads" : std::string("gone")) +
        ") to\n" + record);
  }
  ++r->answered;
  *elapsed = reply.at - sent;
  return reply;
}

std::int64_t atv(Responder* r, const std::string& id) {
  std::int64_t elapsed;
  roundTrip(r, requestRecord("ATV", id), replyIs(kStatus, id), &elapsed);
  return elapsed - kDebounce;
}

// A CRT: acknowledged, then either holding the terminal or turned away with
// the busy final response right behind the acknowledgement. Every sale holds
// the terminal for a second or more, so a final response this soon after the
// acknowledgement is the busy one. For an accepted sale `*overhead` times the
// acknowledgement, for a busy one the busy response. With `fresh` (a manager
// just started, whose terminal is free) the busy response is not waited for.
bool crt(Responder* r, const std::string& id, std::int64_t* overhead, std::int64_t* at,
         bool fresh = false) {
  std::int64_t elapsed;
  const Reply ack =
      roundTrip(r, requestRecord("CRT", id, {{"003-000", "1000"}}), replyIs(kStatus, id), &elapsed);
  Reply busy;
  if (!fresh && r->exchange->Await(replyIs(kFinal, id), ack.at + 100 * kMs, &busy)) {
    *overhead = busy.at - (ack.at - elapsed) - kDebounce;
    *at = busy.at;
    return false;
  }
  *overhead = elapsed - kDebounce;
  *at = ack.at;
  return true;
}

// Waits until the process is down to `threads` threads, at most 5 s: the
// short-lived threads of the last request end on their own just after the
// reply.
void settle(pid_t pid, int threads) {
  const std::int64_t deadline = nowNs() + 5000 * kMs;
  while (nowNs() < deadline && sampleProc(pid).threads > threads) sleepUntil(nowNs() + 10 * kMs);
  sleepUntil(nowNs() + 100 * kMs);
}

Window idleWindow(pid_t pid, int seconds) {
  Window w;
  w.before = sampleProc(pid);
  sleepUntil(nowNs() + static_cast<std::int64_t>(seconds) * 1000 * kMs);
  w.after = sampleProc(pid);
  return w;
}

// ATV round trips, the manager and the baseline taking turns request by
// request (first one, then the other), so that both meet the same moments of
// a shared machine.
void alternate(Responder* manager, Responder* baseline, const Options& o, Pair* out) {
  for (int i = 0; i < 20; ++i) {  // warm-up, not recorded
    atv(manager, "WARM-" + std::to_string(i));
    atv(baseline, "WARM-" + std::to_string(i));
  }
  for (int i = 0; i < o.samples; ++i) {
    const std::string id = "ATV-" + std::to_string(i);
    if (i % 2 == 0) {
      out->manager.push_back(atv(manager, id));
      out->baseline.push_back(atv(baseline, id));
    } else {
      out->baseline.push_back(atv(baseline, id));
      out->manager.push_back(atv(manager, id));
    }
  }
}

// Brings the manager to `requests` answered requests with a mix a point of
// sale would send: a card sale at a time (ids starting "DESCONECTADA_", which
// hold the terminal 1 s), ATVs and confirmations meanwhile, and sales sent
// while the terminal is taken, which are turned away with a busy response.
void load(Responder* m, int requests, ThreadWatch* watch, Results* res) {
  struct Sale {
    std::string id;
    std::int64_t ackAt = 0;
    std::int64_t length = 0;
    bool running = false;
  } sale;
  int n = 0;
  auto nextId = [&n](const char* prefix) { return prefix + std::to_string(n++); };
  while (m->answered < requests || sale.running) {
    if (watch != nullptr) watch->Enter(sale.running ? kSale : kBetweenSales);
    Reply end;
    if (sale.running && m->exchange->Await(replyIs(kFinal, sale.id), nowNs(), &end)) {
      sale.running = false;
      continue;
    }
    std::int64_t overhead, at;
    if (!sale.running) {
      if (m->answered >= requests) break;
      const std::string id = nextId("DESCONECTADA_L");
      if (crt(m, id, &overhead, &at)) {
        res->ackWarm.push_back(overhead);
        sale = {id, at, 1000 * kMs, true};
        if (watch != nullptr) watch->Enter(kSale);
      } else {
        ++res->unexpected;
      }
      continue;
    }
    // Turn sales away only well inside the running one, so that none of them
    // meets the terminal just freed.
    const bool inside = nowNs() + kDebounce + 300 * kMs < sale.ackAt + sale.length;
    if (m->answered >= requests) {
      Reply ignored;
      m->exchange->Await(replyIs(kFinal, sale.id), sale.ackAt + sale.length + kReplyTimeout,
                         &ignored);
      sale.running = false;
    } else if (inside && n % 2 == 1) {
      const std::string id = nextId("BUSY_");
      if (crt(m, id, &overhead, &at)) {
        ++res->unexpected;  // the terminal was free after all: a 3.5 s sale now runs
        sale = {id, at, 3500 * kMs, true};
      } else {
        res->busyReply.push_back(overhead);
      }
    } else if (n % 50 == 0) {
      const std::string id = nextId("CNF-");
      std::int64_t elapsed;
      roundTrip(
          m, requestRecord("CNF", id, {{"010-000", "STONE"}, {"012-000", "1"}, {"027-000", "x"}}),
          replyIs(kStatus, id), &elapsed);
    } else {
      res->atvLoad.push_back(atv(m, nextId("LOAD-")));
    }
  }
}

// CRTs back to back for a whole window: every sale held 3.5 s, every CRT in
// that time turned away.
void storm(Responder* m, const Options& o, Results* res) {
  res->storm.before = sampleProc(m->child.pid());
  const std::int64_t end = nowNs() + static_cast<std::int64_t>(o.idleSeconds) * 1000 * kMs;
  int n = 0;
  while (nowNs() < end) {
    std::int64_t overhead, at;
    if (crt(m, "STORM_" + std::to_string(n++), &overhead, &at)) {
      ++res->stormAcks;
    } else {
      ++res->stormBusy;
    }
  }
  res->storm.after = sampleProc(m->child.pid());
  res->storm.requests = n;
}

// Rewrites "intpos.001" in place every few milliseconds; the responder must
// answer once, for the last content, 50 ms after the last write.
void burst(Responder* r, int k, const Options& o, Burst* out) {
  ++out->bursts;
  const std::string prefix = "BURST-" + r->name + "-" + std::to_string(k) + "-";
  std::string err;
  std::int64_t next = nowNs(), last = 0, previous = 0;
  for (int i = 0; i < o.burstWrites; ++i) {
    sleepUntil(next);
    if (!r->exchange->Rewrite(requestRecord("ATV", prefix + std::to_string(i)), &last, &err)) {
      die(r->name + ": " + err);
    }
    if (i > 0) out->maxGap = std::max(out->maxGap, last - previous);
    previous = last;
    next += o.burstGap;
  }
  std::vector<Reply> replies;
  for (const Reply& reply : r->exchange->Collect(last + kDebounce + 1000 * kMs)) {
    if (reply.id.rfind(prefix, 0) == 0) replies.push_back(reply);
  }
  if (replies.size() == 1 && replies[0].id == prefix + std::to_string(o.burstWrites - 1)) {
    ++out->exactlyOne;
    out->overheads.push_back(replies[0].at - last - kDebounce);
  }
  ++r->answered;
}

// CRT acknowledgements, one per freshly started manager: a sale holds the
// terminal for a second or more, so one process could not give a thousand
// of them in a few minutes.
void coldAcks(const Options& o, Results* res) {
  Responder fresh;
  prepare(&fresh, o.work + "/fresh", "fresh", true, o);
  for (int i = 0; i < o.cold; ++i) {
    start(&fresh);
    std::int64_t overhead, at;
    if (crt(&fresh, "DESCONECTADA_C" + std::to_string(i), &overhead, &at, true)) {
      res->ackCold.push_back(overhead);
    } else {
      ++res->unexpected;
    }
    fresh.child.Kill();
  }
}

// Lines of the manager's log other than the banner, the mode and the CNF and
// sale outcome lines, which level 0 writes as a matter of course.
int countWarnings(const std::string& logPath) {
  FILE* f = std::fopen(logPath.c_str(), "r");
  if (f == nullptr) return -1;
  const char* expected[] = {" Tolvenk GP v", "   REQ : ",  "   RESP: ",  "   LOG : ",
                            " [MODO] ",      " [CNF] id=", " [CRT] id=", " [WEB] "};
  int count = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // After "YYYY/MM/DD hh:mm:ss.uuuuuu".
    const char* message = std::strlen(line) > 26 ? line + 26 : line;
    bool known = false;
    for (const char* head : expected) {
      known = known || std::strncmp(message, head, std::strlen(head)) == 0;
    }
    if (!known) ++count;
  }
  std::fclose(f);
  return count;
}

// The payload of a hostile request of `bytes` bytes, in lines short enough
// (60,000 bytes) for the request to be read and answered: what an attacker
// repeats to make reading slow. "plain" is the yardstick, ordinary fields.
std::string shapePayload(const std::string& shape, size_t bytes) {
  constexpr size_t kLine = 60000;
  std::string out;
  const auto lines = [&](const std::string& head, const std::string& run, const std::string& tail) {
    while (out.size() < bytes) {
      std::string line = head;
      while (line.size() + run.size() + tail.size() <= kLine) line += run;
      out += line + tail;
    }
  };
  if (shape == "plain") {
    while (out.size() < bytes) out += "001-001 = " + std::string(70, 'x') + "\r\n";
  } else if (shape == "keys") {
    lines("", "999-999", " = 0\r\n");  // one key repeated, then the separator
  } else if (shape == "end lines") {
    while (out.size() < bytes) out += "999-999\r\n";  // the end's key, no separator
  } else if (shape == "separators") {
    lines("001-001", " = ", "\r\n");
  } else if (shape == "line ends") {
    while (out.size() < bytes) out += "\r\n";
  } else if (shape == "spaces") {
    lines("001-001 =", " ", "x\r\n");
  } else if (shape == "CRs") {
    lines("001-001 = x", "\r", "\n");
  } else if (shape == "no-break spaces") {
    lines(
        "\xa0"
        "001-001\xa0 =",
        "\xa0", " \xa0x\r\n");
  } else if (shape == "white space") {
    lines("001-001 =", " \t\v\f", " x\r\n");
  }
  out.resize(bytes);
  return out;
}

// Hostile requests of each shape and size, each an ATV answered by a manager
// started for it: the reply's time above the debounce grows with the size,
// and per KiB it stays flat where reading is linear.
void hostileShapes(const Options& o, Results* res) {
  static const char* const kShapes[] = {"plain",      "keys",   "end lines", "separators",
                                        "line ends",  "spaces", "CRs",       "no-break spaces",
                                        "white space"};
  Responder fresh;
  prepare(&fresh, o.work + "/shapes", "shapes", true, o);
  int n = 0;
  for (const int kib : o.shapeKib) {
    for (const char* shape : kShapes) {
      const std::string id = "SHAPE-" + std::to_string(n++);
      const std::string head = "000-000 = ATV\r\n001-000 = " + id + "\r\n";
      const std::string end = "\r\n999-999 = 0\r\n";
      const size_t bytes = static_cast<size_t>(kib) * 1024;
      const std::string record = head + shapePayload(shape, bytes - head.size() - end.size()) + end;
      start(&fresh);
      std::string err;
      std::int64_t sent;
      if (!fresh.exchange->Send(record, &sent, &err)) die("shapes: " + err);
      Reply reply;
      ShapeTime t{shape, kib, -1};
      if (fresh.exchange->Await(replyIs(kStatus, id), sent + o.shapeTimeout, &reply)) {
        t.overhead = reply.at - sent - kDebounce;
      }
      res->shapes.push_back(t);
      fresh.child.Kill();
      // A reply that came after the time-out is not taken for the next one's.
      ::unlink((o.work + "/shapes/req/intpos.001").c_str());
      ::unlink((o.work + "/shapes/req/.intpos.001.gp").c_str());
      ::unlink((o.work + "/shapes/resp/" + kStatus).c_str());
    }
  }
  res->managerWarnings += countWarnings(o.work + "/shapes/stderr.log");
}

// The fields of the reply file `name` in `r`'s response directory.
std::vector<std::pair<std::string, std::string>> replyFields(const Responder& r,
                                                             const std::string& name) {
  std::vector<std::pair<std::string, std::string>> fields;
  FILE* f = std::fopen((r.exchange->respDir() + "/" + name).c_str(), "rb");
  if (f == nullptr) return fields;
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t eq = text.find(" = ");
    if (eq != std::string::npos) fields.emplace_back(text.substr(0, eq), text.substr(eq + 3));
  }
  std::fclose(f);
  return fields;
}

// Whole flows as a point of sale runs them, each with new identifiers: an
// ATV; a CRT, its status and then its final response, read; a CNF with the
// approval's network, NSU and 027-000. The client removes each reply it has
// read. Timed from the ATV's rename to the CNF's status, by a manager of its
// own for each setting, under -real -speed 1000 (a sale held 3.5 ms).
void flows(const Options& o, Results* res) {
  if (o.flows == 0) return;
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::int64_t>* out;
  } settings[] = {
      {"flow-default", {"-real", "-speed", "1000"}, &res->flowDefault},
      {"flow-fast", {"-real", "-speed", "1000", "-debounce", "0"}, &res->flowFast},
  };
  for (const auto& setting : settings) {
    Responder r;
    prepare(&r, o.work + "/" + setting.name, setting.name, true, o);
    r.argv.insert(r.argv.end(), setting.options.begin(), setting.options.end());
    start(&r);
    const std::string status = r.exchange->respDir() + "/" + kStatus;
    const std::string final = r.exchange->respDir() + "/" + kFinal;
    for (int i = 0; i < o.flows; ++i) {
      const std::string id = std::to_string(100000 + 10 * i);
      std::int64_t elapsed;
      const Reply atvReply =
          roundTrip(&r, requestRecord("ATV", id + "1"), replyIs(kStatus, id + "1"), &elapsed);
      const std::int64_t began = atvReply.at - elapsed;
      ::unlink(status.c_str());
      roundTrip(&r, requestRecord("CRT", id + "2", {{"003-000", "1000"}}),
                replyIs(kStatus, id + "2"), &elapsed);
      Reply sale;
      if (!r.exchange->Await(replyIs(kFinal, id + "2"), nowNs() + kReplyTimeout, &sale)) {
        die(std::string(setting.name) + ": no final response to CRT " + id + "2");
      }
      std::vector<std::pair<std::string, std::string>> cnf;
      for (const auto& [key, value] : replyFields(r, kFinal)) {
        if (key == "010-000" || key == "012-000" || key == "027-000") cnf.emplace_back(key, value);
      }
      ::unlink(status.c_str());
      ::unlink(final.c_str());
      const Reply done =
          roundTrip(&r, requestRecord("CNF", id + "3", cnf), replyIs(kStatus, id + "3"), &elapsed);
      ::unlink(status.c_str());
      setting.out->push_back(done.at - began);
    }
    r.child.Kill();
    res->managerWarnings += countWarnings(r.log);
  }
}

// A manager of its own answers `o.traced` requests of the load's mix with
// strace attached, which counts every thread or process it creates. Under
// ptrace every system call of the manager stops, so these requests are not
// timed.
void traceClones(const Options& o, Results* res) {
  if (o.strace == "none" || o.traced == 0) {
    res->traceError = "not counted (--strace none or --traced 0)";
    return;
  }
  Responder traced;
  prepare(&traced, o.work + "/traced", "traced", true, o);
  start(&traced);
  CloneTrace trace;
  std::string err;
  if (!trace.Attach(o.strace, traced.child.pid(), o.work + "/traced/strace.txt", &err)) {
    res->traceError = "not counted: " + err;
    return;
  }
  Results scratch;
  load(&traced, o.traced, nullptr, &scratch);
  res->tracedRequests = traced.answered;
  if (!trace.Detach(&err)) {
    res->traceError = "not counted: " + err;
    return;
  }
  res->clones = trace.clones;
  res->unlinks = trace.unlinks;
  traced.child.Kill();
  res->managerWarnings += countWarnings(traced.log);
}

std::string row(const std::string& what, const Summary& s) {
  if (s.n == 0) return "| " + what + " | 0 | | | | | |\n";
  return "| " + what + " | " + std::to_string(s.n) + " | " + ms(s.min) + " | " + ms(s.p50) + " | " +
         ms(s.p90) + " | " + ms(s.p99) + " | " + ms(s.max) + " |\n";
}

std::string windowRow(const std::string& what, const Window& w) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "| %s | %.0f | %.3f | %lld | %d | %lld | %lld | %lld | %lld |\n",
                what.c_str(),
                static_cast<double>(w.after.cpuTicks - w.before.cpuTicks) * msPerTick(),
                static_cast<double>(w.after.runNs - w.before.runNs) / 1e6,
                static_cast<long long>(w.after.switches - w.before.switches), w.after.threads,
                static_cast<long long>(w.after.rssKb), static_cast<long long>(w.after.anonKb),
                static_cast<long long>(w.after.fileKb), static_cast<long long>(w.after.hwmKb));
  return buf;
}

std::string verdict(bool met) {
  return met ? "met" : "NOT met";
}

std::string ratioOf(const Pair& p) {
  const Summary m = summarize(p.manager);
  const Summary b = summarize(p.baseline);
  if (m.n == 0 || b.p50 <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(m.p50) / static_cast<double>(b.p50));
  return buf;
}

bool ratioMet(const Pair& p) {
  const Summary m = summarize(p.manager);
  const Summary b = summarize(p.baseline);
  return m.n == 0 || static_cast<double>(m.p50) <= 1.10 * static_cast<double>(b.p50);
}

std::string threadRow(const std::string& what, const ThreadWatch::State& s) {
  return "| " + what + " | " + std::to_string(s.looks) + " | " + std::to_string(s.most) + " | " +
         std::to_string(s.extra.size()) + " |\n";
}

std::string report(const Options& o, const Results& res) {
  const Summary warm = summarize(res.ackWarm);
  const Summary cold = summarize(res.ackCold);
  const Summary busy = summarize(res.busyReply);
  const Summary ramM = summarize(res.ram.manager);
  const Summary diskM = summarize(res.disk.manager);
  const bool disk = !res.disk.manager.empty();

  std::string out;
  if (o.web == "on") out += "Every manager with its page on (-web 127.0.0.1:0), no browser.\n\n";
  if (o.web == "reader") {
    out += "Every manager with its page on (-web 127.0.0.1:0) and one event stream of it read.\n\n";
  }
  out += "Reply time above the 50 ms debounce, in ms: from the rename of the request to\n";
  out += "the reply's appearance, less 50 ms.\n\n";
  out += "| Reply | n | min | median | p90 | p99 | max |\n";
  out += "|---|---|---|---|---|---|---|\n";
  out += row("ATV, baseline responder, " + res.ram.fs, summarize(res.ram.baseline));
  out += row("ATV, manager, " + res.ram.fs, ramM);
  if (disk) {
    out += row("ATV, baseline responder, " + res.disk.fs, summarize(res.disk.baseline));
    out += row("ATV, manager, " + res.disk.fs, diskM);
  }
  out += row("ATV, manager, during sales", summarize(res.atvLoad));
  out += row("CRT acknowledgement, one sale at a time", warm);
  out += row("CRT acknowledgement, just-started manager", cold);
  out += row("CRT turned away: busy reply in intpos.001", busy);
  out +=
      row("Burst: reply after the last rewrite, baseline", summarize(res.burstBaseline.overheads));
  out += row("Burst: reply after the last rewrite, manager", summarize(res.burstManager.overheads));
  out += "\nRatio of medians, manager / baseline (ATV, taking turns): " + ratioOf(res.ram) +
         " on " + res.ram.fs;
  if (disk) out += ", " + ratioOf(res.disk) + " on " + res.disk.fs;
  out += ".\n\nBursts of " + std::to_string(o.burstWrites) + " rewrites of intpos.001, " +
         ms(o.burstGap) + " ms apart: " + std::to_string(res.burstManager.exactlyOne) + " of " +
         std::to_string(res.burstManager.bursts) +
         " answered by the manager with exactly one reply, for the last content (baseline " +
         std::to_string(res.burstBaseline.exactlyOne) + " of " +
         std::to_string(res.burstBaseline.bursts) + "); widest gap between rewrites " +
         ms(std::max(res.burstManager.maxGap, res.burstBaseline.maxGap)) + " ms.\n\n";

  out += "Manager cost over " + std::to_string(o.idleSeconds) +
         " s: CPU from /proc/PID/stat (clock ticks,\n";
  out += "all threads) and from the live threads' schedstat; context switches of the\n";
  out += "live threads; memory in kB at the window's end: VmRSS is RssAnon (the\n";
  out += "process's own) plus RssFile (mapped files: the C library's and the\n";
  out += "program's code, shared with other processes).\n\n";
  out +=
      "| Window | CPU ms (ticks) | CPU ms (schedstat) | context switches | threads | VmRSS | "
      "RssAnon | RssFile | VmHWM |\n";
  out += "|---|---|---|---|---|---|---|---|---|\n";
  out += windowRow("idle, just started", res.idleFresh);
  out +=
      windowRow("idle, after " + std::to_string(res.managerRequests) + " requests", res.idleLoaded);
  out += windowRow("storm of " + std::to_string(res.storm.requests) + " CRTs (" +
                       std::to_string(res.stormAcks) + " sales, " + std::to_string(res.stormBusy) +
                       " turned away)",
                   res.storm);

  out += "\nThe manager's threads, from /proc/PID/task looked at every millisecond (not\n";
  out += "during the timed ATV round trips): the most at once, and how many threads other\n";
  out += "than the main one were seen at all.\n\n";
  out += "| State | looks | threads at most | other threads seen |\n|---|---|---|---|\n";
  out += threadRow("idle, just started", res.threads[kIdleFresh]);
  out += threadRow("load: a sale running (ATVs, confirmations, busy CRTs meanwhile)",
                   res.threads[kSale]);
  out +=
      threadRow("load: no sale running (the CRT that starts the next)", res.threads[kBetweenSales]);
  out += threadRow("idle, after the load", res.threads[kIdleLoaded]);
  out += threadRow("storm of CRTs", res.threads[kStorm]);
  out += threadRow("bursts of rewrites", res.threads[kBursts]);
  out += "\nThreads and processes created (clone, clone3, fork and vfork calls, counted by\n";
  out += "strace -f -c attached to a manager of its own) over " +
         std::to_string(res.tracedRequests) + " requests of the load's mix: ";
  if (res.traceError.empty()) {
    out += std::to_string(res.clones) + ". The same trace saw " + std::to_string(res.unlinks) +
           " deletions of request files.\n";
  } else {
    out += res.traceError + ".\n";
  }

  if (!res.flowDefault.empty()) {
    out += "\nWhole flows as a client runs them (ATV; CRT, its status and final response;\n";
    out += "CNF with the approval's numbers), under -real -speed 1000: from the ATV's\n";
    out += "rename to the CNF's status, in ms, the debounce included.\n\n";
    out += "| Flow | n | min | median | p90 | p99 | max |\n|---|---|---|---|---|---|---|\n";
    out += row("default debounce (50 ms)", summarize(res.flowDefault));
    out += row("-debounce 0", summarize(res.flowFast));
  }

  if (!res.shapes.empty()) {
    out += "\nHostile requests: an ATV whose fields are a run of one shape, in lines of\n";
    out += "60,000 bytes, answered by a manager started for it. Reply time above the\n";
    out += "debounce, and per KiB of request.\n\n";
    out += "| Shape | KiB | reply ms | us per KiB |\n|---|---|---|---|\n";
    for (const ShapeTime& t : res.shapes) {
      char buf[160];
      if (t.overhead < 0) {
        std::snprintf(buf, sizeof buf, "| %s | %d | over %lld s | |\n", t.shape.c_str(), t.kib,
                      static_cast<long long>(o.shapeTimeout / (1000 * kMs)));
      } else {
        std::snprintf(buf, sizeof buf, "| %s | %d | %s | %.2f |\n", t.shape.c_str(), t.kib,
                      ms(t.overhead).c_str(), static_cast<double>(t.overhead) / 1e3 / t.kib);
      }
      out += buf;
    }
  }

  const ProcSample& loaded = res.idleLoaded.after;
  const ProcSample& early = res.early;
  const auto idleFree = [](const Window& w) {
    return w.after.cpuTicks == w.before.cpuTicks && w.after.switches == w.before.switches &&
           w.after.runNs == w.before.runNs;
  };
  // VmHWM only grows: its last value is the peak of the whole run.
  const std::int64_t peak = std::max(res.last.hwmKb, res.diskHwmKb);
  const std::int64_t p90Limit = 8 * kMs / 10;
  const bool ramP90 = ramM.p90 < p90Limit;
  const bool diskP90 = diskM.n == 0 || diskM.p90 < p90Limit;
  int most = 0;
  bool extra = false;
  std::string perState;
  for (const ThreadWatch::State& s : res.threads) {
    most = std::max(most, s.most);
    extra = extra || !s.extra.empty();
    perState += (perState.empty() ? "" : ", ") + std::to_string(s.most);
  }
  out += "\n| Target | Figure | |\n|---|---|---|\n";
  std::string ratioVerdict = verdict(ratioMet(res.ram));
  std::string ratioFigure = ratioOf(res.ram) + " on " + res.ram.fs;
  if (disk) {
    ratioFigure += ", " + ratioOf(res.disk) + " on " + res.disk.fs;
    if (ratioMet(res.ram) != ratioMet(res.disk)) {
      ratioVerdict = verdict(ratioMet(res.ram)) + " on " + res.ram.fs + ", " +
                     verdict(ratioMet(res.disk)) + " on " + res.disk.fs;
    }
  }
  out += "| median ATV overhead at most 1.10x the baseline's | " + ratioFigure + " | " +
         ratioVerdict + " |\n";
  out += "| p90 ATV overhead under 0.8 ms | " + ms(ramM.p90) + " on " + res.ram.fs + " (baseline " +
         ms(summarize(res.ram.baseline).p90) + ")";
  if (disk) {
    out += ", " + ms(diskM.p90) + " on " + res.disk.fs + " (baseline " +
           ms(summarize(res.disk.baseline).p90) + ")";
  }
  out += " | ";
  if (ramP90 == diskP90) {
    out += verdict(ramP90) + " |\n";
  } else {
    out += verdict(ramP90) + " on " + res.ram.fs + ", " + verdict(diskP90) + " on " + res.disk.fs +
           " |\n";
  }
  if (!res.flowFast.empty()) {
    const Summary fast = summarize(res.flowFast);
    out += "| whole flow at -speed 1000 -debounce 0: median at most 10 ms | " + ms(fast.p50) +
           " (default debounce: " + ms(summarize(res.flowDefault).p50) + ") | " +
           verdict(fast.p50 <= 10 * kMs) + " |\n";
  }
  out += "| one thread in every state | at most " + perState + " (the states above, in order); " +
         (extra ? "other threads seen" : "no other thread seen") + " | " +
         verdict(most == 1 && !extra) + " |\n";
  out += "| no thread or process per request | ";
  if (res.traceError.empty()) {
    out += std::to_string(res.clones) + " clone calls over " + std::to_string(res.tracedRequests) +
           " requests | " + verdict(res.clones == 0) + " |\n";
  } else {
    out += res.traceError + " | not measured |\n";
  }
  out += "| peak resident memory under 2 MB | VmHWM " + std::to_string(res.last.hwmKb) + " kB";
  if (disk) out += " (" + std::to_string(res.diskHwmKb) + " kB on " + res.disk.fs + ")";
  out += " | " + verdict(peak < 2 * std::int64_t{1024}) + " |\n";
  out += "| idle: no CPU time, no context switches over " + std::to_string(o.idleSeconds) +
         " s | just started: " + (idleFree(res.idleFresh) ? "none" : "some") +
         "; after the requests: " + (idleFree(res.idleLoaded) ? "none" : "some") + " | " +
         verdict(idleFree(res.idleFresh) && idleFree(res.idleLoaded)) + " |\n";
  // Code pages touched for the first time late in the run add to RssFile;
  // only the process's own memory tells a leak.
  out += "| no growth of the process's own memory or threads | after " +
         std::to_string(res.earlyRequests) + " and " + std::to_string(res.managerRequests) +
         " requests: RssAnon " + std::to_string(early.anonKb) + " and " +
         std::to_string(loaded.anonKb) + " kB (VmRSS " + std::to_string(early.rssKb) + " and " +
         std::to_string(loaded.rssKb) + "), threads " + std::to_string(early.threads) + " and " +
         std::to_string(loaded.threads) + " | " +
         verdict(loaded.anonKb <= early.anonKb && loaded.threads <= early.threads) + " |\n";
  if (res.unexpected != 0 || res.managerWarnings != 0) {
    out += "\nAnomalies: " + std::to_string(res.unexpected) +
           " CRTs met the terminal in another state than intended; " +
           std::to_string(res.managerWarnings) + " unexpected lines in the managers' logs.\n";
  }
  return out;
}

// A new directory under `parent`, for when none was given.
std::string tempDir(const std::string& parent) {
  std::string path = parent + "/gp-bench.XXXXXX";
  if (::mkdtemp(&path[0]) == nullptr) die("mkdtemp " + path);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: gp-bench --gp PATH --baseline PATH [--work DIR] [--disk DIR|none] "
                 "[--samples N] [--requests N] [--traced N] [--cold N] [--idle SECONDS] "
                 "[--bursts N] [--strace PATH|none] [--markdown FILE] [--gp-option OPTION]... "
                 "[--shapes KIB[,KIB...]] [--shape-timeout SECONDS] [--flows N]\n"
                 "                [--web off|on|reader]\n");
    return 2;
  }
  struct stat st {};
  if (o.work.empty()) o.work = tempDir(::stat("/dev/shm", &st) == 0 ? "/dev/shm" : "/tmp");
  if (o.disk.empty()) o.disk = tempDir("/var/tmp");
  makeDir(o.work);
  Results res;
  res.ram.fs = fileSystem(o.work);
  Responder manager, baseline;
  prepare(&manager, o.work + "/manager", "manager", true, o);
  prepare(&baseline, o.work + "/baseline", "baseline", false, o);
  start(&manager);
  start(&baseline);

  const auto phase = [](const std::string& what) {
    std::fprintf(stderr, "gp-bench: %s\n", what.c_str());
  };
  ThreadWatch watch;
  watch.Start(manager.child.pid(), kStates);
  phase("idle, just started (" + o.work + ")");
  res.idleFresh = idleWindow(manager.child.pid(), o.idleSeconds);
  // The timed round trips go without the watch, which would take CPU from
  // the responders on a small machine.
  watch.Enter(ThreadWatch::kPaused);
  phase("ATV round trips, manager and baseline in turn, on " + res.ram.fs);
  alternate(&manager, &baseline, o, &res.ram);
  if (o.disk != "none") {
    makeDir(o.disk);
    res.disk.fs = fileSystem(o.disk);
    Responder diskManager, diskBaseline;
    prepare(&diskManager, o.disk + "/manager", "disk-manager", true, o);
    prepare(&diskBaseline, o.disk + "/baseline", "disk-baseline", false, o);
    start(&diskManager);
    start(&diskBaseline);
    phase("ATV round trips, manager and baseline in turn, on " + res.disk.fs + " (" + o.disk + ")");
    alternate(&diskManager, &diskBaseline, o, &res.disk);
    res.diskHwmKb = sampleProc(diskManager.child.pid()).hwmKb;
    res.managerWarnings += countWarnings(diskManager.log);
  }
  // Growth is judged between two looks under the same mix of requests, so
  // that code and threads first used by the mix do not count as growth.
  phase("load: sales, ATVs, confirmations, busy sales");
  // Counted from here: the manager has already answered the round trips.
  const int loadFrom = manager.answered;
  load(&manager, loadFrom + o.requests / 5, &watch, &res);
  settle(manager.child.pid(), 2);
  res.early = sampleProc(manager.child.pid());
  res.earlyRequests = manager.answered;
  load(&manager, loadFrom + o.requests, &watch, &res);
  res.managerRequests = manager.answered;
  settle(manager.child.pid(), 2);
  phase("idle after the load");
  watch.Enter(kIdleLoaded);
  res.idleLoaded = idleWindow(manager.child.pid(), o.idleSeconds);
  phase("storm of CRTs");
  watch.Enter(kStorm);
  storm(&manager, o, &res);
  phase("bursts of rewrites");
  watch.Enter(kBursts);
  for (int k = 0; k < o.bursts; ++k) {
    burst(&baseline, k, o, &res.burstBaseline);
    burst(&manager, k, o, &res.burstManager);
  }
  watch.Stop();
  for (int state = 0; state < kStates; ++state) res.threads[state] = watch.Seen(state);
  res.last = sampleProc(manager.child.pid());
  manager.child.Kill();
  baseline.child.Kill();
  res.managerWarnings += countWarnings(manager.log);
  phase("clone calls under strace, " + std::to_string(o.traced) + " requests");
  traceClones(o, &res);
  phase("hostile requests, each to a manager of its own");
  hostileShapes(o, &res);
  phase("whole flows, ATV, CRT and CNF, at the default debounce and at -debounce 0");
  flows(o, &res);
  phase("CRT acknowledgements from freshly started managers");
  coldAcks(o, &res);
  res.managerWarnings += countWarnings(o.work + "/fresh/stderr.log");

  const std::string text = report(o, res);
  std::fputs(text.c_str(), stdout);
  if (!o.markdown.empty()) {
    FILE* f = std::fopen(o.markdown.c_str(), "w");
    if (f == nullptr) die("write " + o.markdown);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  return 0;
}
