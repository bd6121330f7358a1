// What the web page shows, kept apart from the loop: the terminal's screen
// (the operation that holds it, with its steps in time), the receipts of the
// latest approvals, the ledger's rows with their findings, the requests an
// inactive manager left unanswered, the queued outcomes, the point of sale's
// identity and the latest log lines. The loop feeds it (the ledger's events,
// the terminal's, the log's lines); the server's thread reads it, as the
// whole state or as the events since a number. A lock held only to copy is
// all that the two threads share: the loop never waits on a reader.
#ifndef GP_WEB_VIEW_H_
#define GP_WEB_VIEW_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.h"
#include "handler.h"
#include "ledger/journal.h"

// What is kept, at most: the events a reader may ask for again, rows,
// receipts, log lines, findings of no row kept, a row's findings (the rest
// only counted), and requests left unanswered or withdrawn under -inactive.
constexpr size_t kWebEvents = 2000;
constexpr size_t kWebRows = 200;
constexpr size_t kWebReceipts = 10;
constexpr size_t kWebLogLines = 200;
constexpr size_t kWebFindings = 100;
constexpr size_t kWebRowFindings = 5;
constexpr size_t kWebUnserved = 100;
// The events' bytes kept, at most: a request's values are cut to
// kMaxEchoedBytes as they come in, yet 2000 events of hostile values would
// still be tens of megabytes. A reader further behind starts again from the
// state, as one behind kWebEvents does.
constexpr size_t kWebEventBytes = size_t{1} << 20;
// A log line or a finding's text kept at most, cut as echoed() cuts: each
// holds values cut already, this bounds a line of many. (An end's text is
// the terminal's own, cut as a value.)
constexpr size_t kWebTextBytes = size_t{4} * 1024;
// The largest event the view makes, and its largest state, in bytes
// (web_view_test fills it with the largest values of every kind).
constexpr size_t kWebLargestEvent = size_t{24} * 1024;
constexpr size_t kWebLargestState = size_t{7} << 20;

// One step of the terminal's screen: its text from `at` after the start.
struct ScreenStep {
  std::chrono::milliseconds at;
  std::string text;
};

// The page's element that holds the state it is served with, up to its end.
constexpr char kWebStateSlot[] = "<script id=\"state\" type=\"application/json\">";

// `page` split at the end of its state slot, nothing when it has none: the
// state goes between the two as it is (it holds no "<", see State()), and the
// first load draws it before its load event, with no request of its own.
std::optional<std::pair<std::string_view, std::string_view>> pageAroundState(std::string_view page);

// The screen's steps of an operation `op` whose own steps take `steps`.
std::vector<ScreenStep> screenSteps(const std::string& op, MonoTime::duration steps);

class WebView final : public JournalSink, public TerminalObserver {
 public:
  // `clock` tells the current step; `interactive` and `kinds` are the
  // options, for the page to show.
  WebView(const Clock& clock, bool interactive, bool kinds);

  // Called, outside the lock, after each change: the server's thread learns
  // that events wait. Set before the loop runs.
  void OnChange(std::function<void()> listener) { listener_ = std::move(listener); }

  // The loop's side.
  void Event(const JournalEvent& event) override;
  void Flushed() override;
  void Took(const Terminal::Operation& operation, const SaleAsked& asked, std::uint64_t n,
            MonoTime::duration steps) override;
  void Ended(const Terminal::Operation& operation, Outcome outcome,
             const std::string& message) override;
  void Printed(const TerminalRequest& request, const std::string& nsu,
               const std::vector<std::string>& customer,
               const std::vector<std::string>& merchant) override;
  void Queued(const std::vector<Choice>& queue) override;
  // A log line, as written (any thread).
  void Logged(const std::string& line);

  // The reader's side, from any thread.
  // The whole state as a JSON object; "seq" is the number of its last event.
  // Every "<" is written "\u003c", so that no value in it can end the page's
  // element that holds it.
  std::string State() const;
  // The state in two parts, which make State() one after the other: the
  // head, small and made anew (the options, the screen with its times as of
  // now, the queue, the point of sale), and the rest (rows, receipts,
  // findings, log), which changes only with the view's revision, so that
  // readers may share it. `rest` is kept when it is of the current revision,
  // made anew when not and `build`; false when it had to be and was not.
  struct StateRest {
    std::uint64_t revision = 0;
    std::shared_ptr<const std::string> text;
  };
  bool StateParts(bool build, std::string* head, StateRest* rest) const;
  // The events after `after` (JSON objects with their "seq" and "type"), at
  // most `most`, and no more once they hold `bytes`; false when some of them
  // are no longer kept (the reader fell behind).
  bool EventsAfter(std::uint64_t after, size_t most, size_t bytes, std::vector<std::string>* events,
                   std::uint64_t* last) const;
  // The bytes of the events kept.
  size_t eventBytes() const;
  std::uint64_t lastSeq() const;

 private:
  struct Row;
  struct Screen;
  // REQUIRES: mu_ held. Keeps `json` (an object's members, without braces) as
  // the next event of `type`.
  void publish(const std::string& type, const std::string& members);
  void changed();
  std::string rowJson(const Row& row) const;
  std::string screenJson(const Screen& screen, MonoTime now) const;
  struct Unserved;
  static std::string unservedJson(const Unserved& request);

  const Clock& clock_;
  const bool interactive_;
  const bool kinds_;
  std::function<void()> listener_;

  mutable std::mutex mu_;  // guards everything below
  struct Finding {
    std::string id, kind, message;
  };
  struct Row {
    std::uint64_t n = 0;
    std::string op, id, amount, state, nsu, kind, installments, cash, message;
    std::vector<Finding> findings;
    size_t moreFindings = 0;  // past kWebRowFindings
  };
  std::map<std::uint64_t, Row> rows_;
  std::vector<Finding> batch_;          // this step's findings, placed at Flushed()
  std::deque<Finding> loose_;           // findings of no row kept
  std::vector<std::uint64_t> touched_;  // rows changed in this step
  // The ledger's "ignored" and "withdrawn": requests that never became an
  // operation, so no row shows them. Their values kept cut.
  struct Unserved {
    std::string event, op, id;
  };
  std::deque<Unserved> unserved_;
  // A request's values are kept cut; the amount's text is made from the
  // whole value.
  struct Screen {
    std::uint64_t serial = 0, n = 0;
    std::string op, id, amount, amountText;
    MonoTime start;
    std::vector<ScreenStep> steps;
    bool waiting = false;
    MonoTime limit;  // when waiting: the terminal's own limit
    std::string preselected;
    int installments = 0;  // what a sale asked for in "018-000", 2 to 99; 0 otherwise
    bool ended = false;
    std::string outcome, message;
  };
  std::optional<Screen> screen_;
  struct Slip {
    std::string op, id, amountText, nsu;
    std::vector<std::string> customer, merchant;
  };
  std::deque<Slip> receipts_;
  std::deque<std::string> log_;
  std::vector<std::string> queue_;
  std::string client_;  // the point of sale's identity as a JSON object; "" before any
  std::deque<std::pair<std::uint64_t, std::string>> events_;
  size_t eventBytes_ = 0;  // of events_' texts
  std::uint64_t seq_ = 0;
  std::uint64_t revision_ = 1;  // changed with rows_, receipts_, loose_, unserved_ and log_
};

#endif  // GP_WEB_VIEW_H_
