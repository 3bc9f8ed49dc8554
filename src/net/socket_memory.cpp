// SPDX-License-Identifier: Apache-2.0
// The memory socket layer: the socket interface over a scripted server and a
// virtual clock, for unit tests and fuzzing. Control and record:
// memory_socket.h.
#include <cstring>

#include "net/memory_socket.h"
#include "net/socket.h"

namespace tavor32::port::net {

namespace memory {

namespace {

// Plays a scripted server through the socket calls and records what the client does, all in one
// global `state`. QueueSegment lays out the script, Receive hands it over segment by segment, and
// Send counts calls, which is what lets later segments start. Nothing really sleeps: the clock
// moves only when Await, Pause or a silent connect pushes it forward. The calls keep nothing per
// Socket, so every connection shares the same script until Reset clears it.
constexpr std::intptr_t kMemorySocket = 0x534B;
constexpr std::int64_t kNsPerMs = 1'000'000;

struct QueuedSegment {
  std::size_t offset;  // into served
  std::size_t count;
  // Compared with all sends since Reset, not those since the previous segment.
  std::size_t after_sends;
  std::int64_t delay_ns;
  bool close_after;
};

struct State {
  std::uint8_t served[kMaxServerBytes];
  std::size_t served_used;
  QueuedSegment segments[kMaxSegments];
  std::size_t segment_count;
  std::size_t head;          // the segment being delivered
  std::size_t head_read;     // bytes of it read
  bool head_armed;
  std::int64_t head_armed_ns;
  bool server_closed;
  ConnectFault connect_fault;

