// The COM ports of a Windows machine: the registry's HARDWARE\DEVICEMAP\SERIALCOMM lists every
// port a serial driver has created (device name -> COMn); SetupAPI gives the device behind each
// its friendly name, and the FTDI driver keeps the port's latency timer in the same device key.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <setupapi.h>

#include <algorithm>
#include <map>

#include "ports.h"

namespace lg::ctl {
namespace {

// The Ports device class (COM and LPT), {4d36e978-e325-11ce-bfc1-08002be10318}.
const GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// Two passes: the first call sizes the result, the second fills it. An empty input or a failed
// conversion gives "". Because the length is passed, the text needs no terminator and none is
// copied.
std::string utf8(const wchar_t* text, std::size_t chars) {
    if (chars == 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(chars), nullptr, 0,
                                      nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(chars), out.data(), n, nullptr, nullptr);
    return out;
}

// A registry string as the registry keeps it: not always terminated, so the length decides.
std::string string_value(const std::wstring& buffer, DWORD bytes) {
    // bytes is converted to characters and capped at the buffer. For example, "COM7" stored with
    // its terminator is 10 bytes, which is 5 chars; the trailing L'\0' is dropped, leaving 4.
    std::size_t chars = std::min<std::size_t>(bytes / sizeof(wchar_t), buffer.size());
    while (chars > 0 && buffer[chars - 1] == L'\0') --chars;
    return utf8(buffer.data(), chars);
}

struct DeviceDetails {
    std::string friendly_name;
    std::optional<int> latency_timer_ms;
};

// COMn -> what SetupAPI knows of the device behind it.
std::map<std::string, DeviceDetails> device_details() {
    std::map<std::string, DeviceDetails> details;
    // DIGCF_PRESENT limits the set to Ports-class devices that are present now.
    const HDEVINFO set = SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return details;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof(info);
    // SetupDiEnumDeviceInfo fails past the last index, which ends the loop.
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &info); ++index) {
        const HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        // This one 256-character buffer serves both PortName and the friendly name.
        std::wstring buffer(256, L'\0');
        DWORD type = 0;
        DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
        std::string port;
        if (RegQueryValueExW(key, L"PortName", nullptr, &type,
                             reinterpret_cast<BYTE*>(buffer.data()), &bytes) == ERROR_SUCCESS &&
            type == REG_SZ)
            port = string_value(buffer, bytes);
        DeviceDetails d;
        // Read before the key is closed. A value above 255 or of another type leaves the timer
        // unknown.
        DWORD latency = 0;
        bytes = sizeof(latency);
        if (RegQueryValueExW(key, L"LatencyTimer", nullptr, &type,
                             reinterpret_cast<BYTE*>(&latency), &bytes) == ERROR_SUCCESS &&
            type == REG_DWORD && latency <= 255)
            d.latency_timer_ms = static_cast<int>(latency);
        // Closed before the empty-port check, so the continue leaves no key open.
        RegCloseKey(key);
        if (port.empty()) continue;

        // Reset, because the PortName query overwrote bytes with that value's length.
        bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
        if (SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_FRIENDLYNAME, &type,
                                              reinterpret_cast<BYTE*>(buffer.data()), bytes,
                                              &bytes) &&
            type == REG_SZ)
            d.friendly_name = string_value(buffer, bytes);
        // Keyed by the COM name that list_ports looks up; a later device with the same name
        // replaces an earlier one.
        details[port] = d;
    }
    SetupDiDestroyDeviceInfoList(set);
    return details;
}

}  // namespace

std::vector<PortInfo> list_ports() {
    std::vector<PortInfo> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return ports;  // no serial driver has created a port
    // Collected once, before the loop, then looked up by each port's COM name.
    const auto details = device_details();
    for (DWORD index = 0;; ++index) {
        // Fresh buffers and sizes on each pass, because RegEnumValueW overwrites the counts:
        // name_chars counts characters, data_bytes counts bytes.
        std::wstring name(512, L'\0');
        std::wstring data(256, L'\0');
        DWORD name_chars = static_cast<DWORD>(name.size());
        DWORD data_bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        DWORD type = 0;
        const LONG rc = RegEnumValueW(key, index, name.data(), &name_chars, nullptr, &type,
                                      reinterpret_cast<BYTE*>(data.data()), &data_bytes);
        // Any other error, or a value that is not a string, skips only this index.
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
        PortInfo port;
        // The value's data is the COMn that -p takes; the value's name is the driver's device
        // name.
        port.port = string_value(data, data_bytes);
        port.name = utf8(name.data(), name_chars);
        if (port.port.empty()) continue;
        const auto found = details.find(port.port);
        if (found != details.end()) {
            port.description = found->second.friendly_name;
            port.latency_timer_ms = found->second.latency_timer_ms;
        }
        ports.push_back(std::move(port));
    }
    RegCloseKey(key);
    // Sorted by the COM name, so COM2 comes before COM10.
    std::sort(ports.begin(), ports.end(),
              [](const PortInfo& a, const PortInfo& b) { return port_name_less(a.port, b.port); });
    return ports;
}

}  // namespace lg::ctl
