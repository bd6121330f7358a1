#include <nlohmann/json.hpp>

#include <cstdio>

#include "ledger/journal_codec.h"

namespace {

using Json = nlohmann::ordered_json;

std::string isoTime(const LocalTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.micros);
  return buf;
}

}  // namespace

std::string journalCodecMissing() {
  return "";
}

std::string encodeJournalLine(const JournalEvent& event, const LocalTime& time) {
  Json line;
  line["time"] = isoTime(time);
  line["event"] = event.event;
  if (event.n != 0) line["n"] = event.n;
  for (const auto& field : event.fields) {
    if (field.first != "time" && field.first != "event" && field.first != "n") {
      line[field.first] = field.second;
    }
  }
  // Text that is not UTF-8 (it cannot come from a request, which is
  // converted) is written with U+FFFD rather than thrown about.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

namespace {

// The fields of one line's object as the parser meets them, without building
// the document: a line is read as parse() would read it into a document (a
// key met again keeps its first place and takes its last value), without the
// document's allocations, a third of the time of a verdict on a long journal.
class LineReader : public nlohmann::json_sax<Json> {
 public:
  explicit LineReader(JournalEvent* event) : event_(event) {}

  // Once the line is parsed: whether it is an event.
  bool Finish() {
    if (!isObject_ || !eventIsText_ || !nIsNumber_) return false;
    event_->event = std::move(kind_);
    event_->n = n_;
    // Keys whose last value was not text are left out.
    size_t kept = 0;
    for (size_t i = 0; i < event_->fields.size(); i++) {
      if (!text_[i]) continue;
      if (kept != i) event_->fields[kept] = std::move(event_->fields[i]);
      kept++;
    }
    event_->fields.resize(kept);
    return true;
  }

  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_unsigned(number_unsigned_t value) override {
    if (depth_ == 1 && key_ == "n") {
      n_ = value;
      nIsNumber_ = true;
      return true;
    }
    return other();
  }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool string(string_t& value) override {
    if (depth_ != 1) return true;
    if (key_ == "event") {
      kind_ = std::move(value);
      eventIsText_ = true;
    } else if (key_ == "n") {
      nIsNumber_ = false;
    } else {
      set(std::move(value), true);
    }
    return true;
  }
  bool binary(binary_t&) override { return other(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) isObject_ = true;
    if (depth_ == 1) other();
    depth_++;
    return true;
  }
  bool key(string_t& value) override {
    if (depth_ == 1) key_ = std::move(value);
    return true;
  }
  bool end_object() override {
    depth_--;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1) other();
    depth_++;
    return true;
  }
  bool end_array() override {
    depth_--;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A value that is not text, of the current key.
  bool other() {
    if (depth_ != 1) return true;
    if (key_ == "event") {
      eventIsText_ = false;
    } else if (key_ == "n") {
      nIsNumber_ = false;
    } else {
      set("", false);
    }
    return true;
  }
  void set(std::string value, bool text) {
    auto& fields = event_->fields;
    for (size_t i = 0; i < fields.size(); i++) {
      if (fields[i].first == key_) {
        fields[i].second = std::move(value);
        text_[i] = text;
        return;
      }
    }
    fields.emplace_back(key_, std::move(value));
    text_.push_back(text);
  }

  JournalEvent* const event_;
  int depth_ = 0;
  std::string key_;  // the latest key of the line's object
  bool isObject_ = false;
  std::string kind_;
  bool eventIsText_ = false;
  std::uint64_t n_ = 0;
  bool nIsNumber_ = true;   // "n" absent, or its last value a number that is not negative
  std::vector<bool> text_;  // of each field: its last value is text
};

}  // namespace

bool decodeJournalLine(const std::string& text, JournalEvent* event) {
  JournalEvent read;
  LineReader reader(&read);
  if (!Json::sax_parse(text, &reader, Json::input_format_t::json, /*strict=*/true,
                       /*ignore_comments=*/false) ||
      !reader.Finish()) {
    return false;
  }
  *event = std::move(read);
  return true;
}
