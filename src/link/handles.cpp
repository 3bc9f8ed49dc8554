// The reader handles: opening and closing readers, cancel, the default
// reader, diagnostics, and the library's version and result texts.
#include <atomic>
#include <cstdlib>
#include <new>

#include "faces.h"
#include "link/default_reader.h"
#include "link/link.h"
#include "status.h"

namespace tavor32 {

namespace {

// Packs the version into one number, so that a later version compares greater: 1.2.3 gives
// 0x010203. Minor and patch must each stay below 256, or they spill into the field above.
constexpr std::uint32_t kVersion =
    (TAVOR32_VERSION_MAJOR << 16) | (TAVOR32_VERSION_MINOR << 8) | TAVOR32_VERSION_PATCH;

#define TAVOR32_TEXT(x) #x
// The extra macro layer makes the version macros expand to their numbers before # turns them into
// text; TAVOR32_TEXT used directly on one would give its name. The adjacent literals then join, as
// in "1" "." "2" "." "3".
#define TAVOR32_VERSION_TEXT(major, minor, patch) TAVOR32_TEXT(major) "." TAVOR32_TEXT(minor) "." TAVOR32_TEXT(patch)
constexpr char kVersionText[] =
    TAVOR32_VERSION_TEXT(TAVOR32_VERSION_MAJOR, TAVOR32_VERSION_MINOR, TAVOR32_VERSION_PATCH);

bool BaudAccepted(std::uint32_t baud) { return baud == kReaderBaud || baud == kMagstripeBaud; }

struct ResultText {
  std::int16_t result;
  const char* text;
};

constexpr ResultText kResultTexts[] = {
    {TAVOR32_OK, "success"},
    {TAVOR32_OK_ZERO, "success (0): the reader status byte was 0x00 or 0x80, or a block command succeeded"},
    {TAVOR32_ERR_NO_ANSWER, "the magnetic-stripe module sent no answer within 5 s"},
    {TAVOR32_ERR_NO_REPLY, "the reader did not reply within 1 s"},
    {TAVOR32_ERR_EXHAUSTED, "every attempt failed, or no end mark came in the magnetic data"},
    {TAVOR32_ERR_TYPE, "the transponder's type byte is not 'R'"},
    {TAVOR32_ERR_MISMATCH, "the answer does not match what was written"},
    {TAVOR32_ERR_NOT_OPEN, "the port is not open"},
    {TAVOR32_ERR_RANGE, "an argument is out of range"},
    {TAVOR32_ERR_MODE, "the block command's mode is neither 2 nor 3"},
    {TAVOR32_ERR_OPEN, "the port could not be opened or configured"},
    {TAVOR32_ERR_COMM, "communication with the reader failed"},
    {TAVOR32_ERR_CANCELLED, "the call was cancelled"},
    {TAVOR32_ERR_REFUSED, "the reader refused the command"},
    {TAVOR32_ERR_GONE, "the device is gone"},
    {TAVOR32_ERR_REENTERED,
     "refused: a call on a reader from inside one of its own callbacks would wait for the call it came from"},
};

}  // namespace

namespace {

// The default reader is set up by whichever thread first needs it. A guarded
// local static would do the same, but pull a threads library into the
// Windows DLL.
constinit tavor32_reader g_default_reader{};
// The state moves forward only, from kNotMade through kMaking to kMade, so the record is set up
// once.
enum DefaultReaderState : int { kNotMade, kMaking, kMade };
constinit std::atomic<int> g_default_reader_state{kNotMade};

}  // namespace

tavor32_reader& DefaultReader() {
  // The acquire pairs with the release store of kMade: a thread that sees kMade also sees
  // everything LinkInit wrote.
  if (g_default_reader_state.load(std::memory_order_acquire) == kMade) return g_default_reader;
  int expected = kNotMade;
  // One thread wins this exchange and sets the record up. The others yield until kMade, since
  // returning earlier would hand out a reader whose lock is not ready.
  if (g_default_reader_state.compare_exchange_strong(expected, kMaking, std::memory_order_acq_rel)) {
    LinkInit(g_default_reader.link);
    g_default_reader_state.store(kMade, std::memory_order_release);
  } else {
    while (g_default_reader_state.load(std::memory_order_acquire) != kMade) sync::LetOthersRun();
  }
  return g_default_reader;
}

// Unless the reader is the default one, or the close is left to a call in progress, the link is
// freed on return and must not be touched again.
void CloseReader(CommLink& link) {
  // The call in progress ends at its next wait; the calls waiting pass their
  // turns on at once.
  sync::RequestCancel(link.CancelRequest);
  {
    const Call call(link, Face::kHandle, Call::Kind::kClose);
    // A close from a callback runs inside the call that holds the turn, so waiting would never
    // end. The flag leaves the close to that call's end.
    if (call.Refusal() == kReentered) {
      link.CloseWhenDone = true;
      return;
    }
    CommClose(link);
  }
  // The record is released only after the block, because the call's destructor still works on the
  // lock inside it.
  tavor32_reader* reader = ReaderOf(link);
  // The default reader is a static record, not from malloc, so it must not be freed. Its lock
  // stays usable, and the port can be opened again.
  if (reader == &DefaultReader()) return;
  LinkDestroy(link);
  // Undoes the placement new of the open; the memory then goes back through free, as it came from
  // malloc.
  reader->~tavor32_reader();
  std::free(reader);
}

}  // namespace tavor32

