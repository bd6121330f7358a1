// The web page's API on the real binary (-web 127.0.0.1:0, the port read
// from its [WEB] line), through a real HTTP client: the state, the event
// stream, the outcome chosen and queued, bad input refused without effect,
// the token off the loopback, a port that cannot be bound, and a stalled
// stream that must not delay a reply.
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
  json value() const { return json::parse(body, nullptr, false); }
};

// One request on a connection of its own, with a deadline.
Reply call(int port, http::verb method, const std::string& target, const std::string& body = "",
           const std::vector<std::pair<std::string, std::string>>& headers = {
               {"Content-Type", "application/json"}}) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(kWait);
  beast::error_code ec;
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  http::request<http::string_body> request(method, target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  request.prepare_payload();
  http::write(stream, request, ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(16 << 20);
  http::read(stream, buffer, parser, ec);
  if (ec && ec != http::error::end_of_stream) return {};
  return {static_cast<int>(parser.get().result_int()), parser.get().body()};
}

Reply get(int port, const std::string& target) {
  return call(port, http::verb::get, target, "", {});
}
Reply post(int port, const std::string& target, const std::string& body) {
  return call(port, http::verb::post, target, body);
}

// An event stream read on a thread of its own, its text kept.
class Stream {
 public:
  Stream(int port, std::uint64_t after) : stream_(ioc_) {
    stream_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    const std::string request =
        "GET /api/events?after=" + std::to_string(after) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    net::write(stream_, net::buffer(request));
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        beast::error_code ec;
        const size_t n = stream_.socket().read_some(net::buffer(buf), ec);
        std::lock_guard<std::mutex> lock(mu_);
        if (ec) {
          done_ = true;
          changed_.notify_all();
          return;
        }
        text_.append(buf, n);
        changed_.notify_all();
      }
    });
  }
  ~Stream() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    reader_.join();
  }
  // Waits until the stream's text holds `needle`.
  bool waitFor(const std::string& needle) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, kWait, [&] {
      return done_ || text_.find(needle) != std::string::npos;
    }) && text_.find(needle) != std::string::npos;
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  net::io_context ioc_;
  beast::tcp_stream stream_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
  bool done_ = false;
};

// The port of the manager's [WEB] line.
int webPort(Manager& gp) {
  const auto line = gp.waitForMessage("[WEB] http://");
  if (!line) return 0;
  const size_t colon = line->rfind(':');
  return static_cast<int>(std::strtol(line->c_str() + colon + 1, nullptr, 10));
}

