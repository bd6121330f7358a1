// The server on Boost.Beast and Asio, one thread of its own that does every
// read and write, all of them asynchronous: a connection that stalls holds
// its own buffer and a share of the state sent to it, nothing else. The loop
// only copies into the view and posts its answers here; this thread only
// posts messages to the loop.
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

#include "log.h"
#include "plan/report.h"
#include "plan/runner.h"
#include "platform/net.h"
#include "web/web.h"
#include "web/web_page.h"
#include "web/web_view.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;
using std::chrono::seconds;

// How long a request may take to arrive, and a connection stay idle between
// requests.
constexpr seconds kReadTimeout{30};
// How long a write may wait for its reader; an event stream whose reader
// takes nothing for this long is closed.
constexpr seconds kWriteTimeout{10};
// How long an answer from the loop is waited for.
constexpr std::chrono::milliseconds kLoopAnswer{2000};
// How often an idle event stream says it is alive.
constexpr seconds kHeartbeat{15};
// The most events sent at once to one stream, and the bytes past which no
// more are added: what a stream that is not read holds stays small.
constexpr size_t kEventsAtOnce = 64;
constexpr size_t kEventBytesAtOnce = size_t{64} * 1024;
// A connection's send buffer in the system: fixed, so that a reader that
// takes nothing holds this much there, and then its write waits and times
// out, rather than the system's buffer growing to megabytes for each. The
// rest of a reply waits here, where the replies of one state share it.
constexpr int kSendBuffer = 64 * 1024;
// The most outcomes one queue call may set.
static_assert(kMaxQueued <= 1000, "a queue call's list stays small");

// A reply's body in pieces, none of them copied into the reply: the page's
// own text around the state, the reply's own text (the state's head, or the
// whole body of any other reply), and the state's rest, which the replies of
// one state share.
struct PiecesBody {
  struct value_type {
    std::string_view before;
    std::string own;
    std::shared_ptr<const std::string> shared;
    std::string_view after;
  };
  static std::uint64_t size(const value_type& body) {
    return body.before.size() + body.own.size() + (body.shared ? body.shared->size() : 0) +
           body.after.size();
  }
  class writer {
   public:
    using const_buffers_type = std::array<net::const_buffer, 4>;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>& /*header*/, const value_type& body)
        : body_(body) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (done_) return boost::none;
      done_ = true;
      const std::string_view shared = body_.shared ? *body_.shared : std::string_view();
      return std::make_pair(
          const_buffers_type{net::buffer(body_.before.data(), body_.before.size()),
                             net::buffer(body_.own), net::buffer(shared.data(), shared.size()),
                             net::buffer(body_.after.data(), body_.after.size())},
          false);
    }

   private:
    const value_type& body_;
    bool done_ = false;
  };
};

using Request = http::request<http::string_body>;
using Response = http::response<PiecesBody>;

