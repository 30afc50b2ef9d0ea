// The serial ports of a Linux machine, as sysfs describes them: /sys/class/tty/<name> for each
// tty, its `device` link to the hardware behind it, the USB device further up that tree, and the
// latency timer that USB serial drivers such as ftdi_sio publish under /sys/bus/usb-serial.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "ports.h"

namespace lg::ctl {
namespace {

namespace fs = std::filesystem;

// A sysfs attribute's text without its line break; "" when it cannot be read. Attributes are
// small; more than a page is not one.
std::string read_attribute(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::optional<int> read_number(const fs::path& path) {
    const std::string text = read_attribute(path);
    if (text.empty() || text.size() > 6) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool inside(const fs::path& path, const fs::path& root) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == path.end() || *p != *r) return false;
    return true;
}

// The driver of the hardware behind a tty. Newer kernels put a serial-base "port" device (and
// its "ctrl" parent) between the tty and the UART's own device; their drivers name nothing.
std::string driver_of(fs::path device, const fs::path& devices_root) {
    std::error_code ec;
    for (int up = 0; up < 4 && inside(device, devices_root); ++up) {
        const fs::path driver = fs::canonical(device / "driver", ec);
        if (!ec && driver.parent_path().parent_path().filename() != "serial-base")
            return driver.filename().string();
        device = device.parent_path();
    }
    return {};
}

// The USB device a tty hangs from: the first folder up the tree that carries idVendor (a
// ttyUSB port's device is the port, below the interface; a ttyACM's is the interface).
std::optional<UsbIds> usb_of(fs::path device, const fs::path& devices_root) {
    std::error_code ec;
    for (int up = 0; up < 4 && inside(device, devices_root); ++up) {
        if (fs::exists(device / "idVendor", ec)) {
            UsbIds ids;
            ids.vendor_id = read_attribute(device / "idVendor");
            ids.product_id = read_attribute(device / "idProduct");
            ids.manufacturer = read_attribute(device / "manufacturer");
            ids.product = read_attribute(device / "product");
            ids.serial = read_attribute(device / "serial");
            return ids;
        }
        device = device.parent_path();
    }
    return std::nullopt;
}

// tty name -> its link under /dev/serial/by-id/ (the first, if several point at it).
std::map<std::string, std::string> by_id_names(const fs::path& dev_root) {
    std::map<std::string, std::string> names;
    const fs::path dir = dev_root / "serial" / "by-id";
    std::error_code ec;
    std::vector<fs::path> links;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        links.push_back(it->path());
    std::sort(links.begin(), links.end());
    for (const fs::path& link : links) {
        const fs::path target = fs::read_symlink(link, ec);
        if (ec) continue;
        names.emplace(target.filename().string(), link.string());
    }
    return names;
}

}  // namespace

std::vector<PortInfo> list_ports_sysfs(const std::string& sysfs_root, const std::string& dev_root) {
    std::vector<PortInfo> ports;
    std::error_code ec;
    const fs::path root(sysfs_root);
    fs::path devices_root = fs::canonical(root / "devices", ec);
    if (ec) devices_root = root / "devices";
    const auto by_id = by_id_names(dev_root);

    for (fs::directory_iterator it(root / "class" / "tty", ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path entry = it->path();
        const std::string name = entry.filename().string();
        std::error_code link_ec;
        // Virtual consoles, ptmx and the like have no device behind them.
        const fs::path device = fs::canonical(entry / "device", link_ec);
        if (link_ec) continue;
        // The serial driver registers every UART slot it might have; type 0 is an empty one.
        if (read_attribute(entry / "type") == "0") continue;

        PortInfo port;
        port.name = name;
        port.port = (fs::path(dev_root) / name).string();
        port.driver = driver_of(device, devices_root);
        port.usb = usb_of(device, devices_root);
        port.latency_timer_ms =
            read_number(root / "bus" / "usb-serial" / "devices" / name / "latency_timer");
        port.console = read_attribute(entry / "console") == "Y";
        const auto found = by_id.find(name);
        if (found != by_id.end()) port.by_id = found->second;
        ports.push_back(std::move(port));
    }
    std::sort(ports.begin(), ports.end(),
              [](const PortInfo& a, const PortInfo& b) { return port_name_less(a.name, b.name); });
    return ports;
}

std::vector<PortInfo> list_ports() {
    return list_ports_sysfs("/sys", "/dev");
}

}  // namespace lg::ctl
