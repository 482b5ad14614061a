# shellcheck shell=bash
# The factory configuration as the shell tests expect it, stated independently
# of the tool's own table (as tests/factory_config.hpp does for the unit tests).
# Sourced; needs RESET_CONFIG_FTP_ADDRESS.

# factory_config USER PASSWORD: the factory content with those credentials.
factory_config() {
  printf '%s\n' '[LANGUAGE]' 'English' '[AP]' 'AP_ACCOUNT : 3' 'SSID : VeskHotSpot' \
    'Key : 5820693174' 'SSID : Vesk-Test-DLINK' 'Key : 5820693174' \
    'SSID : Vesk_Test_TP-LINK' 'Key : 5820693174' '[FTP]' \
    "FTP Path : $RESET_CONFIG_FTP_ADDRESS" "User Name : $1" "Password : $2" \
    '[Wi-Fi Setting]' 'QUINDEL SSID : Vesk_QUINDEL_WiFi' 'Channel : 6' \
    'My IP Addr : 192.168.1.1' 'Target IP Addr : 192.168.1.1' '[MISC]' \
    'Download Enable : no' 'Power Saving : on' 'Buzzer Mode : Normal'
}
