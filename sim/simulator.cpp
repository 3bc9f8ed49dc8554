// SPDX-License-Identifier: Apache-2.0
// The device model served on a pseudo-terminal by one background thread.
//
// The thread polls the pty master and a wake-up eventfd. Request bytes are
// fed to the model one at a time against a clock of the incoming line: each
// byte occupies the line for 10 bit times at the speed the pty is set to, so
// a reply starts where the request's last byte would have ended on a real
// line, plus the processing delay. Reply bytes go out one per write, byte i
// when its own 10 bit times have ended, on an absolute schedule, so the
// timing never drifts. A request that begins while a reply is still going
// out cuts that reply short: the device abandons its answer and serves the
// new command.
//
// The host purges its input after it writes a request, and a reply that
// arrives before that purge is lost. On a real line the request's own line
// time keeps the reply back; on a pty a host thread that is held up between
// its write and its purge (a loaded machine, a sanitizer build) would lose
// replies at random. The master runs in packet mode, so every input flush of
// the host shows up here, and the device sends a reply once more, from its
// start, only when the flush can have been nothing but that late receive
// preparation:
// - it flushed the host's input alone (a close or a reset of the line, as a
//   serial server does when its client leaves, flushes both directions);
// - the host had read none of the reply: the host's input is watched while a
//   reply is out, and a reply the host has taken bytes of is never sent again;
// - no new request follows within kFlushSettle (the purge before a request).
// So a reply goes out twice only to a host that is still waiting for it, and
// never lands in front of a later client of the same line.
//
// A host flush can land between the thread's look at its input and its next
// write, and the byte written then comes after it. So whatever the host has
// not read of a reply that goes out again, or that a new request cuts short,
// is taken back first (a flush of the slave's input from our side, whose
// notice is ours, not the host's): the host never reads part of a reply
// before the reply, such as its 'S' twice.
//
// The host keeps its own descriptor on the slave open for its whole life.
// Without it, the master would report POLLHUP (and reads EIO) whenever the
// library has the slave closed.
#include "simulator.h"

#include "pty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tavor32::sim {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr int kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
constexpr std::uint32_t kInitialBaud = 2400;
constexpr speed_t kInitialSpeed = B2400;
// A master that reports an error is polled again only after this pause, so
// that a failing line cannot make the thread spin.
constexpr auto kErrorBackoff = std::chrono::milliseconds(10);
constexpr std::size_t kReadChunk = 4096;
// A host that purges and then sends has moved on to its next request; one that
// purges and sends nothing within this time is waiting for the reply it lost.
constexpr auto kFlushSettle = std::chrono::milliseconds(50);
// How often, and for how long after its last byte, the host's input is
// looked at to learn whether the host has taken a reply.
constexpr auto kTakenCheck = std::chrono::milliseconds(1);
constexpr auto kTakenWatch = std::chrono::milliseconds(2000);
// A receiver forgets a partial request after the line has been idle for 20
// byte times, and never sooner than this: a host held up between the writes
// of one request (the magnetic write is four) on a loaded machine must not
// lose it.
constexpr int kIdleGapBytes = 20;
constexpr auto kMinimumIdleGap = std::chrono::milliseconds(100);
// A device that vanishes after k bytes has put those k bytes on the line; a
// pty hang-up would throw away what the host has not read yet. So the master
// closes once the slave's input is empty (checked at this interval, and for
// at most kDrainLimit when the host stops reading).
constexpr auto kDrainCheck = std::chrono::milliseconds(1);
constexpr auto kDrainLimit = std::chrono::milliseconds(1000);

struct SpeedEntry {
  speed_t speed;
  std::uint32_t baud;
};
constexpr std::array<SpeedEntry, 19> kSpeeds{{{B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},
                                              {B150, 150},     {B200, 200},       {B300, 300},       {B600, 600},
                                              {B1200, 1200},   {B1800, 1800},     {B2400, 2400},     {B4800, 4800},
                                              {B9600, 9600},   {B19200, 19200},   {B38400, 38400},   {B57600, 57600},
                                              {B115200, 115200}, {B230400, 230400}, {B460800, 460800}}};

