#include "report.hpp"

#include <string_view>

#include "config_file.hpp"
#include "messages.hpp"
#include "text.hpp"

namespace reset_config {

namespace {

// An empty password, or the lone line break of an empty entry, gives nothing
// away and shows that the entry was found empty.
std::string_view ShownValue(std::string_view key, std::string_view value) {
  return key == kPasswordKey && !IsEmptyValue(value) ? kMaskedValue : value;
}

void ReportFinding(Output& out, std::string_view key, std::string_view value) {
  out.Write(kFindingBeforeKey);
  out.Write(key);
  out.Write(kFindingBeforeValue);
  out.Write(ShownValue(key, value));
  out.Write(kFindingEnd);
}

}  // namespace

void ReportLookups(std::span<const KeyLookup> lookups, ReadOutcome read, Output& out) {
  for (const KeyLookup& lookup : lookups) {
    if (lookup.found) {
      ReportFinding(out, lookup.key, TextBeforeNul(lookup.destination));
    } else if (read == ReadOutcome::kFailed && !lookup.line_read) {
      out.Write(kCannotReadConfig);
    }
  }
}

}  // namespace reset_config
