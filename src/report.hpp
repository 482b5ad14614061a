// The lines that say what the lookup returned: the reset prints them, so
// that the lookup itself writes nothing, as the install writes nothing and
// the reset reports the failure it returns (ReportFailure).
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
