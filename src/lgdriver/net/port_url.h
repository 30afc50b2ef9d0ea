// Port names that reach a reader through a serial-port server on another machine:
// "rfc2217://HOST:PORT" (telnet with serial-port control) and "socket://HOST:PORT" (the line's
// bytes as they are over TCP). HOST is a name, an IPv4 address or an IPv6 address in brackets;
// PORT is 1 to 65535. Any other name is a local serial port.
//
// A malformed network name (no port, a port out of range, an unknown scheme, junk) is refused
// with a sentence that says what is wrong, before anything is opened. Plain C++: no I/O, no
// allocation on the way of a well-formed name.
#pragma once

#include <cstddef>
#include <string>

namespace lg::detail {

enum class NetScheme : unsigned char { rfc2217, socket };

struct PortUrl {
    NetScheme scheme = NetScheme::rfc2217;
    // Lower-cased; an IPv6 address without its brackets and in its shortest form (RFC 5952),
    // so that two spellings of one server give one identity.
    char host[254] = {};
    bool ipv6 = false;
    unsigned port = 0;
};

// Longest normalised text: scheme, "://", a bracketed host, ":" and five digits.
constexpr std::size_t kUrlIdentityCapacity = 10 + sizeof(PortUrl::host) + 2 + 6 + 1;

// True when `name` is meant as a network port: "scheme://...", or "rfc2217:" / "socket:" with
// the slashes forgotten. A local path or a COM port never is (a scheme has two letters at least,
// so "C://dir" stays a path).
bool is_network_name(const char* name);

// Reads a network port name into `out`. False when it is malformed; `why` (when given) then
// holds the reason, naming the port as given.
bool parse_port_url(const char* name, PortUrl& out, std::string* why);

// The name as the library files it: "rfc2217://host:7000", "socket://[::1]:7000". The C
// interface keeps one working key and one lock per identity. False when `cap` is too small.
bool url_identity(const PortUrl& url, char* out, std::size_t cap);

// The identity of a well-formed network port name (url_identity) into `out`: true when `name`
// is one, with `fits` false when `cap` is too small; false for any other name.
bool network_identity(const char* name, char* out, std::size_t cap, bool& fits);

// The check of a port name before any I/O: true for a local name or a well-formed network name;
// false with the reason in `why` for a malformed network name.
bool check_port_name(const char* name, std::string& why);

}  // namespace lg::detail