std::uint32_t BaudOf(speed_t speed) {
  for (const SpeedEntry& entry : kSpeeds) {
    if (entry.speed == speed) return entry.baud;
  }
  return 0;
}

nanoseconds ByteTime(std::uint32_t baud) {
  return nanoseconds(static_cast<std::int64_t>(kBitsPerByte) * 1'000'000'000 / (baud != 0 ? baud : kInitialBaud));
}

[[noreturn]] void Fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// A reply on its way out.
struct Outgoing {
  std::vector<std::uint8_t> bytes;
  std::size_t limit = 0;             // bytes that go out: all, or up to a hang-up
  bool hang_up = false;              // the device vanishes after `limit` bytes
  std::size_t sent = 0;
  Clock::time_point start;           // paced: byte i is written at start + (i + 1) byte times
  nanoseconds byte_time{0};          // zero: everything at `start`, in one write
  bool lost_early = false;           // early reply: gone before the host was ready
  bool resendable = true;            // sent again once if the host's late purge took it
};

}  // namespace

struct Simulator::Impl {
  explicit Impl(SimulatorOptions opts) : options(std::move(opts)), model(options.processing_delay) {}

  void Open();
  void MakeLink();
  void RemoveLink() const;
  void Serve();
  void ReadInput(Clock::time_point now);
  void TakeData(std::span<const std::uint8_t> bytes, Clock::time_point now);
  void HostFlushed(std::uint8_t status, Clock::time_point now);
  int HostUnread() const;
  int HostUnreadLanded() const;
  void WatchHostInput(Clock::time_point now);
  void ForgetLastReply();
  void TakeBackUnread();
  void ResendIfDue(Clock::time_point now);
  void Schedule(const Transmission& reply, Clock::time_point arrived, Clock::time_point line_end);
  void WriteDue(Clock::time_point now);
  void CloseMaster();  // with `mutex` held
  void HangUpWhenDrained(Clock::time_point now);
  void Wake() const;
  std::uint32_t ReadBaud() const;  // with `mutex` held

  SimulatorOptions options;
  std::string path;
  int master = -1;
  int slave = -1;  // the host's own, never read
  // After a hang-up: the slave kept open until the simulator ends, so that
  // the terminal's number is not given to a new terminal meanwhile. Its path
  // is gone with the master; a host that opens it again must find nothing,
  // not another program's terminal that got the same number.
  int hung_up_slave = -1;
  int wake = -1;
  bool link_made = false;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  DeviceModel model;
  std::vector<RecordedRequest> requests;
  std::vector<std::uint8_t> received;
  std::optional<Clock::time_point> last_reply_byte;
  std::uint32_t baud = kInitialBaud;
  bool stopping = false;
  bool hang_up_asked = false;
  bool hung_up = false;

  // Host thread only.
  std::deque<Outgoing> outgoing;
  Clock::time_point line_free{};  // when the incoming line has carried every byte read
  Clock::time_point master_retry{};
  std::optional<Clock::time_point> drain_until;  // a hang-up waits for the host to read
  Clock::time_point drain_check{};
  bool want_writable = false;
  bool own_flush_pending = false;  // the next flush notice is TakeBackUnread's
  std::optional<Outgoing> finished;            // the last reply that went out whole
  std::optional<Clock::time_point> resend_at;  // the host purged after our reply: send it again then
  // What the host has done with the reply that is out (live or finished),
  // counted since the reply's start or the last flush: the bytes of it
  // written, and the host's unread input as last seen (-1: not yet).
  bool reply_taken = false;
  std::size_t reply_bytes_out = 0;
  int host_unread_seen = -1;
  std::uint64_t flushes_seen = 0;
  std::optional<Clock::time_point> taken_check;  // the next look at the host's input
  Clock::time_point taken_watch_until{};
  std::thread thread;
};

