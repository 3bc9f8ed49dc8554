// SPDX-License-Identifier: Apache-2.0
// The probe's exchange with whatever is on a port: the reader's version
// query, answered quickly and with certainty either way (probe.cpp).
#pragma once

#include <cstdint>

#include "link/link.h"

namespace tavor32 {

// Sends the version query on the open link and judges the answer: kOk with
// the 5 version bytes in `version`; kNoReply when nothing answered,
// kCommFailure for anything that is not the reader's reply, a refusal for a
// reply with a status other than 1, kCancelled and kGone as any call.
Outcome AskForVersion(CommLink& link, std::uint8_t* version);

}  // namespace tavor32
