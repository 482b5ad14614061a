// The lookup's lines. The lookup returns what it found and how its read
// went, and writes nothing; the reset prints them here, as it prints the
// failure the install returns (ReportFailure).
#pragma once

#include <span>

#include "config_lookup.hpp"
#include "output.hpp"

namespace reset_config {

// Reports each lookup on out, in their order: "Finding" with the value
// found (a password masked), or "Can not read config.vesk" for a key whose
// line was not read in a file whose read failed.
void ReportLookups(std::span<const KeyLookup> lookups, ReadOutcome read, Output& out);

}  // namespace reset_config