void Simulator::Impl::Open() {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) Fail("posix_openpt");
  if (grantpt(master) != 0 || unlockpt(master) != 0) Fail("grantpt/unlockpt");
  std::array<char, PATH_MAX> name{};
  if (ptsname_r(master, name.data(), name.size()) != 0) Fail("ptsname_r");
  path = name.data();
  slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) Fail("open pty slave");

  // Raw like a real port set up for binary data, with no XON/XOFF that would
  // swallow reply bytes 0x11 and 0x13.
  termios settings{};
  if (tcgetattr(slave, &settings) != 0) Fail("tcgetattr");
  cfmakeraw(&settings);
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  settings.c_cflag |= CS8 | CLOCAL | CREAD;
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  if (cfsetispeed(&settings, kInitialSpeed) != 0 || cfsetospeed(&settings, kInitialSpeed) != 0 ||
      tcsetattr(slave, TCSANOW, &settings) != 0) {
    Fail("tcsetattr");
  }
  if (fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) Fail("fcntl");
  const int packet_mode = 1;
  if (ioctl(master, TIOCPKT, &packet_mode) != 0) Fail("TIOCPKT");
  wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) Fail("eventfd");
}

void Simulator::Impl::MakeLink() {
  if (options.link_path.empty()) return;
  MakePtyLink(options.link_path, path);
  link_made = true;
}

void Simulator::Impl::RemoveLink() const {
  if (link_made) RemovePtyLink(options.link_path, path);
}

std::uint32_t Simulator::Impl::ReadBaud() const {
  termios settings{};
  if (master < 0 || tcgetattr(master, &settings) != 0) return baud;
  return BaudOf(cfgetospeed(&settings));
}

void Simulator::Impl::Wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = write(wake, &one, sizeof one);
}

void Simulator::Impl::CloseMaster() {
  if (master >= 0) close(master);
  if (slave >= 0) hung_up_slave = slave;
  master = slave = -1;
  hung_up = true;
  outgoing.clear();
  ForgetLastReply();
  drain_until.reset();
  changed.notify_all();
}

void Simulator::Impl::HangUpWhenDrained(Clock::time_point now) {
  if (!drain_until || now < drain_check) return;
  int unread = 0;
  if (master >= 0 && ioctl(slave, FIONREAD, &unread) == 0 && unread > 0 && now < *drain_until) {
    drain_check = now + kDrainCheck;
    return;
  }
  drain_until.reset();
  std::lock_guard lock(mutex);
  CloseMaster();
}

void Simulator::Impl::Serve() {
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (hang_up_asked && !hung_up) CloseMaster();
    }
    const Clock::time_point now = Clock::now();
    WatchHostInput(now);
    ResendIfDue(now);
    WriteDue(now);
    HangUpWhenDrained(now);

    std::optional<Clock::time_point> deadline;
    if (!outgoing.empty() && !want_writable && !resend_at) {
      const Outgoing& next = outgoing.front();
      deadline = next.start + next.byte_time * static_cast<std::int64_t>(next.sent + 1);
      if (next.byte_time.count() == 0) deadline = next.start;
    }
    if (drain_until && (!deadline || drain_check < *deadline)) deadline = drain_check;
    if (resend_at && (!deadline || *resend_at < *deadline)) deadline = resend_at;
    if (taken_check && (!deadline || *taken_check < *deadline)) deadline = taken_check;
    std::array<pollfd, 2> fds{{{wake, POLLIN, 0}, {-1, 0, 0}}};
    const bool master_usable = master >= 0 && now >= master_retry;
    if (master >= 0 && !master_usable && (!deadline || master_retry < *deadline)) deadline = master_retry;
    if (master_usable) fds[1] = {master, static_cast<short>(POLLIN | (want_writable ? POLLOUT : 0)), 0};

    timespec timeout{};
    if (deadline) {
      const auto left = std::max(nanoseconds(0), std::chrono::duration_cast<nanoseconds>(*deadline - Clock::now()));
      timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    }
    const int ready = ppoll(fds.data(), master_usable ? 2 : 1, deadline ? &timeout : nullptr, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Fail("ppoll");
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t ignored = read(wake, &count, sizeof count);
    }
    if (!master_usable) continue;
    if (fds[1].revents & POLLOUT) want_writable = false;
    if (fds[1].revents & (POLLIN | POLLPRI)) {
      ReadInput(Clock::now());
    } else if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      master_retry = Clock::now() + kErrorBackoff;
    }
  }
}

