// SPDX-License-Identifier: Apache-2.0
// The port link of a reader: its record, the calls that take turns on it,
// opening and closing its port, and the reader's own life cycle.
#include "link/link.h"

#include <cstdlib>
#include <new>

#include "link/default_reader.h"

namespace tavor32 {

namespace {

constexpr std::int16_t kFirstPort = 1;  // "COM1"
constexpr std::int16_t kLastPort = 4;   // "COM4"
constexpr std::uint32_t kQueueBytes = 2060;
constexpr std::uint32_t kInitialReadTimeoutMs = 1000;
constexpr std::int16_t kNoStatus = -1;

void PrepareForOpen(CommLink& link) {
  CommClose(link);
  link.port.cancel = &link.cancel;
  link.last_status = kNoStatus;
}

}  // namespace

void LinkInit(CommLink& link) {
  link.port = port::Port{};
  link.reply_length = 0;
  link.last_status = kNoStatus;
  link.baud = 0;
  link.gone = false;
  link.when_gone = WhenGone::kEndCall;
  link.trace = nullptr;
  link.trace_user = nullptr;
  link.close_when_done = false;
  sync::LockInit(link.lock);
  link.cancel.signal.store(sync::SignalCreate(), std::memory_order_release);
}

void LinkDestroy(CommLink& link) {
  sync::SignalDestroy(link.cancel.signal.exchange(sync::kNoSignal));
  sync::LockDestroy(link.lock);
}

Call::Call(CommLink& link, WhenGone when_gone, Kind kind) : link_(link), refusal_(Outcome::kOk), holds_(true) {
  switch (sync::TakeTurn(link_.lock, kind == Kind::kClose ? &link_.cancel : nullptr)) {
    case sync::Turn::kTaken:
      break;
    case sync::Turn::kVoided:
      refusal_ = Outcome::kCancelled;
      break;
    case sync::Turn::kReentered:
      refusal_ = Outcome::kReentered;
      holds_ = false;
      return;
  }
  link_.when_gone = when_gone;
  sync::BeginCall(link_.cancel);
}

Call::~Call() {
  if (!holds_) return;
  sync::EndCall(link_.cancel);
  const bool close_now = link_.close_when_done;
  link_.close_when_done = false;
  sync::EndTurn(link_.lock);
  if (close_now) CloseReader(link_);
}

Outcome CommConfigure(CommLink& link, std::uint32_t baud, port::OpenFailure& why) {
  port::Port& port = link.port;
  if (!port.backend->set_queue_sizes(port, kQueueBytes, kQueueBytes, why)) return OpenFailed(why);
  port.backend->set_read_timeout(port, kInitialReadTimeoutMs);
  if (!port.backend->load_line_settings(port, why)) return OpenFailed(why);
  if (!port.backend->store_line_settings(port, baud, why)) return OpenFailed(why);
  link.baud = baud;
  return Outcome::kOk;
}

Outcome CommOpen(CommLink& link, std::int16_t number, std::uint32_t baud) {
  if (number < kFirstPort || number > kLastPort) return Outcome::kOutOfRange;
  // A port opened earlier is released first: left open, the process would
  // hold it with no way to reach or close it, and could not open it again.
  PrepareForOpen(link);
  port::OpenFailure why;
  if (!port::OpenNumbered(link.port, number, why)) return OpenFailed(why);
  return CommConfigure(link, baud, why);
}

Outcome CommOpenAsItIs(CommLink& link, const char* name, port::OpenFailure& why) {
  PrepareForOpen(link);
  return port::OpenNamed(link.port, name, why) ? Outcome::kOk : OpenFailed(why);
}

Outcome CommOpenNamed(CommLink& link, const char* name, std::uint32_t baud) {
  port::OpenFailure why;
  const Outcome opened = CommOpenAsItIs(link, name, why);
  return opened.Ok() ? CommConfigure(link, baud, why) : opened;
}

void CommClose(CommLink& link) {
  if (!IsOpen(link)) return;
  link.port.backend->close(link.port);
  link.port.handle = port::kNoPort;
  link.port.backend = nullptr;
  link.gone = false;
}

tavor32_reader* MakeReader() {
  void* memory = std::malloc(sizeof(tavor32_reader));
  if (memory == nullptr) return nullptr;
  auto* reader = new (memory) tavor32_reader;
  LinkInit(reader->link);
  return reader;
}

void FreeReader(tavor32_reader* reader) {
  LinkDestroy(reader->link);
  reader->~tavor32_reader();
  std::free(reader);
}

void CloseReader(CommLink& link) {
  // The call in progress ends at its next wait; the calls waiting pass their
  // turns on at once (Call::Kind::kClose).
  {
    const Call call(link, WhenGone::kEndCall, Call::Kind::kClose);
    if (call.Refusal() == Outcome::kReentered) {
      // From a callback of the call in progress: it ends, and the reader
      // closes as it returns.
      sync::RequestCancel(link.cancel);
      link.close_when_done = true;
      return;
    }
    CommClose(link);
  }
  tavor32_reader* reader = ReaderOf(link);
  if (reader != &DefaultReader()) FreeReader(reader);
}

}  // namespace tavor32
