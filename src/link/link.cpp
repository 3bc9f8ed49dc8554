// The port link: the process-wide record, opening and closing the port.
#include "link/link.h"

#include "export.h"
#include "status.h"

namespace tavor32 {

CommLinkRecord CommLink;

namespace {

constexpr std::int16_t kFirstPort = 1;  // "COM1"
constexpr std::int16_t kLastPort = 4;   // "COM4"
constexpr std::uint32_t kQueueBytes = 2060;
constexpr std::uint32_t kInitialReadTimeoutMs = 1000;

}  // namespace

std::int16_t CommOpen(std::int16_t port_number, std::uint32_t baud) {
  if (port_number < kFirstPort || port_number > kLastPort) return kOutOfRange;

  // A port opened earlier is released first: left open, the process would
  // hold it with no way to reach or close it, and could not open it again.
  CommClose();

  const port::Handle handle = port::Open(port_number);
  if (handle == port::kNoPort) return kOpenFailed;
  CommLink.PortHandle = handle;

  // From here on the link is open whatever follows; on a failure the
  // caller closes it.
  if (!port::SetQueueSizes(handle, kQueueBytes, kQueueBytes)) return kOpenFailed;
  port::SetReadTimeout(handle, kInitialReadTimeoutMs);
  if (!port::LoadLineSettings(handle)) return kOpenFailed;
  return port::StoreLineSettings(handle, baud) ? kOk : kOpenFailed;
}

void CommClose() {
  if (CommLink.PortHandle == port::kNoPort) return;
  port::Close(CommLink.PortHandle);
  CommLink.PortHandle = port::kNoPort;
}

}  // namespace tavor32

using namespace tavor32;

extern "C" {

int16_t TAVOR32_CALL AT88RF256_12_OpenCommPort(int16_t port) { return CommOpen(port, kReaderBaud); }

int16_t TAVOR32_CALL MG_OpenCommPort(int16_t port) { return CommOpen(port, kMagstripeBaud); }

int16_t TAVOR32_CALL InitCommDev(uint8_t index) {
  // The index is zero-based and widened without sign; the outcome of the
  // open is not reported.
  CommOpen(static_cast<std::int16_t>(index + 1), kReaderBaud);
  return kOkZero;
}

int16_t TAVOR32_CALL AT88RF256_12_CloseCommPort(void) {
  CommClose();
  return kOk;
}

int16_t TAVOR32_CALL CloseCommDev(uint32_t /*unused*/) {
  CommClose();
  return kOkZero;
}

}  // extern "C"

TAVOR32_SECOND_NAME(MG_CloseCommPort, AT88RF256_12_CloseCommPort)
