// What the web page shows, kept apart from the loop: the terminal's screen
// (the operation that holds it, with its steps in time), the receipts of the
// latest approvals, the ledger's rows with their findings, the queued
// outcomes and the latest log lines. The loop feeds it (the ledger's events,
// the terminal's, the log's lines); the server's thread reads it, as the
// whole state or as the events since a number. A lock held only to copy is
// all that the two threads share: the loop never waits on a reader.
#ifndef GP_WEB_VIEW_H_
#define GP_WEB_VIEW_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "handler.h"
#include "ledger/journal.h"

// What is kept, at most: the events a reader may ask for again, rows,
// receipts and log lines.
constexpr size_t kWebEvents = 2000;
constexpr size_t kWebRows = 200;
constexpr size_t kWebReceipts = 10;
constexpr size_t kWebLogLines = 200;
constexpr size_t kWebFindings = 100;

// One step of the terminal's screen: its text from `at` after the start.
struct ScreenStep {
  std::chrono::milliseconds at;
  std::string text;
};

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
  void Took(const Terminal::Operation& operation, std::uint64_t n,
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
  std::string State() const;
  // The events after `after` (JSON objects with their "seq" and "type"), at
  // most `most`; false when some of them are no longer kept (the reader fell
  // behind).
  bool EventsAfter(std::uint64_t after, size_t most, std::vector<std::string>* events,
                   std::uint64_t* last) const;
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
  };
  std::map<std::uint64_t, Row> rows_;
  std::vector<Finding> batch_;          // this step's findings, placed at Flushed()
  std::deque<Finding> loose_;           // findings of no row kept
  std::vector<std::uint64_t> touched_;  // rows changed in this step
  struct Screen {
    std::uint64_t serial = 0, n = 0;
    std::string op, id, amount;
    MonoTime start;
    std::vector<ScreenStep> steps;
    bool waiting = false;
    MonoTime limit;  // when waiting: the terminal's own limit
    std::string preselected;
    bool ended = false;
    std::string outcome, message;
  };
  std::optional<Screen> screen_;
  struct Slip {
    std::string op, id, amount, nsu;
    std::vector<std::string> customer, merchant;
  };
  std::deque<Slip> receipts_;
  std::deque<std::string> log_;
  std::vector<std::string> queue_;
  std::deque<std::pair<std::uint64_t, std::string>> events_;
  std::uint64_t seq_ = 0;
};

#endif  // GP_WEB_VIEW_H_