std::unique_ptr<Manager> startWeb(const TempDir& dir, std::vector<std::string> options, int* port) {
  options.insert(options.begin(), {"-web", "127.0.0.1:0"});
  auto gp = Manager::Start(dir, 2, options);
  *port = webPort(*gp);
  return gp;
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// The page's files and the state, a sale chosen on the page (denied) with its
// steps and end in the stream, and every bad call refused without effect.
TEST(Web, StateStreamAndChosenEnd) {
  TempDir dir;
  int port = 0;
  auto gp = startWeb(dir, {"-interactive", "-speed", "100"}, &port);
  ASSERT_GT(port, 0) << gp->output();
  // The [WEB] line right after the watch.
  const auto messages = gp->messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2].rfind("[MODO] -interactive -speed 100", 0), 0u);

  for (const char* file : {"/", "/app.js", "/app.css"}) {
    const Reply page = get(port, file);
    EXPECT_EQ(page.status, 200) << file;
    EXPECT_FALSE(page.body.empty()) << file;
  }
  Reply state = get(port, "/api/state");
  ASSERT_EQ(state.status, 200);
  json value = state.value();
  EXPECT_TRUE(value["screen"].is_null());
  EXPECT_TRUE(value["rows"].empty());
  EXPECT_EQ(value["interactive"], true);
  Stream events(port, value["seq"].get<std::uint64_t>());

  // No operation runs yet: 409, and nothing changes.
  Reply refused = post(port, "/api/outcome", R"({"outcome": "deny"})");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_FALSE(refused.value()["error"].get<std::string>().empty());

  writeRequest(dir / "req", crt("A"));
  ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", is(ack("A"))));
  // The screen and the ledger's row are events of their own: the state
  // holds both once both are out.
  ASSERT_TRUE(events.waitFor("\"type\":\"screen\""));
  ASSERT_TRUE(events.waitFor("\"type\":\"row\""));
  value = get(port, "/api/state").value();
  ASSERT_TRUE(value["screen"].is_object()) << value.dump();
  EXPECT_EQ(value["screen"]["waiting"], true);
  EXPECT_EQ(value["screen"]["preselected"], "approve");
  EXPECT_EQ(value["screen"]["id"], "A");
  EXPECT_EQ(value["screen"]["amount_text"], "R$ 15,00");
  ASSERT_EQ(value["rows"].size(), 1u);
  EXPECT_EQ(value["rows"][0]["state"], "running");
  const std::uint64_t serial = value["screen"]["serial"];

  // Bad calls: each a clear 4xx, and the sale still waits.
  const std::string huge = "{\"outcome\": \"" + std::string(size_t{64} * 1024, 'x') + "\"}";
  const struct {
    http::verb method;
    const char* target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } bad[] = {
      {http::verb::post,
       "/api/outcome",
       R"({"outcome": "maybe"})",
       {{"Content-Type", "application/json"}},
       400},
      {http::verb::post,
       "/api/outcome",
       R"({"outcome": )",
       {{"Content-Type", "application/json"}},
       400},
      {http::verb::post,
       "/api/outcome",
       R"(["deny"])",
       {{"Content-Type", "application/json"}},
       400},
      // A kind only under -kinds.
      {http::verb::post,
       "/api/outcome",
       R"({"outcome": "approve", "kind": "credit"})",
       {{"Content-Type", "application/json"}},
       400},
      {http::verb::post, "/api/outcome", huge, {{"Content-Type", "application/json"}}, 413},
      {http::verb::post, "/api/outcome", R"({"outcome": "deny"})", {}, 415},
      {http::verb::post,
       "/api/outcome",
       R"({"outcome": "deny"})",
       {{"Content-Type", "text/plain"}},
       415},
      {http::verb::post,
       "/api/outcome",
       R"({"outcome": "deny"})",
       {{"Content-Type", "application/json"}, {"Origin", "http://elsewhere.example"}},
       403},
      {http::verb::get, "/api/outcome", "", {}, 405},
      {http::verb::post,
       "/api/queue",
       R"({"outcomes": ["deny", "later"]})",
       {{"Content-Type", "application/json"}},
       400},
      {http::verb::get, "/api/nothing", "", {}, 404},
      {http::verb::get, "/api/state", "", {{"Host", "elsewhere.example"}}, 403},
  };
  for (const auto& c : bad) {
    const Reply reply = call(port, c.method, c.target, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status)
        << c.target << " " << c.body.substr(0, 40) << ": " << reply.body;
  }
  value = get(port, "/api/state").value();
  EXPECT_EQ(value["screen"]["serial"], serial);
  EXPECT_EQ(value["screen"]["running"], true);
  EXPECT_TRUE(value["queue"].empty());
  EXPECT_FALSE(fileExists(dir / "resp/intpos.001"));

  const Reply chosen = post(port, "/api/outcome", R"({"outcome": "deny"})");
  EXPECT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(chosen.value()["ended"], "CRT");
  EXPECT_TRUE(waitForFile(dir / "resp/intpos.001",
                          is(endResponse("A", "1500", "20", "Transa\xE7\xE3o negada."))));
  EXPECT_TRUE(events.waitFor("TRANSAÇÃO NEGADA"));
  EXPECT_TRUE(events.waitFor("\"state\":\"failed\""));
  value = get(port, "/api/state").value();
  EXPECT_EQ(value["rows"][0]["state"], "failed");
  EXPECT_EQ(value["screen"]["running"], false);
  // The stream's events are numbered, in order, each once.
  const std::string text = events.text();
  EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_EQ(count(text, "\"type\":\"screen\""), 2) << text;
}

