// The port link of a reader: its record, the calls that take turns on it,
// opening and closing its port, and the reader's own life cycle.
#include "link/link.h"

#include <cstdlib>
#include <new>

#include "link/default_reader.h"
#include "status.h"

namespace tavor32 {

namespace {

constexpr std::int16_t kFirstPort = 1;  // "COM1"
constexpr std::int16_t kLastPort = 4;   // "COM4"
constexpr std::uint32_t kQueueBytes = 2060;
constexpr std::uint32_t kInitialReadTimeoutMs = 1000;
constexpr std::int16_t kNoStatus = -1;

void PrepareForOpen(CommLink& link) {
  CommClose(link);
  link.Port.cancel = &link.CancelRequest;
  link.LastStatus = kNoStatus;
}

}  // namespace

void LinkInit(CommLink& link) {
  link.Port = port::Port{};
  link.ReplyLength = 0;
  link.LastStatus = kNoStatus;
  link.Baud = 0;
  link.Gone = false;
  link.CallFace = Face::kLegacy;
  link.Trace = nullptr;
  link.TraceUser = nullptr;
  link.CloseWhenDone = false;
  sync::LockInit(link.Lock);
  link.CancelRequest.signal.store(sync::SignalCreate(), std::memory_order_release);
}

void LinkDestroy(CommLink& link) {
  sync::SignalDestroy(link.CancelRequest.signal.exchange(sync::kNoSignal));
  sync::LockDestroy(link.Lock);
}

Call::Call(CommLink& link, Face face, Kind kind) : link_(link), refusal_(kOk), holds_(true) {
  switch (sync::TakeTurn(link_.Lock, kind == Kind::kClose)) {
    case sync::Turn::kTaken:
      break;
    case sync::Turn::kVoided:
      refusal_ = kCancelled;
      break;
    case sync::Turn::kReentered:
      refusal_ = kReentered;
      holds_ = false;
      return;
  }
  link_.CallFace = face;
  sync::BeginCall(link_.CancelRequest);
}

Call::~Call() {
  if (!holds_) return;
  sync::EndCall(link_.CancelRequest);
  const bool close_now = link_.CloseWhenDone;
  link_.CloseWhenDone = false;
  sync::EndTurn(link_.Lock);
  if (close_now) CloseReader(link_);
}

std::int16_t CommConfigure(CommLink& link, std::uint32_t baud) {
  port::Port& port = link.Port;
  if (!port.backend->SetQueueSizes(port, kQueueBytes, kQueueBytes)) return kOpenFailed;
  port.backend->SetReadTimeout(port, kInitialReadTimeoutMs);
  if (!port.backend->LoadLineSettings(port)) return kOpenFailed;
  if (!port.backend->StoreLineSettings(port, baud)) return kOpenFailed;
  link.Baud = baud;
  return kOk;
}

std::int16_t CommOpen(CommLink& link, std::int16_t number, std::uint32_t baud) {
  if (number < kFirstPort || number > kLastPort) return kOutOfRange;
  // A port opened earlier is released first: left open, the process would
  // hold it with no way to reach or close it, and could not open it again.
  PrepareForOpen(link);
  if (port::OpenNumbered(link.Port, number) != port::OpenResult::kOpened) return kOpenFailed;
  return CommConfigure(link, baud);
}

std::int16_t CommOpenAsItIs(CommLink& link, const char* name) {
  PrepareForOpen(link);
  return port::OpenNamed(link.Port, name) == port::OpenResult::kOpened ? kOk : kOpenFailed;
}

std::int16_t CommOpenNamed(CommLink& link, const char* name, std::uint32_t baud) {
  const std::int16_t opened = CommOpenAsItIs(link, name);
  return opened == kOk ? CommConfigure(link, baud) : opened;
}

void CommClose(CommLink& link) {
  if (!IsOpen(link)) return;
  link.Port.backend->Close(link.Port);
  link.Port.handle = port::kNoPort;
  link.Port.backend = nullptr;
  link.Gone = false;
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
  // turns on at once.
  sync::RequestCancel(link.CancelRequest);
  {
    const Call call(link, Face::kHandle, Call::Kind::kClose);
    if (call.Refusal() == kReentered) {
      link.CloseWhenDone = true;
      return;
    }
    CommClose(link);
  }
  tavor32_reader* reader = ReaderOf(link);
  if (reader != &DefaultReader()) FreeReader(reader);
}

}  // namespace tavor32
