// SPDX-License-Identifier: Apache-2.0
// The memory-backed serial backend: the platform serial interface over
// scripted bytes and a virtual clock, for unit tests and fuzzing. Control and
// record: memory_port.h.
#include <cstring>

#include "port/memory_port.h"
#include "port/port.h"

namespace tavor32::port {

namespace memory {

namespace {

constexpr Handle kMemoryHandle = 0x4D50;  // any value but kNoPort
constexpr int kPortNumbers = 5;           // index 1 to 4; 0 unused
// Replies on the line at once: what the host left unread, an early reply,
// the reply of the receive being prepared.
constexpr std::size_t kLineSegments = 8;

struct QueuedReply {
  std::size_t offset;  // into Served
  std::size_t count;
  std::uint32_t start_delay_ms;
  std::size_t stall_at;
  std::uint32_t stall_ms;
  bool hang_up_after;
  bool early;
  bool wait_fails;
  bool short_writes;
};

struct State {
  // Script.
  std::uint8_t served[kMaxServedBytes];
  std::size_t served_used;
  QueuedReply replies[kMaxReplies];
  std::size_t reply_count;
  std::size_t next_reply;
  bool stream;
  OpenFault open_faults[kPortNumbers];
  std::size_t write_limit;

  // The line: the replies put on it and not yet purged, in order; the
  // first has its next byte at `position`. Empty: silence.
  struct Segment {
    std::size_t reply;
    std::uint64_t base_ms;  // when it was put on the line
  };
  Segment line[kLineSegments];
  std::size_t line_count;
  std::size_t position;
  bool hung_up;
  std::uint64_t now_ms;
  std::uint32_t read_timeout_ms;

  // The port.
  bool open;
  int opened_number;
  std::uint32_t baud;