// 32 hex digits from the system's random source.
// GET /api/plan: the plan as the report has it, with each step's question
// for the tester and the step under way.
std::string planState(const PlanRunner& runner) {
  const PlanReport report = runner.Snapshot();
  const Plan& plan = runner.plan();
  json steps = json::array();
  int current = 0;
  for (size_t i = 0; i < report.steps.size(); i++) {
    const StepReport& step = report.steps[i];
    if (step.verdict == kStepRunning) current = step.number;
    steps.push_back({{"number", step.number},
                     {"title", step.title},
                     {"instruction", step.instruction},
                     {"ask", i < plan.steps.size() ? plan.steps[i].ask : ""},
                     {"verdict", step.verdict},
                     {"reason", step.reason},
                     {"ids", step.ids},
                     {"requests", step.requests},
                     {"replies", step.replies},
                     {"findings", step.findings}});
  }
  const json state = {{"plan", report.plan},
                      {"finished", report.finished},
                      {"verdict", overallVerdict(report)},
                      {"current", current},
                      {"steps", steps}};
  return state.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string newToken() {
  std::random_device source;
  std::string token;
  const char* digits = "0123456789abcdef";
  for (int i = 0; i < 32; i++) token += digits[source() % 16];
  return token;
}

// Compares without stopping at the first difference.
bool sameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Whether the Host header names the loopback: a page elsewhere that had its
// name point here (DNS rebinding) sends its own name.
bool loopbackHost(beast::string_view host) {
  std::string name(host);
  if (!name.empty() && name[0] == '[') {
    const size_t end = name.find(']');
    name = end == std::string::npos ? "" : name.substr(1, end - 1);
  } else if (const size_t colon = name.rfind(':'); colon != std::string::npos) {
    name.resize(colon);
  }
  if (name == "localhost") return true;
  boost::system::error_code ec;
  const net::ip::address address = net::ip::make_address(name, ec);
  return !ec && address.is_loopback();
}

class Server;

// One connection: requests one after another, until it becomes an event
// stream or closes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server* server) : stream_(std::move(socket)), server_(server) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start() { read(); }
  // An event stream: sends what waits, unless a write is under way.
  void Pump();
  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }
  bool streaming() const { return streaming_; }

 private:
  void read();
  void onHeader(beast::error_code ec);
  void onRead(beast::error_code ec);
  void handle();
  // POST /api/plan: the tester's word on the current step.
  void planWord();
  void reply(http::status status, PiecesBody::value_type body,
             const char* type = "application/json; charset=utf-8");
  void reply(http::status status, std::string body,
             const char* type = "application/json; charset=utf-8") {
    PiecesBody::value_type pieces;
    pieces.own = std::move(body);
    reply(status, std::move(pieces), type);
  }
  void replyError(http::status status, const std::string& message) {
    reply(status, json{{"error", message}}.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  void send(Response response);
  // Whether a state-changing call may go on; replies when not.
  bool allowedToChange();
  void outcome();
  void queue();
  // Waits for the loop's answer to a message; 503 when it does not come.
  void awaitLoop(const std::function<void(Handler&, std::function<void(Response)>)>& ask);
  void startStream();
  void heartbeat();
  void watchClose();

  beast::tcp_stream stream_;
  Server* const server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;
  bool streaming_ = false;
  bool writing_ = false;
  std::uint64_t sent_ = 0;  // the last event sent
  std::string out_;         // what is being written to the stream
  std::optional<net::steady_timer> timer_;
  std::array<char, 256> scratch_{};  // what a stream's reader sends, ignored
};

class Server final : public WebServer {
 public:
  Server(const Options& options, GP* gp)
      : gp_(gp),
        view_(clock_, options.interactive, options.kinds),
        kinds_(options.kinds),
        acceptor_(ioc_) {}
  ~Server() override { Stop(); }

  Error Bind(const std::string& address) {
    const size_t colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (host == "localhost") host = "127.0.0.1";
    boost::system::error_code ec;
    const net::ip::address ip = net::ip::make_address(host, ec);
    if (ec) return Error::New("endereço " + host + " inválido: use um IP, como 127.0.0.1");
    const auto port = static_cast<unsigned short>(std::stoi(address.substr(colon + 1)));
    const tcp::endpoint endpoint(ip, port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(reuseListenAddress()), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Error::New(address + ": " + ec.message());
    loopback_ = ip.is_loopback();
    if (!loopback_) token_ = newToken();
    const tcp::endpoint bound = acceptor_.local_endpoint(ec);
    const std::string shown =
        ip.is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
    line_ = "[WEB] http://" + shown + ":" + std::to_string(bound.port()) + "/";
    return Error();
  }

  void Run() {
    view_.OnChange([this] {
      // One pump waits at a time, however many changes come.
      if (!pumpPosted_.exchange(true)) net::post(ioc_, [this] { pumpAll(); });
    });
    gp_->handler->Observe(&view_);
    gp_->handler->FollowLedger(&view_);
    // The token's own line stays off the page, which anyone may read.
    logTap_ = addLogTap([this](const std::string& line) {
      if (token_.empty() || line.find(token_) == std::string::npos) view_.Logged(line);
    });
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }

  std::string line() const override { return line_; }
  std::vector<std::string> notes() const override {
    if (loopback_) return {};
    return {"[WARN] página -web fora do loopback (" + line_.substr(6) +
                "): qualquer um na rede a vê; as chamadas que mudam algo pedem o token",
            "[WEB] token: " + token_ + " (cabeçalho Authorization: Bearer " + token_ +
                "; na página, " + line_.substr(6) + "#token=" + token_ + ")"};
  }

  void Stop() override {
    if (stopped_) return;
    stopped_ = true;
    removeLogTap(logTap_);
    gp_->handler->Observe(nullptr);
    gp_->handler->UnfollowLedger(&view_);
    net::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      for (const auto& weak : sessions_) {
        if (const auto session = weak.lock()) session->Close();
      }
      ioc_.stop();
    });
    if (thread_.joinable()) thread_.join();
  }

  void ShowPlan(PlanRunner* runner) override { plan_ = runner; }
  PlanRunner* plan() const { return plan_; }

  GP* gp() const { return gp_; }
  WebView& view() { return view_; }
  net::io_context& ioc() { return ioc_; }
  bool loopback() const { return loopback_; }
  bool kinds() const { return kinds_; }
  const std::string& token() const { return token_; }
  // Whether another stream may open; counts it when so.
  bool openStream() {
    if (streams_ >= kMaxWebStreams) return false;
    streams_++;
    return true;
  }
  void closeStream() { streams_--; }
  // The state for one reply: its head made anew, its rest shared with the
  // replies of the same state still being written. False when that would
  // be a state more than kWebStatesSent held by replies at once.
  bool state(std::string* head, std::shared_ptr<const std::string>* rest) {
    heldStates_.erase(
        std::remove_if(heldStates_.begin(), heldStates_.end(),
                       [](const std::weak_ptr<const std::string>& held) { return held.expired(); }),
        heldStates_.end());
    WebView::StateRest latest{latestRevision_, latest_.lock()};
    const std::shared_ptr<const std::string> before = latest.text;
    if (!view_.StateParts(heldStates_.size() < kWebStatesSent, head, &latest)) return false;
    if (latest.text != before) {
      heldStates_.push_back(latest.text);
      latest_ = latest.text;
      latestRevision_ = latest.revision;
    }
    *rest = std::move(latest.text);
    return true;
  }
  void ended() { connections_--; }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) {
        if (connections_ >= kMaxWebConnections) {
          socket.close(ec);
        } else {
          connections_++;
          beast::error_code ignored;
          socket.set_option(net::socket_base::send_buffer_size(kSendBuffer), ignored);
          auto session = std::make_shared<Session>(std::move(socket), this);
          sessions_.push_back(session);
          session->Start();
        }
      }
      accept();
    });
  }

  void pumpAll() {
    pumpPosted_ = false;
    std::vector<std::weak_ptr<Session>> alive;
    for (const auto& weak : sessions_) {
      const auto session = weak.lock();
      if (!session) continue;
      alive.push_back(weak);
      if (session->streaming()) session->Pump();
    }
    sessions_.swap(alive);
  }

  // What a session touches as it ends comes before the io_context, which
  // ends the sessions left as it goes.
  const SystemClock clock_;
  GP* const gp_;
  WebView view_;
  const bool kinds_;
  std::vector<std::weak_ptr<Session>> sessions_;  // this thread's only
  size_t connections_ = 0, streams_ = 0;          // this thread's only
  // The states' rests that replies hold, and the latest of them: held only
  // by the replies, so that none stays once they are written.
  std::vector<std::weak_ptr<const std::string>> heldStates_;  // this thread's only
  std::weak_ptr<const std::string> latest_;
  std::uint64_t latestRevision_ = 0;
  std::string line_;
  std::string token_;  // "" on the loopback
  bool loopback_ = true;
  bool stopped_ = false;
  int logTap_ = 0;  // removeLogTap()'s number for the page's log
  std::atomic<PlanRunner*> plan_{nullptr};
  std::atomic<bool> pumpPosted_{false};
  net::io_context ioc_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

