// SPDX-License-Identifier: Apache-2.0
// The one reader behind the 33 legacy names.
#pragma once

#include "link/link.h"

namespace tavor32 {

// Made on first use, never freed: a static record whose lock and cancel
// signal are set up once, whichever thread gets there first.
tavor32_reader& DefaultReader();
inline CommLink& DefaultLink() { return DefaultReader().link; }

}  // namespace tavor32
