// The tool's own lines on its standard output, which must never stop or
// stall the reset: whoever started the tool may have given it a pipe whose
// reader has gone, or one that nobody reads, or a terminal whose output was
// stopped. The descriptor itself is left as it is (blocking): it is shared
// with the caller and with the commands the reset runs.
#pragma once

#include <cstdio>
#include <span>

#include "clock.hpp"

namespace reset_config {

// Writes all of data to file, each write waiting at most `wait`. False,
// with the rest given up, when a write failed (EPIPE: nobody reads) or could
// not go through in time. Needs IgnoreWriteSignals() for EPIPE.
bool WriteWithin(int file, std::span<const char> data, Milliseconds wait);

// A stream onto standard output whose writes go through WriteWithin, each
// waiting at most a second; what could not be written is dropped. The reset
// flushes it before each command, and lines come out at two of those at
// most. Null when no stream can be made.
std::FILE* OpenOutput();

}  // namespace reset_config
