#include "lgdriver/net/port_url.h"

#include <cstdio>
#include <cstring>

namespace lg::detail {

namespace {

// Put in refusal messages so the caller sees both accepted forms.
constexpr const char* kForm = "rfc2217://HOST:PORT or socket://HOST:PORT";
// Checked only after the characters are valid, so an overlong name with a bad character gets the
// character message.
constexpr std::size_t kMaxHostName = 253;  // what DNS allows

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    const char l = lower(c);
    if (l >= 'a' && l <= 'f') return l - 'a' + 10;
    return -1;
}

// Length of a scheme at the start of `name` (letters, then letters, digits, "+", "-", "."),
// 0 when there is none.
std::size_t scheme_length(const char* name) {
    if (!is_alpha(name[0])) return 0;
    std::size_t n = 1;
    while (is_alpha(name[n]) || is_digit(name[n]) || name[n] == '+' || name[n] == '-' ||
           name[n] == '.')
        ++n;
    return n;
}

bool scheme_is(const char* name, std::size_t len, const char* scheme) {
    // The length test comes first, so "rfc2217x" never matches "rfc2217"; `scheme` must be
    // lower-case, since only `name` is lowered.
    if (std::strlen(scheme) != len) return false;
    for (std::size_t i = 0; i < len; ++i)
        if (lower(name[i]) != scheme[i]) return false;
    return true;
}

// A piece of what the caller gave, fit to be shown in a message: printable ASCII as it is, other
// bytes as \xNN, cut after 80 characters.
std::string shown(const char* text, std::size_t len) {
    std::string out;
    for (std::size_t i = 0; i < len; ++i) {
        // The limit counts output characters, with an escape as four, so the text can reach 83
        // before "..." is added.
        if (out.size() >= 80) {
            out += "...";
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof(hex), "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

bool fail(std::string* why, const char* name, const std::string& reason) {
    // Always false, so callers can return it directly; `why` is null when only the verdict is
    // wanted.
    if (why != nullptr) *why = "port \"" + shown(name, std::strlen(name)) + "\": " + reason;
    return false;
}

// A dotted quad of decimal parts 0-255, without leading zeros (which some resolvers read as
// octal: "010.0.0.1" would reach 8.0.0.1 there).
bool valid_ipv4(const char* text, std::size_t len) {
    int parts = 0;
    std::size_t i = 0;
    // "<=" lets an empty part after a final dot be seen: "1.2.3." ends with digits 0 and is
    // refused.
    while (i <= len) {
        std::size_t start = i;
        unsigned value = 0;
        while (i < len && is_digit(text[i])) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            // Refuses a fourth digit ("1000") or a value over 255 ("256") as soon as it is read.
            if (i - start >= 3 || value > 255) return false;
            ++i;
        }
        const std::size_t digits = i - start;
        if (digits == 0 || (digits > 1 && text[start] == '0')) return false;
        ++parts;
        if (i == len) break;
        if (text[i] != '.') return false;
        ++i;
    }
    return parts == 4;
}

// An IPv6 address (eight groups of up to four hex digits, one "::" for a run of zero groups, an
// IPv4 address as the last two groups) into its 16-bit groups.
bool parse_ipv6(const char* text, std::size_t len, unsigned groups[8]) {
    // Groups before "::" go to head and those after it to tail; tail is placed at the end of the
    // eight groups.
    unsigned head[8] = {};
    unsigned tail[8] = {};
    int heads = 0;
    int tails = 0;
    bool gap = false;
    std::size_t i = 0;
    if (len >= 2 && text[0] == ':' && text[1] == ':') {
        gap = true;
        i = 2;
    } else if (len >= 1 && text[0] == ':') {
        return false;
    }
    while (i < len) {
        // Refuses a ninth group before it is read.
        if (heads + tails >= 8) return false;
        // An IPv4 address closes the address as its last two groups.
        std::size_t end = i;
        while (end < len && text[end] != ':') ++end;
        if (std::memchr(text + i, '.', end - i) != nullptr) {
            if (end != len || !valid_ipv4(text + i, end - i) || heads + tails > 6) return false;
            unsigned quad[4] = {};
            int q = 0;
            for (std::size_t k = i; k < end; ++k) {
                if (text[k] == '.')
                    ++q;
                else
                    quad[q] = quad[q] * 10 + static_cast<unsigned>(text[k] - '0');
            }
            unsigned* at = gap ? tail : head;
            int& count = gap ? tails : heads;
            at[count++] = quad[0] << 8 | quad[1];
            at[count++] = quad[2] << 8 | quad[3];
            i = end;
            break;
        }
        const std::size_t digits = end - i;
        if (digits == 0 || digits > 4) return false;
        unsigned value = 0;
        for (std::size_t k = i; k < end; ++k) {
            const int h = hex_value(text[k]);
            if (h < 0) return false;
            value = value << 4 | static_cast<unsigned>(h);
        }
        (gap ? tail[tails++] : head[heads++]) = value;
        i = end;
        if (i == len) break;
        // One ":" between groups, or "::" once for the zero run.
        ++i;
        // A second ":" after the separator opens the zero run; a second run is refused.
        if (i < len && text[i] == ':') {
            if (gap) return false;
            gap = true;
            ++i;
        } else if (i == len) {
            return false;  // a trailing single ":"
        }
    }
    const int total = heads + tails;
    // With "::" at most seven groups are written, so the run stands for at least one zero group;
    // without it exactly eight are needed.
    if (gap ? total > 7 : total != 8) return false;
    for (int k = 0; k < 8; ++k) groups[k] = 0;
    for (int k = 0; k < heads; ++k) groups[k] = head[k];
    for (int k = 0; k < tails; ++k) groups[8 - tails + k] = tail[k];
    return true;
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or more zero groups
// (the first of equal ones) as "::".
void format_ipv6(const unsigned groups[8], char* out, std::size_t cap) {
    int best = -1;
    // Starting at 1 means a lone zero group stays "0", and the strict ">" keeps the first of equal
    // runs. For 1:0:0:2:0:0:0:3 the run at 4 (length 3) wins, giving "1:0:0:2::3".
    int best_len = 1;
    for (int k = 0; k < 8;) {
        if (groups[k] != 0) {
            ++k;
            continue;
        }
        int end = k;
        while (end < 8 && groups[end] == 0) ++end;
        if (end - k > best_len) {
            best = k;
            best_len = end - k;
        }
        k = end;
    }
    std::size_t n = 0;
    auto put = [&](const char* s) {
        const int w = std::snprintf(out + n, cap - n, "%s", s);
        if (w > 0) n += static_cast<std::size_t>(w);
    };
    for (int k = 0; k < 8; ++k) {
        if (k == best) {
            put("::");
            k += best_len - 1;
            continue;
        }
        // No ":" right after "::", which already carries both separators; with no run, best +
        // best_len is 0, so only group 0 goes without one.
        if (k != 0 && k != best + best_len) put(":");
        char group[8];
        std::snprintf(group, sizeof(group), "%x", groups[k]);
        put(group);
    }
}

bool host_name_char(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_';
}

// Letters, digits, "-", "_" and dots between labels that are not empty ("a..b" and ".a" reach
// nothing; a final dot is a fully qualified name).
bool valid_host_name(const char* host, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
        if (!host_name_char(host[i])) return false;
        // A dot at the start or after another dot is refused; a final dot is allowed.
        if (host[i] == '.' && (i == 0 || host[i - 1] == '.')) return false;
    }
    return true;
}

// "::1:7000" or "fe80::1:7000": an IPv6 address written without its brackets, whose colons
// would be taken for the port's.
bool looks_like_bare_ipv6(const char* text) {
    // Looks at the whole rest of the name: "::1:7000" has hex before its last ":" and a colon
    // there, so it is taken as bare IPv6; "host:7000" has no colon before the last.
    const char* last = std::strrchr(text, ':');
    if (last == nullptr) return false;
    int colons = 0;
    for (const char* c = text; c < last; ++c) {
        if (*c == ':')
            ++colons;
        else if (hex_value(*c) < 0 && *c != '.')
            return false;
    }
    return colons >= 1;
}

}  // namespace

bool is_network_name(const char* name) {
    if (name == nullptr) return false;
    const std::size_t len = scheme_length(name);
    if (len < 2 || name[len] != ':') return false;
    if (name[len + 1] == '/' && name[len + 2] == '/') return true;
    // The slashes forgotten: only the schemes the library knows are taken for one.
    return scheme_is(name, len, "rfc2217") || scheme_is(name, len, "socket");
}

bool parse_port_url(const char* name, PortUrl& out, std::string* why) {
    // Reset first, so a refused name leaves `out` at its defaults.
    out = PortUrl{};
    if (name == nullptr) return fail(why, "", "no name");
    const std::size_t scheme_len = scheme_length(name);
    if (scheme_len < 2 || name[scheme_len] != ':')
        return fail(why, name, std::string("not a network port (") + kForm + ")");
    // Kept as given, case included, so messages quote what the caller wrote.
    const std::string scheme = shown(name, scheme_len);
    if (scheme_is(name, scheme_len, "rfc2217")) {
        out.scheme = NetScheme::rfc2217;
    } else if (scheme_is(name, scheme_len, "socket")) {
        out.scheme = NetScheme::socket;
    } else {
        return fail(why, name, "unknown scheme \"" + scheme + "\" (" + kForm + ")");
    }
    const char* p = name + scheme_len + 1;
    if (p[0] != '/' || p[1] != '/')
        return fail(why, name,
                    "\"//\" must follow \"" + scheme + ":\" (" + scheme + "://HOST:PORT)");
    p += 2;

    // The host: an IPv6 address in brackets, or a name or IPv4 address up to the ":".
    const char* host = p;
    std::size_t host_len = 0;
    if (*p == '[') {
        // The first "]" ends the address; whatever follows must be ":PORT".
        const char* close = std::strchr(p, ']');
        if (close == nullptr) return fail(why, name, "\"[\" without \"]\" around the IPv6 address");
        unsigned groups[8];
        if (!parse_ipv6(p + 1, static_cast<std::size_t>(close - p - 1), groups))
            return fail(why, name,
                        "\"" + shown(p, static_cast<std::size_t>(close - p + 1)) +
                            "\" is not an IPv6 address");
        format_ipv6(groups, out.host, sizeof(out.host));
        out.ipv6 = true;
        p = close + 1;
    } else {
        while (p[host_len] != '\0' && p[host_len] != ':' && p[host_len] != '/') ++host_len;
        // Tested before the host-name rules, so a bare IPv6 address gets the bracket hint, not
        // "not a host name".
        if (looks_like_bare_ipv6(p))
            return fail(why, name,
                        "an IPv6 address goes in brackets (" + scheme + "://[ADDRESS]:PORT)");
        if (host_len == 0) return fail(why, name, "no host (" + scheme + "://HOST:PORT)");
        if (!valid_host_name(host, host_len))
            return fail(why, name,
                        "\"" + shown(host, host_len) + "\" is not a host name or address");
        if (host_len > kMaxHostName)
            return fail(why, name, "the host name is longer than 253 characters");
        bool numeric = true;
        for (std::size_t i = 0; i < host_len; ++i)
            if (!is_digit(host[i]) && host[i] != '.') numeric = false;
        // A host of only digits and dots must be a valid IPv4 address: "1.2.3" is refused, not
        // looked up as a name.
        if (numeric && !valid_ipv4(host, host_len))
            return fail(why, name, "\"" + shown(host, host_len) + "\" is not an IPv4 address");
        // Lower-cased so that "Host" and "host" give one identity.
        for (std::size_t i = 0; i < host_len; ++i) out.host[i] = lower(host[i]);
        out.host[host_len] = '\0';
        p += host_len;
    }

    // The port: decimal, 1 to 65535, and nothing after it.
    if (*p != ':') {
        if (*p == '\0')
            return fail(why, name, "no port (" + scheme + "://HOST:PORT, PORT 1 to 65535)");
        return fail(why, name, "unexpected \"" + shown(p, std::strlen(p)) + "\" after the host");
    }
    ++p;
    std::size_t digits = 0;
    unsigned long port = 0;
    while (is_digit(p[digits])) {
        // Only six digits are added up, so the value cannot overflow; "007000" has six digits and
        // is refused as out of range although it reads 7000.
        if (digits < 6) port = port * 10 + static_cast<unsigned long>(p[digits] - '0');
        ++digits;
    }
    if (digits == 0) {
        if (*p == '\0')
            return fail(why, name, "no port (" + scheme + "://HOST:PORT, PORT 1 to 65535)");
        return fail(why, name,
                    "\"" + shown(p, std::strlen(p)) + "\" is not a port number (1 to 65535)");
    }
    // Port 0 ("…:0") is refused with the out-of-range message.
    if (digits > 5 || port == 0 || port > 65535)
        return fail(why, name, "port " + shown(p, digits) + " is out of range (1 to 65535)");
    if (p[digits] != '\0')
        return fail(
            why, name,
            "unexpected \"" + shown(p + digits, std::strlen(p + digits)) + "\" after the port");
    out.port = static_cast<unsigned>(port);
    return true;
}

bool url_identity(const PortUrl& url, char* out, std::size_t cap) {
    const char* scheme = url.scheme == NetScheme::rfc2217 ? "rfc2217" : "socket";
    const int n = url.ipv6 ? std::snprintf(out, cap, "%s://[%s]:%u", scheme, url.host, url.port)
                           : std::snprintf(out, cap, "%s://%s:%u", scheme, url.host, url.port);
    // snprintf returns the length it needed, so n >= cap means the text was cut.
    return n > 0 && static_cast<std::size_t>(n) < cap;
}

bool network_identity(const char* name, char* out, std::size_t cap, bool& fits) {
    PortUrl url;
    // A malformed network name returns false, like a local name; only `fits` tells a name that is
    // well formed but too long for `out`.
    if (!is_network_name(name) || !parse_port_url(name, url, nullptr)) return false;
    fits = url_identity(url, out, cap);
    return true;
}

bool check_port_name(const char* name, std::string& why) {
    // A local name passes with no check here.
    if (!is_network_name(name)) return true;
    PortUrl url;
    return parse_port_url(name, url, &why);
}

}  // namespace lg::detail
