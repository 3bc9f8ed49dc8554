// SPDX-License-Identifier: Apache-2.0
#include "readers.h"

#include <cstdlib>

#include "hex.h"
#include "open_cause.h"

namespace tavor::serve {

using commands::Command;
using commands::Family;
using commands::Field;
using commands::Operation;
using commands::Result;
using nlohmann::json;

// A refusal counts, since the device had to be there to refuse. Call uses this to end the "gone"
// state, and HttpStatus to answer 200.
bool DeviceAnswered(std::int16_t status) {
  switch (status) {
    case TAVOR32_OK:
    case TAVOR32_ERR_REFUSED:
    case TAVOR32_ERR_MISMATCH:
    case TAVOR32_ERR_TYPE:
    case TAVOR32_ERR_EXHAUSTED:
      return true;
    default:
      return false;
  }
}

// Bytes 41 42 under the key "data" become "data": "4142", with "data_text": "AB" beside it if the
// field may be text. A key that out already holds is overwritten.
void AddFields(json& out, const std::vector<Field>& fields) {
  for (const Field& field : fields) {
    switch (field.kind) {
      case Field::Kind::kNumber:
        out[field.key] = field.number;
        break;
      case Field::Kind::kBool:
        out[field.key] = field.flag;
        break;
      case Field::Kind::kText:
        out[field.key] = field.text;
        break;
      case Field::Kind::kBytes:
        out[field.key] = tools::FormatHex(field.bytes, false);
        if (field.may_be_text && tools::IsPrintable(field.bytes)) {
          out[field.key + "_text"] = std::string(field.bytes.begin(), field.bytes.end());
        }
        break;
    }
  }
}

void TurnMutex::lock() {
  std::unique_lock lock(guard_);
  // With serving_ at 5, the thread with ticket 5 holds the lock, and those with 6 and 7 wait until
  // unlock has raised serving_ to their number.
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

void TurnMutex::unlock() {
  {
    std::lock_guard lock(guard_);
    ++serving_;
  }
  // Wakes all waiters because each waits for its own ticket: waking a single one could pick a
  // thread whose turn has not come, and the right one would sleep on.
  turn_.notify_all();
}

bool TurnMutex::try_lock() {
  std::lock_guard lock(guard_);
  // Equal counters mean that the tickets given out have all been served. Taking the next one is
  // then the same as holding the lock, so unlock needs no special case.
  if (next_ticket_ != serving_) return false;
  ++next_ticket_;
  return true;
}

ReaderSlot::ReaderSlot(ReaderConfig config, Log log) : config_(std::move(config)), log_(std::move(log)) {}

// Stop ends the poll thread, which uses this slot's members; call_mutex_ then waits for a call
// still running before the handle is closed.
ReaderSlot::~ReaderSlot() {
  Stop();
  std::lock_guard lock(call_mutex_);
  CloseLocked();
}

bool ReaderSlot::Serves(Family family) const {
  return family == Family::kNone || !config_.baud || *config_.baud == BaudFor(family);
}

std::uint32_t ReaderSlot::BaudFor(Family family) const {
  return family == Family::kMag ? commands::kMagBaud : commands::kTagBaud;
}

std::int16_t ReaderSlot::Open() {
  std::lock_guard lock(call_mutex_);
  // A start that fails on it says so itself.
  return EnsureOpen(config_.baud.value_or(commands::kTagBaud), false);
}

// The library's reason, and how to name another port in tavor-serve's terms.
std::string ReaderSlot::OpenFailureCause() const {
  std::lock_guard lock(open_failure_mutex_);
  return open_failure_text_ + tools::ServiceOpenHint(open_failure_reason_, config_.port, Name());
}

// The caller holds call_mutex_. running_reader_ is cleared under cancel_mutex_ before the close,
// so that Cancel and Stop, which hold that mutex while they use the handle, cannot reach a closed
// reader.
void ReaderSlot::CloseLocked() {
  {
    std::lock_guard lock(cancel_mutex_);
    running_reader_ = nullptr;
  }
  tavor32_close(reader_);
  reader_ = nullptr;
  baud_ = 0;
  open_baud_.store(0);
}

// The port stays open between calls; only a change of speed, or a device
// that went away, opens it again.
std::int16_t ReaderSlot::EnsureOpen(std::uint32_t baud, bool tell) {
  if (reader_ != nullptr && baud_ == baud) return TAVOR32_OK;
  CloseLocked();
  tavor32_reader* opened = nullptr;
  const std::int16_t status = tavor32_open(config_.port.c_str(), baud, &opened);
  if (status != TAVOR32_OK) {
    char text[TAVOR32_OPEN_FAILURE_TEXT_BYTES];
    const std::int32_t reason = tavor32_last_open_failure(text, sizeof text, nullptr);
    {
      std::lock_guard lock(open_failure_mutex_);
      open_failure_reason_ = reason;
      open_failure_text_ = text;
    }
    // The exchange marks the reader gone even when tell is false. Its old value limits the log to
    // the first failure, which a poll retrying at each interval would otherwise repeat.
    if (!gone_.exchange(true) && tell) {
      log_("reader " + Name() + ": cannot open its port at " + std::to_string(baud) + " baud: " +
           tavor32_strerror(status));
    }
    return status;
  }
  reader_ = opened;
  baud_ = baud;
  open_baud_.store(baud);
  return TAVOR32_OK;
}

// The caller holds call_mutex_ and has opened the reader. The operation runs outside
// cancel_mutex_, because Cancel has to take that mutex while the call is under way.
Result ReaderSlot::Call(std::uint64_t id, const Operation& operation,
                        std::function<void(std::uint32_t, std::uint32_t)> progress) {
  {
    std::lock_guard lock(cancel_mutex_);
    running_reader_ = reader_;
    running_call_ = id;
  }
  Result result = operation(commands::Call{reader_, std::move(progress)});
  {
    std::lock_guard lock(cancel_mutex_);
    running_reader_ = nullptr;
    running_call_ = 0;
  }
  if (result.status == TAVOR32_ERR_GONE) {
    log_("reader " + Name() + ": the device went away");
    gone_.store(true);
    CloseLocked();
    Forget();
    events_.Publish(Event{"reader-gone", json{{"reader", Name()}}.dump()});
  } else if (DeviceAnswered(result.status) && gone_.exchange(false)) {
    // An open port proves nothing (a new device may have the old one's
    // path, or nothing may serve it): an answer does.
    log_("reader " + Name() + ": it answers again");
  }
  return result;
}

ReaderSlot::Outcome ReaderSlot::Run(std::uint64_t id, const Command& command, const Operation& operation,
                                    const std::function<bool()>& abandoned) {
  Outcome outcome;
  if (command.family == Family::kNone) {
    outcome.result = operation(commands::Call{nullptr, nullptr});
    return outcome;
  }
  waiting_.fetch_add(1);
  std::unique_lock lock(call_mutex_);
  waiting_.fetch_sub(1);
  if (abandoned && abandoned()) {
    outcome.abandoned = true;
    return outcome;
  }
  // Checked with the lock held, so that a request still queued when Stop ran ends as cancelled
  // instead of opening the port again.
  if (stopped_.load()) {
    outcome.result.status = TAVOR32_ERR_CANCELLED;
    return outcome;
  }
  outcome.open_status = EnsureOpen(BaudFor(command.family));
  if (outcome.open_status != TAVOR32_OK) {
    outcome.opened = false;
    return outcome;
  }
  std::function<void(std::uint32_t, std::uint32_t)> progress;
  if (command.returns_image) {
    progress = [this, &command](std::uint32_t done, std::uint32_t total) {
      events_.Publish(Event{"progress", json{{"reader", Name()},
                                             {"command", command.name},
                                             {"done", done},
                                             {"total", total}}
                                            .dump()});
    };
  }
  outcome.result = Call(id, operation, std::move(progress));
  // A command that reads the tag tells the poll what it found.
  if (&command == probe_) Observe(outcome.result);
  return outcome;
}

// The id keeps a late hangup from cancelling another client's call. Ids start at 1, so the 0 of an
// idle slot matches none.
void ReaderSlot::Cancel(std::uint64_t id) {
  std::lock_guard lock(cancel_mutex_);
  if (running_reader_ != nullptr && running_call_ == id) tavor32_cancel(running_reader_);
}

// May run twice, as when the destructor follows Service::Stop. The running call is cancelled
// before the join because the poll thread may be the one inside it.
void ReaderSlot::Stop() {
  stopped_.store(true);
  {
    std::lock_guard lock(poll_mutex_);
    stopping_ = true;
  }
  poll_wake_.notify_all();
  {
    std::lock_guard lock(cancel_mutex_);
    if (running_reader_ != nullptr) tavor32_cancel(running_reader_);
  }
  if (poll_thread_.joinable()) poll_thread_.join();
  events_.Close();
}

// To be called once per slot: assigning over a thread that is still joinable ends the program.
// probe_ is set before the server takes requests, so Run reads it without a lock.
void ReaderSlot::StartPoll(std::chrono::milliseconds interval, const Command& probe) {
  probe_ = &probe;
  poll_thread_ = std::thread([this, interval, &probe] { Poll(interval, &probe); });
}

void ReaderSlot::Poll(std::chrono::milliseconds interval, const Command* probe) {
  commands::WordArguments none({});
  const Operation operation = probe->parse(none);
  for (;;) {
    {
      std::unique_lock lock(poll_mutex_);
      // True only when the slot is stopping; a timeout gives false and leads to a probe. The wait
      // starts after the last round, so with 500 ms and a probe of 120 ms, probes begin about 620
      // ms apart.
      if (poll_wake_.wait_for(lock, interval, [this] { return stopping_; })) return;
    }
    if (waiting_.load() > 0) continue;
    // The poll gives up this round rather than queue, so a request does not find a probe waiting
    // ahead of it.
    std::unique_lock lock(call_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) continue;
    if (EnsureOpen(BaudFor(probe->family)) != TAVOR32_OK) continue;
    Observe(Call(NewCall(), operation, nullptr));
  }
}

Event ReaderSlot::PresenceEvent(Presence presence, const std::string& fields) {
  json data = fields.empty() ? json::object() : json::parse(fields);
  data["reader"] = Name();
  return Event{presence == Presence::kPresent ? "tag-present" : "tag-removed", data.dump()};
}

// A tag answered: present, with what it said. The reader refused because no
// tag is in the field: absent. Anything else (no reply, cancelled) tells
// nothing about the tag.
void ReaderSlot::Observe(const Result& result) {
  Presence seen = Presence::kUnknown;
  json fields = json::object();
  if (result.ok) {
    seen = Presence::kPresent;
    AddFields(fields, result.fields);
  } else if (result.status == TAVOR32_ERR_REFUSED) {
    seen = Presence::kAbsent;
  }
  if (seen == Presence::kUnknown) return;
  const std::string text = seen == Presence::kPresent ? fields.dump() : "";
  {
    std::lock_guard lock(presence_mutex_);
    // The same answer again is no news: tags read as A, A, B publish two events, both
    // "tag-present". The json type keeps its keys sorted, so equal fields give equal text.
    if (seen == presence_ && text == presence_fields_) return;
    presence_ = seen;
    presence_fields_ = text;
  }
  events_.Publish(PresenceEvent(seen, text));
}

// The device went away: what was known about its tag is no longer true.
void ReaderSlot::Forget() {
  std::lock_guard lock(presence_mutex_);
  // With nothing known, the next definite answer is published even if it is the same tag as
  // before.
  presence_ = Presence::kUnknown;
  presence_fields_.clear();
}

// StreamEvents starts listening before it calls this, so a change in between is not lost, though
// the listener may be told of it twice.
std::vector<Event> ReaderSlot::Snapshot() {
  std::lock_guard lock(presence_mutex_);
  if (presence_ == Presence::kUnknown) return {};
  return {PresenceEvent(presence_, presence_fields_)};
}

// Does not take call_mutex_, so listing the readers does not wait for a running command. A closed
// port shows its baud as null.
json ReaderSlot::Describe() {
  json out = {{"name", Name()}, {"state", gone_.load() ? "gone" : "ready"}};
  const std::uint32_t baud = open_baud_.load();
  out["baud"] = baud == 0 ? json(nullptr) : json(baud);
  out["fixed_baud"] = config_.baud ? json(*config_.baud) : json(nullptr);
  {
    std::lock_guard lock(presence_mutex_);
    out["tag"] = presence_ == Presence::kPresent ? "present" : presence_ == Presence::kAbsent ? "absent" : "unknown";
  }
  return out;
}

}  // namespace tavor::serve