// In packet mode each read brings either one status byte or TIOCPKT_DATA and
// the data after it.
void Simulator::Impl::ReadInput(Clock::time_point now) {
  std::array<std::uint8_t, kReadChunk + 1> chunk{};
  for (;;) {
    const ssize_t count = read(master, chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) return;
    if (count <= 0) {
      // EIO: no slave side at the moment.
      master_retry = now + kErrorBackoff;
      return;
    }
    if (chunk[0] != TIOCPKT_DATA) {
      if ((chunk[0] & TIOCPKT_FLUSHREAD) != 0 && std::exchange(own_flush_pending, false)) continue;
      if (chunk[0] & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE)) HostFlushed(chunk[0], now);
      continue;
    }
    if (count > 1) TakeData(std::span(chunk.data() + 1, static_cast<std::size_t>(count - 1)), now);
  }
}

void Simulator::Impl::TakeData(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  if (options.on_traffic) options.on_traffic(false, bytes);
  // The host has moved on, so nothing of the last reply goes out again; and
  // a host that speaks while the device answers has given up on the answer
  // (a cancelled call, a time-out): the device stops it at once instead of
  // talking over the next request. A device about to vanish still does.
  ForgetLastReply();
  if (!outgoing.empty() && !outgoing.front().hang_up) {
    if (outgoing.front().sent > 0) TakeBackUnread();
    outgoing.clear();
  }
  std::lock_guard lock(mutex);
  baud = ReadBaud();
  const nanoseconds byte_time = ByteTime(baud);
  received.insert(received.end(), bytes.begin(), bytes.end());
  // A client that dropped out mid-request: its part is forgotten, so the
  // next client's request is not taken for the rest of it.
  if (model.InRequest() && now - line_free >= std::max<nanoseconds>(kIdleGapBytes * byte_time, kMinimumIdleGap)) {
    model.ForgetPartial();
  }
  line_free = std::max(line_free, now);
  for (const std::uint8_t& byte : bytes) {
    line_free += byte_time;
    for (HandledRequest& handled : model.Feed(std::span(&byte, 1))) {
      requests.push_back(RecordedRequest{std::move(handled.bytes), baud, now});
      outgoing.clear();
      // A device that is about to vanish answers nothing more.
      if (handled.reply && !drain_until) Schedule(*handled.reply, now, line_free);
    }
  }
  changed.notify_all();
}

void Simulator::Impl::ForgetLastReply() {
  finished.reset();
  resend_at.reset();
  taken_check.reset();
  reply_taken = false;
  reply_bytes_out = 0;
  host_unread_seen = -1;
}

int Simulator::Impl::HostUnread() const {
  int unread = 0;
  if (slave < 0 || ioctl(slave, FIONREAD, &unread) != 0) return 0;
  return unread;
}

// The host's unread input with everything written to the master in it. A
// write reaches the slave's input a little later (a kernel work queue), and
// a poll of an empty input waits for that; an input that holds bytes may
// still miss the latest ones, which only makes the count grow later.
int Simulator::Impl::HostUnreadLanded() const {
  const int unread = HostUnread();
  if (unread != 0 || slave < 0) return unread;
  pollfd input{slave, POLLIN, 0};
  poll(&input, 1, 0);
  return HostUnread();
}