Session::~Session() {
  if (streaming_) server_->closeStream();
  server_->ended();
}

void Session::read() {
  parser_.emplace();
  parser_->body_limit(kMaxWebBody);
  parser_->header_limit(8 * 1024);
  stream_.expires_after(kReadTimeout);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
}

// A body whose length two fields tell, or a transfer coding that does not
// end in chunked, has no length a proxy in front would agree on
// (RFC 9112 6.3): refused before the body, not framed by one of them.
void Session::onHeader(beast::error_code ec) {
  if (ec) return onRead(ec);
  const Request& header = parser_->get();
  if (header.find(http::field::transfer_encoding) != header.end() &&
      (header.find(http::field::content_length) != header.end() || !parser_->chunked())) {
    return onRead(http::error::bad_transfer_encoding);
  }
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
}

void Session::onRead(beast::error_code ec) {
  if (ec == http::error::bad_transfer_encoding || ec == http::error::bad_content_length) {
    // What comes after it on the connection cannot be told apart: closed
    // once answered.
    request_ = Request();
    request_.keep_alive(false);
    replyError(http::status::bad_request,
               "tamanho do corpo ambíguo ou inválido: envie Content-Length ou Transfer-Encoding: "
               "chunked, não os dois");
    return;
  }
  if (ec == http::error::body_limit) {
    replyError(http::status::payload_too_large,
               "corpo maior que " + std::to_string(kMaxWebBody) + " bytes");
    return;
  }
  if (ec) {
    Close();
    return;
  }
  request_ = parser_->release();
  handle();
}

