// SPDX-License-Identifier: Apache-2.0
// How the library's exported definitions are spelled. The public header
// declares every export with its calling convention and visibility; this
// adds the one export that is a second name for another function.
#pragma once

#include "tavor32.h"

#if defined(_WIN32)
// The module-definition file exports the second name for the same function.
#define TAVOR32_SECOND_NAME(second, first)
#else
#define TAVOR32_SECOND_NAME(second, first) \
  extern "C" __typeof__(first) second __attribute__((alias(#first)));
#endif