// The host has taken bytes of the reply when its input, counted with no
// flush in between, holds less than it did when last seen, or nothing at
// all after bytes of the reply went into it. The input is counted first and
// the master read after: a flush that emptied it before the count shows up
// in that read.
void Simulator::Impl::WatchHostInput(Clock::time_point now) {
  if (!taken_check || now < *taken_check) return;
  taken_check.reset();
  const int unread = HostUnreadLanded();
  const std::uint64_t flushes = flushes_seen;
  ReadInput(now);
  if (flushes_seen != flushes || (outgoing.empty() && !finished)) return;
  if ((unread == 0 && reply_bytes_out > 0) || (host_unread_seen >= 0 && unread < host_unread_seen)) {
    reply_taken = true;
    resend_at.reset();
    return;
  }
  host_unread_seen = unread;
  if (now < taken_watch_until) taken_check = now + kTakenCheck;
}

// A flush of both directions is a close or a reset of the line: nothing of
// the last reply is sent again. A flush of the host's input alone may be its
// late receive preparation, if the host had read none of the reply and it
// took reply bytes: one while a reply is going out or after it went out
// whole, never the early reply's own.
void Simulator::Impl::HostFlushed(std::uint8_t status, Clock::time_point now) {
  ++flushes_seen;
  if (drain_until) return;
  if (status & TIOCPKT_FLUSHWRITE) {
    ForgetLastReply();
    if (!outgoing.empty()) outgoing.front().resendable = false;
    return;
  }
  reply_bytes_out = 0;
  host_unread_seen = HostUnread();
  if (resend_at || reply_taken) return;
  const bool live = !outgoing.empty() && outgoing.front().sent > 0;
  if ((live && outgoing.front().resendable) || (outgoing.empty() && finished)) {
    resend_at = now + kFlushSettle;
    // What the host has not read of it is taken back, such as a byte written
    // after the flush and before it was seen: the reply comes again whole,
    // with nothing of it before. The host may still take what came after the
    // flush: then it was no receive preparation.
    TakeBackUnread();
    host_unread_seen = 0;
    taken_check = now + kTakenCheck;
  }
}

// A host flush at the same moment as ours is told in the same notice and
// lost with it, which does no harm: it finds no reply of ours going out.
void Simulator::Impl::TakeBackUnread() {
  if (slave >= 0 && tcflush(slave, TCIFLUSH) == 0) own_flush_pending = true;
}

void Simulator::Impl::ResendIfDue(Clock::time_point now) {
  if (!resend_at || now < *resend_at) return;
  resend_at.reset();
  if (reply_taken || (outgoing.empty() && !finished)) return;
  Outgoing again = outgoing.empty() ? *finished : outgoing.front();
  again.sent = 0;
  again.start = now;
  again.resendable = false;
  outgoing.clear();
  ForgetLastReply();
  outgoing.push_back(std::move(again));
}

void Simulator::Impl::Schedule(const Transmission& reply, Clock::time_point arrived, Clock::time_point line_end) {
  Outgoing out;
  out.bytes = reply.bytes;
  out.limit = std::min(out.bytes.size(), reply.hang_up_after.value_or(out.bytes.size()));
  out.hang_up = reply.hang_up_after.has_value();
  if (reply.early) {
    out.start = arrived;
    out.lost_early = true;
    out.resendable = false;
  } else if (!options.pacing) {
    out.start = arrived + reply.delay;
  } else {
    out.start = line_end + reply.delay;
    if (reply.paced) out.byte_time = ByteTime(baud);
  }
  outgoing.push_back(std::move(out));
}