  std::int64_t now_ns;
  bool connected;
  std::uint8_t sent[kMaxSentBytes];
  std::size_t sent_count;
  std::size_t sends;
  std::size_t connects;
  std::int64_t longest_wait_ns;
};

State state;

// Arms the head segment once its turn has come.
void ArmHead() {
  if (state.head_armed || state.head >= state.segment_count) return;
  if (state.sends < state.segments[state.head].after_sends) return;
  state.head_armed = true;
  state.head_armed_ns = state.now_ns;
}

// When the head segment arrives; false when none is on its way.
bool HeadArrival(std::int64_t* arrival_ns) {
  ArmHead();
  if (!state.head_armed) return false;
  *arrival_ns = state.head_armed_ns + state.segments[state.head].delay_ns;
  return true;
}

}  // namespace

void Reset() { std::memset(&state, 0, sizeof state); }

void SetConnectFault(ConnectFault fault) { state.connect_fault = fault; }

bool QueueSegment(const Segment& segment) {
  // Subtracting from the capacity cannot wrap, as served_used never exceeds it; adding a huge
  // count could. A refused segment changes nothing.
  if (state.segment_count == kMaxSegments || kMaxServerBytes - state.served_used < segment.count) return false;
  if (segment.count != 0) std::memcpy(state.served + state.served_used, segment.bytes, segment.count);
  state.segments[state.segment_count++] = QueuedSegment{state.served_used, segment.count, segment.after_sends,
                                                        static_cast<std::int64_t>(segment.delay_ms) * kNsPerMs,
                                                        segment.close_after};
  state.served_used += segment.count;
  return true;
}

std::uint64_t NowMs() { return static_cast<std::uint64_t>(state.now_ns / kNsPerMs); }
const std::uint8_t* SentBytes() { return state.sent; }
std::size_t SentCount() { return state.sent_count; }
std::size_t SendCount() { return state.sends; }
std::size_t ConnectCount() { return state.connects; }
bool IsConnected() { return state.connected; }
std::uint64_t LongestWaitMs() { return static_cast<std::uint64_t>(state.longest_wait_ns / kNsPerMs); }
// A partly read segment still counts, as head moves on only after its last byte.
std::size_t UnreadSegments() { return state.segment_count - state.head; }

}  // namespace memory

using memory::state;

std::int64_t NowNs() { return state.now_ns; }

Connect ConnectTo(const char*, std::uint16_t, std::int64_t deadline_ns, sync::Cancel* cancel, Socket* out,
                  OpenFailure& why) {
  ++state.connects;
  if (cancel != nullptr && cancel->Requested()) return Connect::kCancelled;
  if (state.connect_fault == memory::ConnectFault::kRefused) {
    why.Fail(OpenReason::kNoConnection, OpenStage::kConnect, 0);
    why.refused = true;
    return Connect::kFailed;
  }
  if (state.connect_fault == memory::ConnectFault::kSilent) {
    // Measured before the clock jumps, since afterwards the distance would be zero.
    if (deadline_ns - state.now_ns > state.longest_wait_ns) state.longest_wait_ns = deadline_ns - state.now_ns;
    if (deadline_ns > state.now_ns) state.now_ns = deadline_ns;
    why.Fail(OpenReason::kNoAnswer, OpenStage::kConnect, 0);
    return Connect::kFailed;
  }
  // The script, the send count and server_closed carry over into a new connection.
  state.connected = true;
  *out = Socket{memory::kMemorySocket, 0};
  return Connect::kConnected;
}

Io Send(Socket&, const std::uint8_t* bytes, std::size_t count, std::size_t* moved) {
  *moved = 0;
  if (state.server_closed) return Io::kClosed;
  const std::size_t room = memory::kMaxSentBytes - state.sent_count;
  // Bytes beyond the record's room are dropped, yet the send reports them all as moved: with room
  // for 3, a send of 5 keeps 3 and reports 5.
  const std::size_t kept = count < room ? count : room;
  if (kept != 0) std::memcpy(state.sent + state.sent_count, bytes, kept);
  state.sent_count += kept;
  ++state.sends;
  *moved = count;
  return Io::kDone;
}

Io Receive(Socket&, std::uint8_t* bytes, std::size_t room, std::size_t* moved) {
  *moved = 0;
  std::int64_t arrival = 0;
  if (memory::HeadArrival(&arrival) && arrival <= state.now_ns) {
    const memory::QueuedSegment& head = state.segments[state.head];
    const std::size_t left = head.count - state.head_read;
    // One call never crosses into the next segment: 10 bytes read with room for 4 come as 4, 4 and
    // 2.
    const std::size_t taken = left < room ? left : room;
    if (taken != 0) std::memcpy(bytes, state.served + head.offset + state.head_read, taken);
    state.head_read += taken;
    *moved = taken;
    if (state.head_read == head.count) {
      // Takes effect with the segment's last bytes, which are still returned as kDone; a later
      // call reports the close.
      state.server_closed = state.server_closed || head.close_after;
      ++state.head;
      state.head_read = 0;
      state.head_armed = false;
    }
    // An empty segment only marks a point in time (or the close).
    if (taken != 0) return Io::kDone;
  }
  return state.server_closed ? Io::kClosed : Io::kWouldBlock;
}

Ready Await(Socket&, bool for_writing, std::int64_t deadline_ns, sync::Cancel* cancel) {
  if (cancel != nullptr && cancel->Requested()) return Ready::kCancelled;
  if (for_writing || state.server_closed) return Ready::kReady;
  // Records how long the caller was willing to wait, even if data comes sooner. At 10 ms, with a
  // deadline of 30 and an arrival at 15, it notes 20 ms and the clock moves to 15.
  if (deadline_ns - state.now_ns > state.longest_wait_ns) state.longest_wait_ns = deadline_ns - state.now_ns;
  std::int64_t arrival = 0;
  if (memory::HeadArrival(&arrival) && arrival <= deadline_ns) {
    // Data that arrived earlier must not turn the clock back.
    if (arrival > state.now_ns) state.now_ns = arrival;
    return Ready::kReady;
  }
  if (deadline_ns > state.now_ns) state.now_ns = deadline_ns;
  return Ready::kTimedOut;
}

// Does not arm the head segment, so a pause alone never starts a delay.
Ready Pause(std::int64_t deadline_ns, sync::Cancel* cancel) {
  if (cancel != nullptr && cancel->Requested()) return Ready::kCancelled;
  if (deadline_ns - state.now_ns > state.longest_wait_ns) state.longest_wait_ns = deadline_ns - state.now_ns;
  if (deadline_ns > state.now_ns) state.now_ns = deadline_ns;
  return Ready::kTimedOut;
}

// Leaves the record in place, so it can be checked after the close.
void Close(Socket& socket) {
  state.connected = false;
  socket = Socket{};
}

}  // namespace tavor32::port::net
