#include "config_file.hpp"

#include <array>
#include <numeric>

#include "build_settings.hpp"
#include "text.hpp"

namespace reset_config {

using namespace std::string_view_literals;

namespace {

constexpr std::string_view kFtpPathKey = "FTP Path";

// The fixed factory lines before the FTP server's entry and after the two
// credentials, without their line feeds.
constexpr std::array<std::string_view, 11> kLinesBeforeFtp = {
    "[LANGUAGE]",
    "English",
    "[AP]",
    "AP_ACCOUNT : 3",
    "SSID : VeskHotSpot",
    "Key : 5820693174",
    "SSID : Vesk-Test-DLINK",
    "Key : 5820693174",
    "SSID : Vesk_Test_TP-LINK",
    "Key : 5820693174",
    "[FTP]",
};

constexpr std::array<std::string_view, 9> kLinesAfterCredentials = {
    "[Wi-Fi Setting]",
    "QUINDEL SSID : Vesk_QUINDEL_WiFi",
    "Channel : 6",
    "My IP Addr : 192.168.1.1",
    "Target IP Addr : 192.168.1.1",
    "[MISC]",
    "Download Enable : no",
    "Power Saving : on",
    "Buzzer Mode : Normal",
};

constexpr std::size_t JoinedLength(const auto& lines) {
  return std::accumulate(
      lines.begin(), lines.end(), std::size_t{0},
      [](std::size_t length, std::string_view line) { return length + line.size() + 1; });
}

// The lines as one text, each with its line feed: written in one go, and no
// table of pointers left in the binary.
template <const auto& Lines>
constexpr auto JoinLines() {
  std::array<char, JoinedLength(Lines)> text{};
  std::size_t at = 0;
  for (const std::string_view line : Lines) {
    for (const char c : line) {
      text.at(at++) = c;
    }
    text.at(at++) = '\n';
  }
  return text;
}

constexpr auto kTextBeforeFtp = JoinLines<kLinesBeforeFtp>();
constexpr auto kTextAfterCredentials = JoinLines<kLinesAfterCredentials>();

void WriteBlock(std::FILE* stream, const auto& text) {
  WriteText(stream, {text.data(), text.size()});
}

void WriteEntry(std::FILE* stream, std::string_view key, std::string_view value) {
  WriteText(stream, key);
  WriteText(stream, kSeparator);
  WriteText(stream, value);
  WriteText(stream, "\n"sv);
}

// An empty value keeps the separator's trailing space: "User Name : ".
void WriteCredentialLine(std::FILE* stream, std::string_view key, std::string_view value) {
  WriteEntry(stream, key, IsEmptyValue(value) ? ""sv : value);
}

}  // namespace

bool WriteDefaultConfig(std::FILE* stream, std::string_view user_name, std::string_view password) {
  WriteBlock(stream, kTextBeforeFtp);
  WriteEntry(stream, kFtpPathKey, kFtpAddress);
  WriteCredentialLine(stream, kUserNameKey, user_name);
  WriteCredentialLine(stream, kPasswordKey, password);
  WriteBlock(stream, kTextAfterCredentials);
  // Flushed here, so that a full file system shows now and not after the
  // caller has moved on.
  return std::fflush(stream) == 0 && std::ferror(stream) == 0;
}

}  // namespace reset_config