void Simulator::Impl::WriteDue(Clock::time_point now) {
  bool input_read = false;
  while (!outgoing.empty() && master >= 0 && !want_writable && !resend_at) {
    Outgoing& out = outgoing.front();
    const bool paced = out.byte_time.count() != 0;
    if (out.sent < out.limit) {
      const Clock::time_point due = paced ? out.start + out.byte_time * static_cast<std::int64_t>(out.sent + 1)
                                          : out.start;
      if (now < due) return;
      if (!input_read) {
        // A flush or a request that is already waiting happened before this
        // write, not after it.
        ReadInput(now);
        input_read = true;
        continue;
      }
      input_read = false;
      const std::size_t count = paced ? 1 : out.limit - out.sent;
      // An early reply is on the line while the host is still sending its
      // request, so the host's receive preparation throws it away. A pty has
      // no line time to put it there first, and writing it and then flushing
      // the host side on its behalf would race the host's read: it counts as
      // sent, and lost, without reaching the pty.
      std::size_t sent_now = count;
      if (!out.lost_early) {
        if (out.sent == 0) {
          reply_taken = false;
          reply_bytes_out = 0;
          host_unread_seen = HostUnread();
        }
        const ssize_t written = write(master, out.bytes.data() + out.sent, count);
        if (written < 0) {
          if (errno == EAGAIN) {
            want_writable = true;
          } else if (errno != EINTR) {
            master_retry = now + kErrorBackoff;
            outgoing.pop_front();
          }
          return;
        }
        sent_now = static_cast<std::size_t>(written);
        reply_bytes_out += sent_now;
        taken_check = now + kTakenCheck;
        taken_watch_until = now + kTakenWatch;
      }
      if (options.on_traffic) options.on_traffic(true, std::span(out.bytes.data() + out.sent, sent_now));
      out.sent += sent_now;
      if (out.sent < out.limit) continue;
    }
    std::lock_guard lock(mutex);
    if (out.limit > 0) last_reply_byte = Clock::now();
    if (out.hang_up) {
      outgoing.clear();
      drain_until = now + kDrainLimit;
      drain_check = now + kDrainCheck;
      return;
    }
    if (out.resendable) finished = std::move(out);
    outgoing.pop_front();
  }
}

Simulator::Simulator(SimulatorOptions options) : impl_(new Impl(std::move(options))) {
  try {
    impl_->Open();
    impl_->MakeLink();
    impl_->thread = std::thread([impl = impl_] { impl->Serve(); });
  } catch (...) {
    for (const int fd : {impl_->master, impl_->slave, impl_->hung_up_slave, impl_->wake}) {
      if (fd >= 0) close(fd);
    }
    delete impl_;
    throw;
  }
}

Simulator::~Simulator() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->Wake();
  impl_->thread.join();
  for (const int fd : {impl_->master, impl_->slave, impl_->hung_up_slave, impl_->wake}) {
    if (fd >= 0) close(fd);
  }
  impl_->RemoveLink();
  delete impl_;
}

const std::string& Simulator::Path() const { return impl_->path; }

void Simulator::Edit(const std::function<void(DeviceState&)>& change) {
  std::lock_guard lock(impl_->mutex);
  change(impl_->model.State());
}

DeviceState Simulator::Snapshot() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->model.State();
}

void Simulator::Script(int command, int occurrence, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->model.Script(command, occurrence, std::move(fault));
}

void Simulator::ClearScript() {
  std::lock_guard lock(impl_->mutex);
  impl_->model.ClearScript();
}

std::vector<RecordedRequest> Simulator::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<std::uint8_t> Simulator::ReceivedBytes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

void Simulator::ClearRecord() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
  impl_->received.clear();
  impl_->last_reply_byte.reset();
}

bool Simulator::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

std::uint32_t Simulator::Baud() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ReadBaud();
}

std::optional<std::chrono::steady_clock::time_point> Simulator::LastReplyByteWritten() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_reply_byte;
}

void Simulator::HangUp() {
  std::unique_lock lock(impl_->mutex);
  impl_->hang_up_asked = true;
  impl_->Wake();
  impl_->changed.wait(lock, [&] { return impl_->hung_up; });
}

void Simulator::ReleaseAbandonedHold() {
  std::lock_guard lock(impl_->mutex);
  const int fd = impl_->slave;
  int exclusive = 0;
  if (fd < 0 || ioctl(fd, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) return;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return;  // held: the flag is its holder's
  flock(fd, LOCK_UN);
  ioctl(fd, TIOCNXCL);
}

}  // namespace tavor32::sim
