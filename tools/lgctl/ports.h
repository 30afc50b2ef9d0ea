// The serial ports of this machine, for `lgctl ports` and for `lgctl probe` without ports:
// on Linux from sysfs, on Windows from the registry's list of COM ports with SetupAPI's names.
// Listing opens no port and sends nothing.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lg::ctl {

// A latency timer above this holds every answer of the device back long enough to matter: an
// exchange waits for it twice, and a short exchange is over in about 1.5 ms on the wire.
inline constexpr int kLatencyLimitMs = 2;

struct UsbIds {
    std::string vendor_id;  // four lower-case hex digits, as sysfs gives them
    std::string product_id;
    std::string manufacturer;
    std::string product;
    std::string serial;
};

struct PortInfo {
    std::string port;         // what -p takes: /dev/ttyUSB0, COM7
    std::string name;         // the system's name: ttyUSB0, \Device\VCP0
    std::string description;  // Windows: the device's friendly name
    std::string driver;       // Linux: ftdi_sio, cp210x, cdc_acm, serial ...
    std::string by_id;        // Linux: its stable name under /dev/serial/by-id/, if any
    std::optional<UsbIds> usb;
    std::optional<int> latency_timer_ms;
    bool console = false;  // the system's console: probing it would garble it
};

// This machine's ports, in natural order (ttyS2 before ttyS10, COM2 before COM10).
std::vector<PortInfo> list_ports();

#ifndef _WIN32
// The ports under a sysfs tree (normally "/sys"), named under `dev_root` (normally "/dev").
// Ports with a device behind them only: virtual consoles have none, and a UART slot that the
// serial driver registered without hardware has type 0.
std::vector<PortInfo> list_ports_sysfs(const std::string& sysfs_root, const std::string& dev_root);
#endif

bool latency_too_high(const PortInfo& port);

// "/dev/ttyUSB0  FTDI FT232R USB UART, USB 0403:6001, ..." with the port's name padded to
// `width`. Control characters of the system's texts (a USB device names itself) show as '?',
// so that nothing a device says can steer the terminal.
std::string port_line(const PortInfo& port, std::size_t width);
nlohmann::json port_json(const PortInfo& port);

// `lgctl ports`: one line (or JSON object) a port; a line that says so when there is none.
// Always 0.
int print_ports(std::ostream& out, std::ostream& err, const std::vector<PortInfo>& ports,
                bool json);

// Natural order of port names: the digits at the end compare as numbers.
bool port_name_less(const std::string& a, const std::string& b);

// Control characters replaced by '?'.
std::string terminal_safe(const std::string& text);

}  // namespace lg::ctl