using namespace tavor32;

extern "C" {

uint32_t TAVOR32_CALL tavor32_version(void) { return kVersion; }

const char* TAVOR32_CALL tavor32_version_string(void) { return kVersionText; }

const char* TAVOR32_CALL tavor32_strerror(int16_t result) {
  for (const ResultText& entry : kResultTexts) {
    if (entry.result == result) return entry.text;
  }
  return "unknown result";
}

int16_t TAVOR32_CALL tavor32_open(const char* port, uint32_t baud, tavor32_reader** reader) {
  if (reader == nullptr) return kOutOfRange;
  *reader = nullptr;
  if (port == nullptr || !BaudAccepted(baud)) return kOutOfRange;
  void* memory = std::malloc(sizeof(tavor32_reader));
  if (memory == nullptr) return kOpenFailed;
  // Constructing in malloc's memory lets a shortage be returned as a result code, with no
  // exception crossing the C interface.
  auto* opened = new (memory) tavor32_reader;
  LinkInit(opened->link);
  std::int16_t result = kOk;
  {
    const Call call(opened->link, Face::kHandle);
    result = CommOpenNamed(opened->link, port, baud);
    // CommClose does nothing on a link that is not open, so this serves a failure before or after
    // the port was opened.
    if (result != kOk) CommClose(opened->link);
  }
  if (result != kOk) {
    // The reverse of the setup: lock and signal first, then the object, then its memory.
    LinkDestroy(opened->link);
    opened->~tavor32_reader();
    std::free(memory);
    return result;
  }
  *reader = opened;
  return kOk;
}

void TAVOR32_CALL tavor32_close(tavor32_reader* reader) {
  if (reader != nullptr) CloseReader(reader->link);
}

int16_t TAVOR32_CALL tavor32_cancel(tavor32_reader* reader) {
  if (reader == nullptr) return kOutOfRange;
  sync::RequestCancel(reader->link.CancelRequest);
  return kOk;
}

tavor32_reader* TAVOR32_CALL tavor32_default_reader(void) { return &DefaultReader(); }

int16_t TAVOR32_CALL tavor32_last_status(const tavor32_reader* reader) {
  if (reader == nullptr) return -1;
  return reader->link.LastStatus;
}

int16_t TAVOR32_CALL tavor32_set_trace(tavor32_reader* reader, tavor32_trace_fn fn, void* user) {
  // The function and its user pointer change together in one turn, so no exchange runs with one
  // new and the other old.
  return OnReader(reader, [&](CommLink& link) {
    link.Trace = fn;
    link.TraceUser = user;
    return kOk;
  });
}

}  // extern "C"
