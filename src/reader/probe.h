// The probe's exchange with whatever is on a port: the reader's version
// query, answered quickly and with certainty either way (probe.cpp).
#pragma once

#include <cstdint>

#include "link/link.h"

namespace tavor32 {

// Sends the version query on the open link and judges the answer: 1 with the
// 5 version bytes in `version`; -2 when nothing answered, -12 for anything
// that is not the reader's reply, -14 for a reply with a status other than 1,
// -13 and -15 as any call.
std::int16_t AskForVersion(CommLink& link, std::uint8_t* version);

}  // namespace tavor32
