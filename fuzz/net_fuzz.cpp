// The network ports' parsers, which read what comes from outside: the bytes a serial-port server
// sends (telnet commands, options and subnegotiations among the device's bytes) and the port
// names a shop's settings give.
//
// Input: byte 0 seeds the sizes of the pieces the server's bytes come in; the rest is what the
// server sent, and, up to its first NUL, a port name.
//
// Besides the sanitizers: the device's bytes the client takes out, and the answers it queues,
// must not depend on how the server's bytes were cut (TCP decides that, not the server), nor the
// answers unless the server asked so much at once that the queue filled; nothing queued outgrows
// the queue; a port name that parses has an identity that fits, and parses again
// to the same identity; every name parses or is refused with a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "lgdriver/net/port_url.h"
#include "lgdriver/net/telnet.h"

namespace {

using lg::detail::TelnetClient;

void require(bool condition, const char* what) {
    if (!condition) {
        std::cerr << "property failed: " << what << std::endl;
        std::abort();
    }
}

struct Seen {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> answers;
    bool crowded = false;  // the queue came near full: an answer may have been dropped
};

// The client reads the server's bytes in pieces; what it queues is taken at once, as the line
// sends it.
Seen read(const std::uint8_t* bytes, std::size_t n, unsigned seed) {
    TelnetClient client(115200);
    client.start();
    Seen seen;
    client.consumed(client.pending_size());
    std::vector<std::uint8_t> piece;
    std::size_t at = 0;
    while (at < n) {
        std::size_t take = seed == 0 ? n - at : 1 + (seed + at * 7) % 13;
        if (take > n - at) take = n - at;
        piece.assign(bytes + at, bytes + at + take);
        std::vector<std::uint8_t> out(take);
        const std::size_t got = client.decode(piece.data(), take, out.data());
        require(got <= take, "decoding grew the data");
        seen.data.insert(seen.data.end(), out.begin(), out.begin() + static_cast<long>(got));
        require(client.pending_size() <= 512, "the queue outgrew itself");
        // A server that asks for hundreds of options in one read fills the queue, and the
        // answers past it are dropped: only then may the cut change them.
        if (client.pending_size() + 16 > 512) seen.crowded = true;
        seen.answers.insert(seen.answers.end(), client.pending(),
                            client.pending() + client.pending_size());
        client.consumed(client.pending_size());
        at += take;
    }
    return seen;
}

void check_name(const std::string& name) {
    lg::detail::PortUrl url;
    std::string why;
    if (!lg::detail::parse_port_url(name.c_str(), url, &why)) {
        require(!why.empty(), "a name refused without a reason");
        return;
    }
    char identity[lg::detail::kUrlIdentityCapacity];
    require(lg::detail::url_identity(url, identity, sizeof(identity)), "an identity too long");
    lg::detail::PortUrl again;
    require(lg::detail::parse_port_url(identity, again, nullptr),
            "an identity that does not parse");
    char second[lg::detail::kUrlIdentityCapacity];
    require(
        lg::detail::url_identity(again, second, sizeof(second)) && std::string(identity) == second,
        "an identity that parses to another");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned seed = data[0];
    const std::uint8_t* bytes = data + 1;
    const std::size_t n = size - 1;
    const Seen whole = read(bytes, n, 0);
    const Seen pieces = read(bytes, n, seed | 1u);
    require(whole.data == pieces.data, "the device's bytes depend on how they were cut");
    require(whole.crowded || pieces.crowded || whole.answers == pieces.answers,
            "the answers depend on how the bytes were cut");

    std::string name(reinterpret_cast<const char*>(bytes), n);
    name = name.substr(0, name.find('\0'));
    check_name(name);
    return 0;
}