void Session::send(Response response) {
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("X-Frame-Options", "DENY");
  response.set("Content-Security-Policy",
               "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
               "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  response.keep_alive(request_.keep_alive() && response.result_int() < 400);
  response.prepare_payload();
  auto shared = std::make_shared<Response>(std::move(response));
  stream_.expires_after(kWriteTimeout);
  http::async_write(stream_, *shared,
                    [self = shared_from_this(), shared](beast::error_code ec, size_t) {
                      if (ec || !shared->keep_alive()) {
                        self->Close();
                        return;
                      }
                      self->read();
                    });
}

void Session::reply(http::status status, PiecesBody::value_type body, const char* type) {
  Response response(status, request_.version());
  response.set(http::field::content_type, type);
  response.body() = std::move(body);
  send(std::move(response));
}

bool Session::allowedToChange() {
  if (!server_->token().empty()) {
    std::string given(request_[http::field::authorization]);
    if (given.rfind("Bearer ", 0) == 0) {
      given = given.substr(7);
    } else {
      given = std::string(request_["X-Token"]);
    }
    if (!sameSecret(given, server_->token())) {
      replyError(http::status::unauthorized, "token ausente ou errado (veja o log ao iniciar)");
      return false;
    }
  }
  // A form of another site can post here, but not as JSON without asking
  // first (which is never allowed).
  const std::string type(request_[http::field::content_type]);
  if (type.rfind("application/json", 0) != 0) {
    replyError(http::status::unsupported_media_type, "envie Content-Type: application/json");
    return false;
  }
  const std::string origin(request_[http::field::origin]);
  if (!origin.empty() && origin != "http://" + std::string(request_[http::field::host])) {
    replyError(http::status::forbidden, "origem de outra página");
    return false;
  }
  return true;
}

void Session::handle() {
  if (server_->loopback() && !loopbackHost(request_[http::field::host])) {
    replyError(http::status::forbidden, "Host fora do loopback");
    return;
  }
  const std::string target(request_.target());
  const std::string path = target.substr(0, target.find('?'));
  const bool get = request_.method() == http::verb::get;
  const bool post = request_.method() == http::verb::post;
  if (path == "/") {
    if (!get) return replyError(http::status::method_not_allowed, "use GET");
    // With the state in it: the first paint waits for no other request.
    // Without, when too many states are being sent: the page asks for it.
    PiecesBody::value_type page;
    page.before = kWebIndexHtml;
    const auto around = pageAroundState(kWebIndexHtml);
    if (around && server_->state(&page.own, &page.shared)) {
      page.before = around->first;
      page.after = around->second;
    }
    return reply(http::status::ok, std::move(page), "text/html; charset=utf-8");
  }
  const struct {
    const char* path;
    const char* body;
    const char* type;
  } kFiles[] = {
      {"/app.js", kWebAppJs, "text/javascript; charset=utf-8"},
      {"/app.css", kWebAppCss, "text/css; charset=utf-8"},
  };
  for (const auto& file : kFiles) {
    if (path != file.path) continue;
    if (!get) return replyError(http::status::method_not_allowed, "use GET");
    PiecesBody::value_type body;
    body.before = file.body;
    return reply(http::status::ok, std::move(body), file.type);
  }
  if (path == "/api/state") {
    if (!get) return replyError(http::status::method_not_allowed, "use GET");
    PiecesBody::value_type state;
    if (!server_->state(&state.own, &state.shared)) {
      Response response(http::status::service_unavailable, request_.version());
      response.set(http::field::content_type, "application/json; charset=utf-8");
      response.set(http::field::retry_after, "1");
      response.body().own = json{{"error", "estados demais sendo enviados"}}.dump();
      return send(std::move(response));
    }
    return reply(http::status::ok, std::move(state));
  }
  if (path == "/api/events") {
    if (!get) return replyError(http::status::method_not_allowed, "use GET");
    return startStream();
  }
  if (path == "/api/plan") {
    if (!get && !post) return replyError(http::status::method_not_allowed, "use GET ou POST");
    if (server_->plan() == nullptr) {
      return replyError(http::status::conflict, "nenhum plano em curso (veja -plan)");
    }
    if (get) return reply(http::status::ok, planState(*server_->plan()));
    if (!allowedToChange()) return;
    return planWord();
  }
  if (path == "/api/outcome" || path == "/api/queue") {
    if (!post) return replyError(http::status::method_not_allowed, "use POST");
    if (!allowedToChange()) return;
    return path == "/api/outcome" ? outcome() : queue();
  }
  replyError(http::status::not_found, "rota desconhecida: " + path);
}

void Session::outcome() {
  const json body = json::parse(request_.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("outcome") ||
      !body["outcome"].is_string()) {
    return replyError(http::status::bad_request,
                      "envie {\"outcome\": \"approve\" | \"deny\" | \"disconnected\" | \"busy\" | "
                      "\"no_answer\"}");
  }
  const std::optional<Choice> choice = choiceNamed(body["outcome"].get<std::string>());
  if (!choice) {
    return replyError(http::status::bad_request,
                      "outcome desconhecido: use approve, deny, disconnected, busy ou no_answer");
  }
  const Choice chosen = *choice;
  // Under -kinds, an approved sale's kind.
  std::string kind;
  int installments = 0;
  if (body.contains("kind") || body.contains("installments")) {
    const json& named = body.contains("kind") ? body["kind"] : json();
    const json& count = body.contains("installments") ? body["installments"] : json(0);
    if (!named.is_string() || !count.is_number_integer() || count.get<long long>() < 0 ||
        count.get<long long>() > 99) {
      return replyError(http::status::bad_request,
                        "kind: credit, debit, predated, store ou administrator; installments: de "
                        "2 a 99, só com store e administrator");
    }
    kind = named.get<std::string>();
    installments = count.get<int>();
    if (!server_->kinds() || chosen != Choice::kApprove) {
      return replyError(http::status::bad_request, "kind só com -kinds, e só com approve");
    }
    if (!kindNamed(kind, installments, Date{2000, 1, 1})) {
      return replyError(http::status::bad_request,
                        "kind: credit, debit, predated, store ou administrator; installments: de "
                        "2 a 99, só com store e administrator");
    }
  }
  awaitLoop([chosen, kind, installments](Handler& handler,
                                         const std::function<void(Response)>& answer) {
    const Terminal::Operation* running = handler.onTerminal();
    std::string op, id;
    if (running != nullptr) {
      op = running->request.op;
      id = running->request.id;
    }
    std::string refusal;
    const bool ended = handler.Choose(chosen, kind, installments, &refusal);
    // Not ended with an operation running: an approval its amount cannot be.
    Response response(ended                ? http::status::ok
                      : running != nullptr ? http::status::bad_request
                                           : http::status::conflict,
                      11);
    response.body().own =
        ended ? json{{"ended", op}, {"id", id}, {"outcome", choiceName(chosen)}}.dump(
                    -1, ' ', false, json::error_handler_t::replace)
        : running != nullptr ? json{{"error", refusal}}.dump()
                             : json{{"error", "nenhuma operação em curso na maquininha"}}.dump();
    answer(std::move(response));
  });
}

void Session::planWord() {
  const json body = json::parse(request_.body(), nullptr, false);
  const json& action = body.is_object() && body.contains("action") ? body["action"] : json();
  const std::string word = action.is_string() ? action.get<std::string>() : "";
  if (word != "pass" && word != "fail" && word != "skip" && word != "retry") {
    return replyError(http::status::bad_request,
                      "envie {\"action\": ...} com pass, fail, skip ou retry");
  }
  PlanRunner* runner = server_->plan();
  awaitLoop([runner, word](Handler&, const std::function<void(Response)>& answer) {
    const bool taken = runner->Word(word);
    Response response(taken ? http::status::ok : http::status::conflict, 11);
    response.body().own =
        taken ? planState(*runner) : json{{"error", "o plano já terminou"}}.dump();
    answer(std::move(response));
  });
}

void Session::queue() {
  json body = json::parse(request_.body(), nullptr, false);
  if (body.is_object() && body.contains("outcomes")) body = body["outcomes"];
  std::vector<Choice> choices;
  bool valid = body.is_array() && body.size() <= kMaxQueued;
  for (size_t i = 0; valid && i < body.size(); i++) {
    const std::optional<Choice> choice =
        body[i].is_string() ? choiceNamed(body[i].get<std::string>()) : std::nullopt;
    valid = choice.has_value();
    if (valid) choices.push_back(*choice);
  }
  if (!valid) {
    return replyError(http::status::bad_request,
                      "envie {\"outcomes\": [...]} com até " + std::to_string(kMaxQueued) +
                          " de approve, deny, disconnected, busy, no_answer ou cancelled");
  }
  awaitLoop([choices](Handler& handler, const std::function<void(Response)>& answer) {
    handler.Queue(choices);
    json queued = json::array();
    for (const QueuedEnd& end : handler.queued()) queued.push_back(choiceName(end.choice));
    Response response(http::status::ok, 11);
    response.body().own = json{{"queue", queued}}.dump();
    answer(std::move(response));
  });
}

void Session::awaitLoop(const std::function<void(Handler&, std::function<void(Response)>)>& ask) {
  // Whichever comes first, the answer or the deadline, replies.
  auto done = std::make_shared<bool>(false);
  timer_.emplace(server_->ioc());
  timer_->expires_after(kLoopAnswer);
  timer_->async_wait([self = shared_from_this(), done](beast::error_code ec) {
    if (ec || *done) return;
    *done = true;
    self->replyError(http::status::service_unavailable, "o gerenciador não respondeu a tempo");
  });
  net::io_context& ioc = server_->ioc();
  std::weak_ptr<Session> weak = shared_from_this();
  const bool posted = server_->gp()->Post([ask, &ioc, weak, done](Handler& handler) {
    ask(handler, [&ioc, weak, done](Response response) {
      net::post(ioc, [weak, done, response = std::move(response)]() mutable {
        const auto self = weak.lock();
        if (!self || *done) return;
        *done = true;
        self->timer_->cancel();
        response.set(http::field::content_type, "application/json; charset=utf-8");
        response.version(self->request_.version());
        self->send(std::move(response));
      });
    });
  });
  if (!posted) {
    *done = true;
    timer_->cancel();
    replyError(http::status::service_unavailable, "fila de mensagens do gerenciador cheia");
  }
}

void Session::startStream() {
  if (!server_->openStream()) {
    return replyError(http::status::service_unavailable, "fluxos de eventos demais abertos");
  }
  streaming_ = true;
  // From the number asked for (the state's "seq", or what a reconnecting
  // browser last had), or from now.
  const std::string target(request_.target());
  std::string after(request_["Last-Event-ID"]);
  const size_t at = target.find("after=");
  if (at != std::string::npos) after = target.substr(at + 6);
  sent_ = server_->view().lastSeq();
  if (!after.empty() && after.find_first_not_of("0123456789") == std::string::npos &&
      after.size() < 19) {
    sent_ = std::min<std::uint64_t>(std::stoull(after), sent_);
  }
  auto response =
      std::make_shared<http::response<http::empty_body>>(http::status::ok, request_.version());
  response->set(http::field::content_type, "text/event-stream; charset=utf-8");
  response->set(http::field::cache_control, "no-store");
  response->set("X-Content-Type-Options", "nosniff");
  response->keep_alive(true);
  auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*response);
  writing_ = true;
  stream_.expires_after(kWriteTimeout);
  http::async_write_header(
      stream_, *serializer,
      [self = shared_from_this(), response, serializer](beast::error_code ec, size_t) {
        self->writing_ = false;
        if (ec) return self->Close();
        self->out_ = "retry: 1000\n\n";
        self->Pump();
        self->heartbeat();
        self->watchClose();
      });
}

