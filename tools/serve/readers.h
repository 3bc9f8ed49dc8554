// SPDX-License-Identifier: Apache-2.0
// The readers the service was started with, one slot each: its port, opened
// at the speed each command needs (2400 baud for the tag reader, 9600 for the
// magnetic-stripe module, or one speed fixed at start), the call running on
// it, its presence poll and its events.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "commands.h"
#include "events.h"
#include "tavor32.h"

namespace tavor::serve {

// A mutex that serves the threads waiting for it in the order they came, as
// the library's own lock on a reader does (std::mutex promises no order: a
// thread that unlocks it and locks it again at once may keep it for ever).
// With N threads waiting, a new one waits for those N.
class TurnMutex {
 public:
  void lock();
  void unlock();
  // Only when nobody holds it and nobody waits for it.
  bool try_lock();

 private:
  std::mutex guard_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

struct ReaderConfig {
  std::string name;               // as requests name it
  std::string port;               // as tavor32_open takes it
  std::optional<std::uint32_t> baud;  // fixed: only the commands of that speed are served
};

class ReaderSlot {
 public:
  using Log = std::function<void(const std::string&)>;
  ReaderSlot(ReaderConfig config, Log log);
  ~ReaderSlot();
  ReaderSlot(const ReaderSlot&) = delete;
  ReaderSlot& operator=(const ReaderSlot&) = delete;

  const std::string& Name() const { return config_.name; }
  const std::string& Port() const { return config_.port; }
  // The port a reader named as ports::kAutoPort was found on; before Open.
  void SetPort(std::string port) { config_.port = std::move(port); }
  // Opens the port at its first speed; the library's result.
  std::int16_t Open();
  // Why the port would not open the last time it failed to, as the library
  // told it (for the message of a start that failed on it).
  std::string OpenFailureCause() const;
  // Whether commands of `family` can run here (a fixed speed serves one).
  bool Serves(commands::Family family) const;
  std::uint32_t BaudFor(commands::Family family) const;

  struct Outcome {
    bool opened = true;                     // false: the port could not be opened again
    std::int16_t open_status = TAVOR32_OK;  // its result then
    bool abandoned = false;                 // the client went away before the call began
    commands::Result result;
  };
  // An id for the next call, by which a watcher may cancel it.
  std::uint64_t NewCall() { return next_call_.fetch_add(1); }
  // Runs `operation` as call `id`, after the calls before it. `abandoned`
  // is asked once the reader is free: true skips the call.
  Outcome Run(std::uint64_t id, const commands::Command& command, const commands::Operation& operation,
              const std::function<bool()>& abandoned);
  // Cancels call `id` if it is running now (tavor32_cancel); else nothing.
  void Cancel(std::uint64_t id);
  // Cancels whatever runs, and stops the presence poll (the service stops).
  void Stop();

  // Polls for a tag every `interval` with `probe` (a command without
  // arguments, "rom" by default) whenever no request is running or waiting.
  void StartPoll(std::chrono::milliseconds interval, const commands::Command& probe);

  EventHub& Events() { return events_; }
  // The events a listener that connects now is told first: the presence
  // known so far.
  std::vector<Event> Snapshot();
  // {"name", "state", "baud", "tag" ("present", "absent", "unknown")}. The
  // state is "gone" from the moment the device went away (or its port would
  // not open again) until an exchange with it works again, "ready" else;
  // while it is gone no tag is known.
  nlohmann::json Describe();

 private:
  enum class Presence { kUnknown, kPresent, kAbsent };
  std::int16_t EnsureOpen(std::uint32_t baud, bool tell = true);  // `tell`: log a failure
  void CloseLocked();
  commands::Result Call(std::uint64_t id, const commands::Operation& operation,
                        std::function<void(std::uint32_t, std::uint32_t)> progress);
  void Poll(std::chrono::milliseconds interval, const commands::Command* probe);
  void Observe(const commands::Result& result);
  void Forget();
  Event PresenceEvent(Presence presence, const std::string& fields);

  ReaderConfig config_;  // its port set once, before the service serves
  const Log log_;

  TurnMutex call_mutex_;  // one call at a time, in turn; the port's speed may change between calls
  tavor32_reader* reader_ = nullptr;
  std::uint32_t baud_ = 0;
  std::atomic<bool> gone_{false};
  std::atomic<std::uint32_t> open_baud_{0};
  // Why the last open failed (tavor32_last_open_failure); under
  // open_failure_mutex_.
  mutable std::mutex open_failure_mutex_;
  std::int32_t open_failure_reason_ = TAVOR32_OPEN_NONE;
  std::string open_failure_text_;
  std::atomic<int> waiting_{0};  // requests waiting for the reader: the poll gives way

  std::mutex cancel_mutex_;  // guards the two below against the reader being closed
  tavor32_reader* running_reader_ = nullptr;
  std::uint64_t running_call_ = 0;
  std::atomic<std::uint64_t> next_call_{1};

  std::mutex presence_mutex_;
  Presence presence_ = Presence::kUnknown;
  std::string presence_fields_;  // the probe's answer, as JSON members

  std::mutex poll_mutex_;
  std::condition_variable poll_wake_;
  bool stopping_ = false;
  std::atomic<bool> stopped_{false};  // after Stop no call begins
  std::thread poll_thread_;

  const commands::Command* probe_ = nullptr;  // set before the service serves
  EventHub events_;
};

// Whether a call with this result had an answer from the reader (or the
// module), well or not: proof that the device is there.
bool DeviceAnswered(std::int16_t status);

// Result fields as JSON members: numbers, booleans and texts as they are,
// bytes as packed hex ("0A1B"), and for bytes that may be text and are
// printable also "<key>_text".
void AddFields(nlohmann::json& out, const std::vector<commands::Field>& fields);

}  // namespace tavor::serve