// Queued ends, without -interactive: the next sales end as queued, at their
// usual times; then the identifier chooses again.
TEST(Web, QueuedEndsForTheNextSales) {
  TempDir dir;
  int port = 0;
  auto gp = startWeb(dir, {"-speed", "100"}, &port);
  ASSERT_GT(port, 0) << gp->output();
  Reply queued = post(port, "/api/queue", R"({"outcomes": ["busy", "no_answer"]})");
  ASSERT_EQ(queued.status, 200) << queued.body;
  EXPECT_EQ(queued.value()["queue"], json::array({"busy", "no_answer"}));
  // A bare list is taken too.
  queued = post(port, "/api/queue", R"(["deny"])");
  ASSERT_EQ(queued.status, 200) << queued.body;
  EXPECT_EQ(get(port, "/api/state").value()["queue"], json::array({"deny"}));

  writeRequest(dir / "req", crt("A"));
  EXPECT_TRUE(waitForFile(dir / "resp/intpos.001",
                          is(endResponse("A", "1500", "20", "Transa\xE7\xE3o negada."))));
  EXPECT_TRUE(get(port, "/api/state").value()["queue"].empty());
  std::remove((dir / "resp/intpos.001").c_str());
  std::remove((dir / "resp/intpos.sts").c_str());
  writeRequest(dir / "req", crt("B"));
  EXPECT_TRUE(waitForFile(dir / "resp/intpos.001", hasField("009-000", "0")));
  EXPECT_EQ(post(port, "/api/outcome", R"({"outcome": "approve"})").status, 409);
}

// A cheque guarantee from a point of sale that says who it is: the page
// shows the identity and the guarantee on the terminal's screen.
TEST(Web, IdentifiedPointOfSaleAndItsChequeGuarantee) {
  TempDir dir;
  int port = 0;
  auto gp = startWeb(dir, {"-ops", "all", "-speed", "100"}, &port);
  ASSERT_GT(port, 0) << gp->output();
  EXPECT_TRUE(get(port, "/api/state").value()["client"].is_null());
  Stream events(port, get(port, "/api/state").value()["seq"].get<std::uint64_t>());
  writeRequest(dir / "req", record({{"000-000", "CHQ"},
                                    {"001-000", "Q"},
                                    {"003-000", "5000"},
                                    {"716-000", "Loja"},
                                    {"735-000", "PDV"},
                                    {"736-000", "3.1"}}));
  ASSERT_TRUE(waitForFile(dir / "resp/intpos.001", hasField("009-000", "0")));
  ASSERT_TRUE(events.waitFor("\"type\":\"client\""));
  ASSERT_TRUE(events.waitFor("CHEQUE GARANTIDO"));
  ASSERT_TRUE(events.waitFor("\"state\":\"pending\""));
  const json value = get(port, "/api/state").value();
  EXPECT_EQ(value["client"]["text"], "PDV 3.1, empresa Loja") << value.dump();
  EXPECT_EQ(value["client"]["company"], "Loja");
  EXPECT_EQ(value["screen"]["op"], "CHQ");
  EXPECT_EQ(value["screen"]["text"], "CHEQUE GARANTIDO");
  EXPECT_EQ(value["screen"]["amount_text"], "R$ 50,00");
  ASSERT_EQ(value["rows"].size(), 1u);
  EXPECT_EQ(value["rows"][0]["op"], "CHQ");
  EXPECT_EQ(value["rows"][0]["state"], "pending");
}

// Under -kinds a kind that the running sale's amount cannot be split into,
// or an approval of an amount the terminal cannot read, is refused with 400
// and the terminal's reason, and the sale goes on waiting for a choice.
TEST(Web, ChosenKindTheAmountCannotBeSplitInto) {
  TempDir dir;
  int port = 0;
  auto gp = startWeb(dir, {"-interactive", "-kinds", "-speed", "100"}, &port);
  ASSERT_GT(port, 0) << gp->output();
  writeRequest(dir / "req", crt("A", "98"));
  ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", is(ack("A"))));
  const Reply refused =
      post(port, "/api/outcome", R"({"outcome": "approve", "kind": "store", "installments": 99})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.value()["error"],
            "Valor (003-000) menor que as parcelas (018-000): ao menos 1 centavo por parcela.");
  EXPECT_EQ(get(port, "/api/state").value()["screen"]["waiting"], true);
  const Reply chosen =
      post(port, "/api/outcome", R"({"outcome": "approve", "kind": "store", "installments": 98})");
  EXPECT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_TRUE(waitForFile(dir / "resp/intpos.001", hasField("020-098", "1")));

  writeRequest(dir / "req", crt("B", "10,00"));
  ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", is(ack("B"))));
  const Reply unread = post(port, "/api/outcome", R"({"outcome": "approve"})");
  EXPECT_EQ(unread.status, 400) << unread.body;
  EXPECT_EQ(unread.value()["error"],
            "Valor (003-000) ilegível: envie em centavos, só algarismos (R$ 10,00 = 1000).");
  EXPECT_EQ(post(port, "/api/outcome", R"({"outcome": "deny"})").status, 200);
  EXPECT_TRUE(waitForFile(dir / "resp/intpos.001", hasField("009-000", "1")));
}