  // Record.
  std::uint8_t written[kMaxWrittenBytes];
  std::size_t written_kept;
  std::size_t written_total;
  WriteRecord writes[kMaxWrites];
  std::size_t write_count;
  ReceiveRecord receives[kMaxReceives];
  std::size_t receive_count;
  bool in_receive;
  std::size_t unprepared_reads;
  std::size_t misdirected;
  std::size_t opens;
  std::size_t closes;
  std::uint64_t paused_ms;
};

State state;

void ClearAll(bool keep_port) {
  const bool open = state.open;
  const int number = state.opened_number;
  const std::uint32_t baud = state.baud;
  std::memset(&state, 0, sizeof state);
  state.write_limit = static_cast<std::size_t>(-1);
  if (keep_port) {
    state.open = open;
    state.opened_number = number;
    state.baud = baud;
  }
}

struct Init {
  Init() { ClearAll(false); }
} init;

bool Mine(Handle port) {
  if (state.open && port == kMemoryHandle) return true;
  ++state.misdirected;
  return false;
}

ReceiveRecord* CurrentReceive() {
  if (!state.in_receive || state.receive_count == 0 || state.receive_count > kMaxReceives) return nullptr;
  return &state.receives[state.receive_count - 1];
}

// Puts a reply on the line behind whatever is still there unread: nothing
// but a purge takes bytes off the line. A line that is full keeps its
// oldest replies.
void PutOnLine(std::size_t reply) {
  if (state.line_count == kLineSegments) return;
  if (state.line_count == 0) state.position = 0;
  state.line[state.line_count++] = State::Segment{reply, state.now_ms};
}

// The first reply on the line whose bytes are not all read, after dropping
// the ones read whole; nullptr for an empty line. A reply read whole that
// hangs up after its last byte stays first: the device is gone behind it.
const State::Segment* Current() {
  while (state.line_count > 0) {
    const State::Segment& first = state.line[0];
    const QueuedReply& reply = state.replies[first.reply];
    if (state.position < reply.count || reply.hang_up_after || state.line_count == 1) return &first;
    for (std::size_t i = 1; i < state.line_count; ++i) state.line[i - 1] = state.line[i];
    --state.line_count;
    state.position = 0;
  }
  return nullptr;
}

// Arrival time of the next byte on the line; false when no byte is left.
bool NextArrival(std::uint64_t* arrival) {
  const State::Segment* current = Current();
  if (current == nullptr) return false;
  const QueuedReply& reply = state.replies[current->reply];
  if (state.position >= reply.count) return false;
  std::uint64_t at = current->base_ms + reply.start_delay_ms;
  if (state.position >= reply.stall_at) at += reply.stall_ms;
  *arrival = at;
  return true;
}

// The next byte on the line, which has arrived.
std::uint8_t TakeByte() {
  const State::Segment* current = Current();
  return state.served[state.replies[current->reply].offset + state.position++];
}

// The reply on the line has no byte left and hangs up after it: the device
// is gone once its last byte is out, if that is within `within_ms`.
bool HangsUpWithin(std::uint32_t within_ms) {
  const State::Segment* current = Current();
  if (current == nullptr) return false;
  const QueuedReply& reply = state.replies[current->reply];
  if (state.position < reply.count || !reply.hang_up_after) return false;
  std::uint64_t at = current->base_ms + reply.start_delay_ms;
  if (reply.count > reply.stall_at) at += reply.stall_ms;
  if (at > state.now_ms + within_ms) return false;
  if (at > state.now_ms) state.now_ms = at;
  state.hung_up = true;
  return true;
}

// A purge throws away what is on the line. A reply there that ends in a
// hang-up has by then gone out whole: the device is gone.
void PurgeLine() {
  if (state.stream) return;
  for (std::size_t i = 0; i < state.line_count; ++i) {
    if (state.replies[state.line[i].reply].hang_up_after) state.hung_up = true;
  }
  state.line_count = 0;
  state.position = 0;
}

}  // namespace

void Reset() { ClearAll(true); }

bool QueueReply(const Reply& reply) {
  if (state.reply_count >= kMaxReplies || reply.count > kMaxServedBytes - state.served_used) return false;
  QueuedReply& queued = state.replies[state.reply_count++];
  queued = QueuedReply{state.served_used, reply.count, reply.start_delay_ms, reply.stall_at,
                       reply.stall_ms, reply.hang_up_after, reply.early,
                       reply.wait_fails, reply.short_writes};
  if (reply.count != 0) std::memcpy(&state.served[state.served_used], reply.bytes, reply.count);
  state.served_used += reply.count;
  return true;
}

bool ServeStream(const std::uint8_t* bytes, std::size_t count, bool hang_up_after) {
  Reply reply;
  reply.bytes = bytes;
  reply.count = count;
  reply.stall_at = count;
  reply.hang_up_after = hang_up_after;
  if (state.reply_count != 0 || !QueueReply(reply)) return false;
  state.stream = true;
  state.next_reply = 1;
  state.line_count = 0;
  PutOnLine(0);
  return true;
}

void SetOpenFault(int number, OpenFault fault) {
  if (number > 0 && number < kPortNumbers) state.open_faults[number] = fault;
}

void SetWriteLimit(std::size_t limit) { state.write_limit = limit; }

std::uint64_t NowMs() { return state.now_ms; }

std::size_t WriteCount() { return state.write_count; }
WriteRecord WriteAt(std::size_t index) { return index < state.write_count && index < kMaxWrites ? state.writes[index] : WriteRecord{0, 0}; }
const std::uint8_t* WrittenBytes() { return state.written; }
std::size_t TotalWrittenBytes() { return state.written_total; }

std::size_t ReceiveCount() { return state.receive_count; }
ReceiveRecord ReceiveAt(std::size_t index) {
  return index < state.receive_count && index < kMaxReceives ? state.receives[index] : ReceiveRecord{};
}

std::size_t UnpreparedReads() { return state.unprepared_reads; }
std::size_t MisdirectedCalls() { return state.misdirected; }
std::size_t OpenCount() { return state.opens; }
std::size_t CloseCount() { return state.closes; }
bool IsOpen() { return state.open; }
int OpenedNumber() { return state.opened_number; }
std::uint32_t Baud() { return state.baud; }
std::uint64_t PausedMs() { return state.paused_ms; }
std::size_t UnservedReplies() { return state.stream ? 0 : state.reply_count - state.next_reply; }

}  // namespace memory

using namespace memory;

namespace {


// A set-up step: fails at `stage` when the port is not the open one, or when
// the script makes `fault` its fault.
bool SetupStep(Port& port, OpenFault fault, OpenStage stage, OpenFailure& why) {
  if (Mine(port.handle) && state.open_faults[state.opened_number] != fault) return true;
  why.Fail(OpenReason::kSetup, stage, 0);
  return false;
}

bool SetQueueSizes(Port& port, std::uint32_t, std::uint32_t, OpenFailure& why) {
  return SetupStep(port, OpenFault::kQueueSizes, OpenStage::kQueueSizes, why);
}

void SetReadTimeout(Port& port, std::uint32_t milliseconds) {
  if (!Mine(port.handle)) return;
  state.read_timeout_ms = milliseconds;
  if (ReceiveRecord* receive = CurrentReceive()) receive->last_read_timeout_ms = milliseconds;
}

bool LoadLineSettings(Port& port, OpenFailure& why) {
  return SetupStep(port, OpenFault::kLoadSettings, OpenStage::kReadSettings, why);
}

bool StoreLineSettings(Port& port, std::uint32_t baud, OpenFailure& why) {
  if (!SetupStep(port, OpenFault::kStoreSettings, OpenStage::kWriteSettings, why)) return false;
  state.baud = baud;
  return true;
}

void Purge(Port& port) {
  if (!Mine(port.handle)) return;
  PurgeLine();
}

// A receive preparation is recorded, purges the line, sets the read time-out
// and puts the next scripted reply on the line.
void PrepareReceive(Port& port, std::uint32_t read_timeout_ms) {
  if (!Mine(port.handle)) return;
  if (state.receive_count < kMaxReceives) {
    state.receives[state.receive_count] = ReceiveRecord{state.now_ms, 0, 0, 0, 0};
  }
  ++state.receive_count;
  state.in_receive = true;
  PurgeLine();
  SetReadTimeout(port, read_timeout_ms);
  if (ReceiveRecord* receive = CurrentReceive()) {
    receive->read_timeout_ms = state.read_timeout_ms;
    receive->last_read_timeout_ms = state.read_timeout_ms;
  }
  if (state.stream) return;
  // A vanished device answers nothing more.
  if (!state.hung_up && state.next_reply < state.reply_count) PutOnLine(state.next_reply++);
}

Transfer Write(Port& port, const std::uint8_t* bytes, std::size_t count, std::size_t* written) {
  *written = 0;
  if (!Mine(port.handle)) return Transfer::kFailed;
  state.in_receive = false;  // reads from now on belong to the next preparation
  // A reply that ends in a hang-up has gone out whole by the time the next
  // request is written: the device is gone, purged or not.
  if (!state.stream) {
    for (std::size_t i = 0; i < state.line_count; ++i) {
      if (state.replies[state.line[i].reply].hang_up_after) state.hung_up = true;
    }
  }
  if (state.hung_up) return Transfer::kGone;
  std::size_t taken = count < state.write_limit ? count : state.write_limit;
  if (!state.stream && state.next_reply < state.reply_count && state.replies[state.next_reply].short_writes) {
    taken = count / 2 < taken ? count / 2 : taken;
  }
  if (state.write_count < kMaxWrites) {
    const std::size_t room = kMaxWrittenBytes - state.written_kept;
    const std::size_t kept = taken < room ? taken : room;
    if (kept != 0) std::memcpy(&state.written[state.written_kept], bytes, kept);
    state.writes[state.write_count] = WriteRecord{state.written_kept, kept};
    state.written_kept += kept;
  }
  ++state.write_count;
  state.written_total += taken;
  *written = taken;
  if (!state.stream && state.next_reply < state.reply_count && state.replies[state.next_reply].early) {
    PutOnLine(state.next_reply++);
  }
  return Transfer::kDone;
}

CharWait AwaitCharacter(Port& port, std::uint32_t milliseconds) {
  if (!Mine(port.handle)) return CharWait::kFailed;
  if (ReceiveRecord* receive = CurrentReceive()) receive->first_wait_ms = milliseconds;
  // A vanished device wakes the wait at once.
  if (state.hung_up || HangsUpWithin(milliseconds)) return CharWait::kGone;
  if (const State::Segment* current = Current(); current != nullptr && state.replies[current->reply].wait_fails) {
    return CharWait::kFailed;
  }
  std::uint64_t arrival = 0;
  if (NextArrival(&arrival) && arrival <= state.now_ms + milliseconds) {
    if (arrival > state.now_ms) state.now_ms = arrival;
    return CharWait::kArrived;
  }
  state.now_ms += milliseconds;
  return CharWait::kTimedOut;
}

ByteRead ReadByte(Port& port, std::uint8_t* out) {
  if (!Mine(port.handle)) return ByteRead::kFailed;
  if (ReceiveRecord* receive = CurrentReceive()) {
    ++receive->reads;
  } else {
    ++state.unprepared_reads;
  }
  if (state.hung_up || HangsUpWithin(state.read_timeout_ms)) return ByteRead::kGone;
  std::uint64_t arrival = 0;
  if (NextArrival(&arrival) && arrival <= state.now_ms + state.read_timeout_ms) {
    if (arrival > state.now_ms) state.now_ms = arrival;
    *out = TakeByte();
    return ByteRead::kByte;
  }
  state.now_ms += state.read_timeout_ms;
  return ByteRead::kNoByte;
}

// Served bytes arrive when the script says; there is nothing to gather.
void ExpectRun(Port& port, std::size_t) { Mine(port.handle); }

void ClearError(Port& port) { Mine(port.handle); }

void Close(Port& port) {
  if (!Mine(port.handle)) return;
  state.open = false;
  state.in_receive = false;
  ++state.closes;
}

constexpr Backend kMemoryBackend = {
    .set_queue_sizes = SetQueueSizes,
    .load_line_settings = LoadLineSettings,
    .store_line_settings = StoreLineSettings,
    .purge_for_request = Purge,
    .write = Write,
    .prepare_receive = PrepareReceive,
    .set_read_timeout = SetReadTimeout,
    .await_character = AwaitCharacter,
    .read_byte = ReadByte,
    .expect_run = ExpectRun,
    .clear_error = ClearError,
    .close = Close,
};

bool OpenMemoryPort(Port& port, int number, OpenFailure& why) {
  char name[] = "COM0";
  name[3] = static_cast<char>('0' + (number > 0 && number < kPortNumbers ? number : 0));
  why.Trying(name);
  if (state.open) {  // held: by ourselves
    why.Fail(OpenReason::kHeld, OpenStage::kExclusive, 0);
    return false;
  }
  if (number <= 0 || number >= kPortNumbers || state.open_faults[number] == OpenFault::kAbsent) {
    why.Fail(OpenReason::kMissing, OpenStage::kOpen, 0);
    return false;
  }
  state.open = true;
  state.opened_number = number;
  state.baud = 0;
  // The device is back, with nothing on the line yet; a stream goes on where
  // it was.
  state.hung_up = false;
  if (!state.stream) state.line_count = 0;
  ++state.opens;
  port.backend = &kMemoryBackend;
  port.handle = kMemoryHandle;
  return true;
}

}  // namespace

bool OpenNumbered(Port& port, int number, OpenFailure& why) { return OpenMemoryPort(port, number, why); }

bool OpenNamed(Port& port, const char* name, OpenFailure& why) {
  if (bool opened = false; OpenNetworkPort(port, name, &opened, why)) return opened;
  // "COM1" to "COM4", as the legacy ports are numbered.
  if ((name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') && (name[2] == 'M' || name[2] == 'm') &&
      name[3] >= '1' && name[3] < '0' + kPortNumbers && name[4] == '\0') {
    return OpenMemoryPort(port, name[3] - '0', why);
  }
  why.Set(OpenReason::kName, OpenStage::kName, 0, name);
  return false;
}

const char* NamesTaken() { return "COM1 to COM4"; }

void ShowWaitCursor() {}

std::uint64_t MonotonicMs() { return state.now_ms; }

// The pause runs the virtual clock on.
void Pause(std::uint32_t milliseconds) {
  state.now_ms += milliseconds;
  state.paused_ms += milliseconds;
}

}  // namespace tavor32::port
