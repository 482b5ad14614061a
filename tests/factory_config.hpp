// The factory configuration as the tests expect it, stated independently of
// the tool's own table.
#pragma once

#include <string>

namespace reset_config::testing {

// Builds the whole expected text in one expression and puts the caller's two lines, unchanged,
// right after the FTP path; each gets its line feed here, so they are passed without one.
inline std::string FactoryConfig(const std::string& user_line, const std::string& password_line) {
  // TEST_FTP_ADDRESS must expand to a string literal, because it is joined to the literals around
  // it at compile time, before any + runs.
  return "[LANGUAGE]\n"
         "English\n"
         "[AP]\n"
         "AP_ACCOUNT : 3\n"
         "SSID : VeskHotSpot\n"
         "Key : 5820693174\n"
         "SSID : Vesk-Test-DLINK\n"
         "Key : 5820693174\n"
         "SSID : Vesk_Test_TP-LINK\n"
         "Key : 5820693174\n"
         "[FTP]\n"
         "FTP Path : " TEST_FTP_ADDRESS "\n" +
         user_line + "\n" + password_line + "\n" +
         "[Wi-Fi Setting]\n"
         "QUINDEL SSID : Vesk_QUINDEL_WiFi\n"
         "Channel : 6\n"
         "My IP Addr : 192.168.1.1\n"
         "Target IP Addr : 192.168.1.1\n"
         "[MISC]\n"
         "Download Enable : no\n"
         "Power Saving : on\n"
         "Buzzer Mode : Normal\n";
}

}  // namespace reset_config::testing