// Off the loopback a state-changing call needs the token printed at start;
// reading does not.
TEST(Web, OffTheLoopbackCallsNeedTheToken) {
  TempDir dir;
  auto gp = Manager::Start(dir, 2, {"-web", "0.0.0.0:0"});
  const int port = webPort(*gp);
  ASSERT_GT(port, 0) << gp->output();
  ASSERT_TRUE(gp->waitForMessage("[WARN] página -web fora do loopback"));
  const auto line = gp->waitForMessage("[WEB] token: ");
  ASSERT_TRUE(line);
  const std::string token = line->substr(line->find("token: ") + 7, 32);
  // Anyone may read the state: the token is not in its log.
  const Reply state = get(port, "/api/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_NE(state.body.find("[WEB] http://0.0.0.0:"), std::string::npos);
  EXPECT_EQ(state.body.find(token), std::string::npos);
  const std::string body = R"({"outcome": "deny"})";
  EXPECT_EQ(post(port, "/api/outcome", body).status, 401);
  EXPECT_EQ(call(port, http::verb::post, "/api/outcome", body,
                 {{"Content-Type", "application/json"}, {"Authorization", "Bearer wrong"}})
                .status,
            401);
  EXPECT_EQ(call(port, http::verb::post, "/api/outcome", body,
                 {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}})
                .status,
            409);
  EXPECT_EQ(call(port, http::verb::post, "/api/queue", "[]",
                 {{"Content-Type", "application/json"}, {"X-Token", token}})
                .status,
            200);
}

// An address that cannot be bound fails the start before the banner.
TEST(Web, PortInUseFailsTheStart) {
  TempDir dir;
  net::io_context ioc;
  tcp::acceptor taken(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(taken.local_endpoint().port());
  Manager gp({"-req", hostPath(dir / "req"), "-resp", hostPath(dir / "resp"), "-web", port});
  EXPECT_EQ(gp.waitExit(), 1);
  const auto messages = gp.messages();
  ASSERT_EQ(messages.size(), 1u) << gp.output();
  EXPECT_EQ(messages[0].rfind("Erro ao abrir a página -web: 127.0.0.1:" + port + ": ", 0), 0u)
      << messages[0];
}

// The descriptors of `pid` that are sockets.
int sockets(pid_t pid) {
  namespace fs = std::filesystem;
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0) n++;
  }
  return ec ? -1 : n;
}

// Without -web nothing of it runs: no socket (and, in the load tests, no
// thread beside the loop's).
TEST(Web, NothingRunsWithoutIt) {
  if (windowsStyle()) GTEST_SKIP() << "reads the manager's descriptors from /proc";
  TempDir dir;
  auto plain = Manager::Start(dir, 2, {"-real"});
  EXPECT_EQ(sockets(plain->pid()), 0);
  TempDir other;
  int port = 0;
  auto web = startWeb(other, {}, &port);
  ASSERT_GT(port, 0);
  EXPECT_EQ(sockets(web->pid()), 1);  // the listening one
}

