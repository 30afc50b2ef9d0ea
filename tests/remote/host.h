// What the tests of network ports need of the Linux machine they run on, the same from a Linux
// test program and from a Windows one under wine (which reaches the Linux machine through
// /bin/sh and the Z: drive): a shell, a private folder, free TCP ports on 127.0.0.1.
#pragma once

#include <string>

namespace lg::test {

// A Linux path as this process opens it: itself, or "Z:\..." under wine.
std::string local_path(const std::string& linux_path);

// Runs a script with the Linux machine's /bin/sh to its end: its exit status, or -1 when it did
// not end within `timeout_ms` (or could not be started).
int host_shell(const std::string& script, int timeout_ms = 10000);

// A fresh folder under /tmp; its Linux path ("" when none could be made).
std::string host_temp_dir();

// A TCP port on 127.0.0.1 that nothing listens on now (0 when none was found).
unsigned free_tcp_port();

void sleep_ms(int ms);

// A text for the shell: in single quotes.
inline std::string sh_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace lg::test
