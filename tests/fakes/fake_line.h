// A scripted serial line for the unit tests. It stands in for the platform's serialPort_c at
// link time: every byte sent is recorded, recv serves queued bytes and never waits (a read with
// too few bytes queued returns what there is, as a time-out would), and open, flush and send can
// be made to fail. As on a real port the line is taken exclusively: a second open while one is
// held fails. A responder may answer each send, like a device would.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace lg::fake {

struct FakeLine {
    std::deque<unsigned char> incoming;             // bytes recv will serve, in order
    std::vector<unsigned char> sent;                // every byte sent, all sends concatenated
    std::vector<std::vector<unsigned char>> sends;  // each send on its own
    std::vector<std::string> events;  // "open NAME", "flush", "send N", "recv N->M", "close"
    std::vector<std::string> openedNames;
    int openCount = 0;
    int closeCount = 0;  // closes of an open port
    int pauseCount = 0;
    bool failOpen = false;
    int openError = 2;  // errno-style reason reported by a failed open
    bool failFlush = false;
    bool failSend = false;
    // The errno-style reason a read that comes short reports (32, EPIPE: the line hung up); 0
    // leaves the reason as it was.
    int recvError = 0;
    // Called after each send with the bytes sent; typically queues the device's answer.
    std::function<void(const std::vector<unsigned char>&)> onSend;

    void queue(const std::vector<unsigned char>& bytes) {
        incoming.insert(incoming.end(), bytes.begin(), bytes.end());
    }
    bool anyOpen() const;  // true while some serialPort_c holds the line open
};

// The one line of the test process; reset() before each test.
FakeLine& line();
void reset();

}  // namespace lg::fake