// A stream whose reader never reads, its buffers full, while 1,000 requests
// pass: every reply comes on time, the page still answers, and the stream is
// closed once its write has waited for its time limit (10 s).
TEST(Web, StalledStreamDelaysNoReply) {
  TempDir dir;
  int port = 0;
  // Each ATV finds the last replies still in RESP: with -check its finding
  // and both log lines make over 1 KB of events, several times what the
  // system's buffers take in, however it sizes them on a busy machine.
  auto gp = startWeb(dir, {"-debounce", "0", "-check"}, &port);
  ASSERT_GT(port, 0) << gp->output();
  // Small buffers, filled soon by the events.
  // Closed however the test ends.
  const struct Socket {
    int fd;
    ~Socket() {
      if (fd >= 0) ::close(fd);
    }
  } held{::socket(AF_INET, SOCK_STREAM, 0)};
  const int stalled = held.fd;
  ASSERT_GE(stalled, 0);
  const int small = 4096;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /api/events?after=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(stalled, request.data(), request.size(), 0),
            static_cast<ssize_t>(request.size()));

  // On time: well within what a client waits for its status (10 s), and
  // generous for a loaded machine or a sanitizer.
  constexpr auto kOnTime = std::chrono::seconds(2);
  const auto stalledSince = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration slowest{};
  for (int i = 0; i < 1000; i++) {
    // Long, so that their log lines' events fill the stream's buffers.
    const std::string id = "s" + std::to_string(i) + std::string(200, 'x');
    const auto start = std::chrono::steady_clock::now();
    writeRequest(dir / "req", atv(id));
    ASSERT_TRUE(waitForFile(dir / "resp/intpos.sts", is(atv(id)), kOnTime)) << id;
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  EXPECT_LT(slowest, kOnTime);
  EXPECT_EQ(get(port, "/api/state").status, 200);
  // Still stalled when its write's time is up, the stream is closed: what
  // the server had sent, read now, ends. Under Wine the system takes the
  // whole stream into its buffers (the size asked for is not kept), so no
  // write of the server's ever waits.
  if (windowsStyle()) return;
  std::this_thread::sleep_until(stalledSince + std::chrono::seconds(12));
  const timeval patience{1, 0};
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  char buf[65536];
  ssize_t n = 0;
  size_t received = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline &&
         (n = ::recv(stalled, buf, sizeof buf, 0)) > 0) {
    received += static_cast<size_t>(n);
  }
  EXPECT_EQ(n, 0) << "still open after " << received << " bytes";
  EXPECT_LT(received, size_t{1000} * 500) << "the stream got most of its events";
}

// `bytes` sent as they are on a connection of their own; what comes back
// until the server closes it, or for a few seconds.
std::string rawReply(int port, const std::string& bytes) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return "";
  const timeval patience{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  net::write(socket, net::buffer(bytes), ec);
  std::string got;
  std::array<char, 4096> buf{};
  while (!ec) got.append(buf.data(), socket.read_some(net::buffer(buf), ec));
  return got;
}