void Session::watchClose() {
  // Holds the stream open while it waits, and learns when the reader goes.
  stream_.socket().async_read_some(net::buffer(scratch_),
                                   [self = shared_from_this()](beast::error_code ec, size_t) {
                                     if (ec) return self->Close();
                                     self->watchClose();
                                   });
}

void Session::heartbeat() {
  timer_.emplace(server_->ioc());
  timer_->expires_after(kHeartbeat);
  timer_->async_wait([weak = std::weak_ptr<Session>(shared_from_this())](beast::error_code ec) {
    const auto self = weak.lock();
    if (ec || !self) return;
    if (!self->writing_) {
      self->out_ += ": vivo\n\n";
      self->Pump();
    }
    self->heartbeat();
  });
}

void Session::Pump() {
  if (writing_ || !stream_.socket().is_open()) return;
  std::vector<std::string> events;
  std::uint64_t last = sent_;
  if (!server_->view().EventsAfter(sent_, kEventsAtOnce, kEventBytesAtOnce, &events, &last)) {
    // Fell behind what is kept: the browser reconnects and starts again.
    Close();
    return;
  }
  std::uint64_t seq = sent_;
  for (const std::string& event : events)
    out_ += "id: " + std::to_string(++seq) + "\ndata: " + event + "\n\n";
  sent_ = last;
  if (out_.empty()) return;
  writing_ = true;
  auto buffer = std::make_shared<std::string>();
  buffer->swap(out_);
  // A reader that takes nothing for kWriteTimeout is closed.
  stream_.expires_after(kWriteTimeout);
  net::async_write(stream_, net::buffer(*buffer),
                   [self = shared_from_this(), buffer](beast::error_code ec, size_t) {
                     self->writing_ = false;
                     if (ec) return self->Close();
                     self->stream_.expires_never();
                     self->Pump();
                   });
}

}  // namespace

Error WebServer::Start(const Options& options, GP* gp, std::unique_ptr<WebServer>* out) {
  auto server = std::make_unique<Server>(options, gp);
  Error err = server->Bind(options.web);
  if (!err.ok()) return err;
  server->Run();
  *out = std::move(server);
  return Error();
}
