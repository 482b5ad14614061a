// Fuzzes the writer of the factory configuration with credentials of every
// shape the lookup can hand back. The output must always be the factory
// lines with the two credential lines by the credential rule, byte for byte,
// which also shows that no credential is ever read as a format.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config_file.hpp"
#include "config_lookup.hpp"
#include "expected_factory.hpp"
#include "fuzz_check.hpp"
#include "unit/memory_file.hpp"

namespace reset_config::fuzzing {
namespace {

// Bytes shaped like a lookup's result: at most max characters, no NUL, and
// no CR or LF except as the first character (a lone LF ends its line).
std::string LookupShaped(std::string_view bytes, std::size_t max) {
  std::string value(bytes.substr(0, std::min(max, bytes.find('\0'))));
  const std::size_t cut = value.find_first_of("\r\n", 1);
  if (cut != std::string::npos) {
    value.resize(cut);
  }
  if (!value.empty() && value.front() == '\n') {
    value.resize(1);
  }
  return value;
}

std::string CredentialLine(const std::string& key, const std::string& value) {
  const bool empty = value.empty() || value == "\r" || value == "\n";
  return key + " : " + (empty ? "" : value);
}

}  // namespace
}  // namespace reset_config::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace reset_config;
  using fuzzing::Require;
  // libFuzzer hands over bytes; the tool reads them as chars.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte says where the user name ends and the password begins.
  const std::size_t split = input.empty() ? 0 : std::min<std::size_t>(input[0] & 0xFF, size - 1);
  const std::string_view rest = input.empty() ? input : input.substr(1);
  const std::string user =
      fuzzing::LookupShaped(rest.substr(0, split), ValueCapacity(kUserNameKey) - 1);
  const std::string password =
      fuzzing::LookupShaped(rest.substr(split), ValueCapacity(kPasswordKey) - 1);

  testing::MemoryFile out;
  Require(out.file() >= 0, "file made");
  Require(WriteDefaultConfig(out.file(), user, password), "writes succeed");
  const std::string written = out.text();

  const std::string factory = testing::ExpectedFactory("User Name : ", "Password : ");
  Require(std::count(written.begin(), written.end(), '\n') ==
              std::count(factory.begin(), factory.end(), '\n'),
          "as many lines as the factory content");
  Require(written == testing::ExpectedFactory(fuzzing::CredentialLine("User Name", user),
                                              fuzzing::CredentialLine("Password", password)),
          "factory lines with the credentials by the credential rule");
  return 0;
}