// The status of rawReply()'s answer, 0 for none.
int rawStatus(int port, const std::string& bytes) {
  const std::string got = rawReply(port, bytes);
  if (got.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return static_cast<int>(std::strtol(got.c_str() + 9, nullptr, 10));
}

// A body framed both by its length and by a transfer coding, or by a coding
// that does not end in chunked, is refused with 400 and the connection closed:
// what follows it (here a request that would queue a denial) is never read
// as a request of its own.
TEST(Web, BodyFramedTwiceIsRefused) {
  TempDir dir;
  int port = 0;
  auto gp = startWeb(dir, {}, &port);
  ASSERT_GT(port, 0) << gp->output();
  const std::string head =
      "POST /api/queue HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const std::string smuggled = head + "Content-Length: 20\r\n\r\n{\"outcomes\":[\"deny\"]}";
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"length then chunked",
       head + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n[]" + smuggled, 400},
      {"chunked then length",
       head + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n[]" + smuggled, 400},
      {"another coding then length",
       head + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n[]" + smuggled, 400},
      {"chunked not the last coding",
       head + "Transfer-Encoding: chunked, gzip\r\n\r\n2\r\n[]\r\n0\r\n\r\n" + smuggled, 400},
      {"another coding alone", head + "Transfer-Encoding: gzip\r\n\r\n[]" + smuggled, 400},
      {"two lengths", head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n[] " + smuggled, 400},
      {"chunked alone",
       head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\n[]\r\n0\r\n\r\n", 200},
      {"length alone", head + "Content-Length: 2\r\nConnection: close\r\n\r\n[]", 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rawStatus(port, c.bytes), c.status) << c.name;
    EXPECT_TRUE(get(port, "/api/state").value()["queue"].empty()) << c.name;
  }
}

// The page's limits as the tester meets them: the 17th event stream gets
// 503, the 65th connection is closed unanswered, and a connection that ends
// makes room for another.
TEST(Web, LimitsOfThePage) {
  TempDir dir;
  int port = 0;
  auto gp = startWeb(dir, {}, &port);
  ASSERT_GT(port, 0) << gp->output();
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 16; i++) {
    streams.push_back(std::make_unique<Stream>(port, 0));
    ASSERT_TRUE(streams.back()->waitFor("retry: 1000")) << i;
  }
  const Reply refused = get(port, "/api/events");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.value()["error"], "fluxos de eventos demais abertos");
  // The server takes connections in order: the 48 before it are counted when
  // the 65th comes.
  net::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 48; i++) {
    idle.push_back(std::make_unique<tcp::socket>(ioc));
    idle.back()->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }
  const std::string state =
      "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(rawStatus(port, state), 0);
  idle.pop_back();
  // Served once the server has seen that one go.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  int status = 0;
  while ((status = rawStatus(port, state)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(10));  // the server tells nobody when it has
  }
  EXPECT_EQ(status, 200);
}

// The peak of `pid`'s resident memory (VmHWM in /proc/PID/status), in kB;
// -1 when it cannot be read.
long peakMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// A connection that asks for `target` and, once its answer has begun,
// reads nothing more: it holds its reply, and its small receive buffer
// leaves most of it with the server. Null when the server closed it
// unanswered (every connection taken) or nothing came in time.
std::unique_ptr<tcp::socket> unreadReply(net::io_context& ioc, int port,
                                         const std::string& target) {
  auto socket = std::make_unique<tcp::socket>(ioc);
  beast::error_code ec;
  socket->open(tcp::v4(), ec);
  const int small = 4096;
  ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  socket->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return nullptr;
  net::write(*socket, net::buffer("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), ec);
  if (ec) return nullptr;
  pollfd ready{socket->native_handle(), POLLIN, 0};
  int waiting = 0;
  if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1 ||
      ::ioctl(socket->native_handle(), FIONREAD, &waiting) != 0 || waiting == 0) {
    return nullptr;
  }
  return socket;
}

// unreadReply(), tried again until a connection is free: the server tells
// nobody when it has seen one go.
std::unique_ptr<tcp::socket> heldReply(net::io_context& ioc, int port, const std::string& target) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  std::unique_ptr<tcp::socket> socket;
  while (!(socket = unreadReply(ioc, port, target)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return socket;
}

// The bytes that the sockets of the server on `port` hold unsent or unacked
// (tx_queue in /proc/net/tcp): what the system keeps of its replies.
long long serverQueued(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  long long queued = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, local, remote, state, queues;
    fields >> number >> local >> remote >> state >> queues;
    const size_t colon = local.find(':');
    if (colon == std::string::npos || std::stol(local.substr(colon + 1), nullptr, 16) != port) {
      continue;
    }
    queued += std::stoll(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return queued;
}

// 250 sales whose identifier and amount are each 65,000 bytes of control
// characters (six bytes each in JSON), with 16 event streams open that ask
// for every event and read none, or 64 connections that each ask for the
// state and read none: the manager's peak memory stays within a few
// megabytes of the same run without the page, and the state is small. The
// state's readers share one copy of it, and the system holds little of it
// for each; a fifth state held at once is refused (503) while the four
// before it are held, and the page then comes without its state.
TEST(Web, HostileValuesKeepThePageSmall) {
  if (windowsStyle()) GTEST_SKIP() << "reads the manager's memory from /proc";
  if (sanitizedManager()) GTEST_SKIP() << "a sanitizer holds freed memory back on purpose";
  constexpr int kSales = 250;
  constexpr int kStreams = 16;  // the most the page serves
  constexpr int kReaders = 64;  // the most connections
  const std::string controls(65000, '\x01');
  enum class Readers { kNone, kStreams, kStates };
  // The manager's peak in kB, with or without the page; the state's size,
  // and what the system held of the replies to the state's readers.
  const auto peak = [&](Readers readers, size_t* stateBytes, long long* queued) -> long {
    TempDir dir;
    int port = 0;
    std::vector<std::string> options = {"-speed", "1000", "-debounce", "0"};
    auto gp =
        readers != Readers::kNone ? startWeb(dir, options, &port) : Manager::Start(dir, 2, options);
    if (readers != Readers::kNone && port == 0) return -1;
    net::io_context ioc;
    std::vector<std::unique_ptr<tcp::socket>> held;
    for (int i = 0; readers == Readers::kStreams && i < kStreams; i++) {
      auto socket = std::make_unique<tcp::socket>(ioc);
      socket->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
      const std::string request = "GET /api/events?after=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      net::write(*socket, net::buffer(request));
      // Read until the stream has begun, then never again.
      std::string got;
      std::array<char, 4096> buf{};
      beast::error_code ec;
      while (got.find("retry: 1000") == std::string::npos && !ec) {
        got.append(buf.data(), socket->read_some(net::buffer(buf), ec));
      }
      if (ec) return -1;
      held.push_back(std::move(socket));
    }
    for (int i = 0; i < kSales; i++) {
      const std::string id = "H" + std::to_string(i) + "H" + controls;
      writeRequest(dir / "req", crt(id, controls));
      if (!waitForFile(dir / "resp/intpos.001", hasField("001-000", id))) return -1;
      std::remove((dir / "resp/intpos.001").c_str());
      std::remove((dir / "resp/intpos.sts").c_str());
    }
    if (readers == Readers::kStates) {
      for (int i = 0; i < kReaders; i++) {
        held.push_back(heldReply(ioc, port, "/api/state"));
        if (!held.back()) return -1;
      }
      *queued = serverQueued(port);
      const long top = peakMemory(gp->pid());
      // Three more states, each after a change (a barrier's log line, in
      // the view before it is written) and held by a reader of its own in
      // the place of one of the first: four held at once.
      for (int i = 0; i < 3; i++) {
        held.erase(held.begin());
        if (!gp->barrier(dir)) return -1;
        held.push_back(heldReply(ioc, port, "/api/state"));
        if (!held.back()) return -1;
      }
      held.erase(held.begin(), held.begin() + 2);
      EXPECT_TRUE(gp->barrier(dir));
      const std::string ask =
          "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      std::string refused;
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      while ((refused = rawReply(port, ask)).empty() &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused.substr(0, 300);
      EXPECT_NE(refused.find("\r\nRetry-After: 1\r\n"), std::string::npos)
          << refused.substr(0, 300);
      EXPECT_NE(refused.find("{\"error\":\"estados demais sendo enviados\"}"), std::string::npos);
      const Reply page = get(port, "/");
      EXPECT_EQ(page.status, 200);
      EXPECT_NE(page.body.find("<script id=\"state\" type=\"application/json\"></script>"),
                std::string::npos);
      // Once they are read, or gone, the state is sent again.
      held.clear();
      int status = 0;
      while ((status = rawStatus(port, ask)) != 200 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(status, 200);
      return top;
    }
    if (readers == Readers::kStreams) {
      const Reply state = get(port, "/api/state");
      if (state.status != 200) return -1;
      *stateBytes = state.body.size();
    }
    return peakMemory(gp->pid());
  };
  size_t stateBytes = 0;
  long long queued = -1;
  const long plain = peak(Readers::kNone, &stateBytes, &queued);
  const long web = peak(Readers::kStreams, &stateBytes, &queued);
  const long states = peak(Readers::kStates, &stateBytes, &queued);
  ASSERT_GT(plain, 0);
  ASSERT_GT(web, 0);
  ASSERT_GT(states, 0);
  RecordProperty("vmhwm_plain_kb", static_cast<int>(plain));
  RecordProperty("vmhwm_web_kb", static_cast<int>(web));
  RecordProperty("vmhwm_state_readers_kb", static_cast<int>(states));
  RecordProperty("state_bytes", static_cast<int>(stateBytes));
  RecordProperty("state_readers_queued_kb", static_cast<int>(queued / 1024));
  // The events kept (2 MiB at most), the streams' chunks (64 KiB each) and
  // the server's own buffers.
  EXPECT_LT(web - plain, 8 * 1024) << plain << " kB without the page, " << web << " kB with it";
  // One state for them all, 64 heads of a few hundred bytes.
  EXPECT_LT(states - plain, 8 * 1024)
      << plain << " kB without the page, " << states << " kB with 64 readers of the state";
  // The send buffer fixed at 64 KiB (which the system doubles), not grown
  // to megabytes for each: a megabyte each would be 64 MB.
  EXPECT_LT(queued, 16LL << 20);
  EXPECT_LT(stateBytes, size_t{2} << 20);
}

}  // namespace
