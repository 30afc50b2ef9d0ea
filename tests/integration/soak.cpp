// lg_soak: thousands of mixed commands through the library against lgsim, with faults injected
// at random through lgsim's control FIFO. It pairs every request the library sent with lgsim's
// log entry for it and reports exchanges, failures, recoveries and key desyncs that outlived
// one exchange (which must never happen). Not part of the test run; see --help.
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <lgdriver/lgdriver.h>

#include "sim_process.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

template <class F>
std::string traced(F&& f) {
    std::ostringstream out;
    std::streambuf* old = std::cout.rdbuf(out.rdbuf());
    f();
    std::cout.rdbuf(old);
    return out.str();
}

// What the host did in one exchange: the key it deciphered with, if it deciphered.
struct HostExchange {
    std::size_t request = 0;
    std::optional<std::string> kcv;
};

// Splits a request's trace into the exchanges it sent (each starts with the dump of the frame
// as sent) and picks the key check value each deciphered with.
std::vector<std::optional<std::string>> exchanges_of(const std::string& trace) {
    static const std::string sent = "(Encriptado) --> ";
    static const std::regex kcv("LG_WKLP KCV ([0-9A-F]{6})");
    std::vector<std::optional<std::string>> out;
    std::size_t pos = trace.find(sent);
    while (pos != std::string::npos) {
        const std::size_t next = trace.find(sent, pos + 1);
        const std::string part = trace.substr(pos, next == std::string::npos ? next : next - pos);
        std::smatch m;
        if (std::regex_search(part, m, kcv)) {
            out.emplace_back(m[1]);
        } else {
            out.emplace_back();
        }
        pos = next;
    }
    return out;
}

struct RequestRecord {
    bool ok = false;
    std::string error;            // error text and result code of a failed request
    std::vector<Json> entries;    // lgsim's log of its exchanges
    bool fault = false;           // a fault was injected into one of its exchanges
    bool desync_symptom = false;  // one of its exchanges showed an injected desync
};

struct Options {
    std::size_t exchanges = 20000;
    double fault_percent = 2.0;
    std::uint64_t seed = 1;
};

bool parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--exchanges" && has_value) {
            o.exchanges = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--fault-percent" && has_value) {
            o.fault_percent = std::strtod(argv[++i], nullptr);
        } else if (a == "--seed" && has_value) {
            o.seed = std::strtoull(argv[++i], nullptr, 10);
        } else {
            std::cout << "usage: lg_soak [--exchanges N] [--fault-percent P] [--seed S]\n"
                         "  Runs mixed commands through the library against lgsim until lgsim\n"
                         "  has served N exchanges (default 20000), injecting a random fault\n"
                         "  before a command with probability P % (default 2), and reports\n"
                         "  exchanges, failures, recoveries and lasting key desyncs.\n"
                         "  Exits 1 on a lasting desync, an unexplained failure, a wrong\n"
                         "  answer or a crash of lgsim.\n";
            return false;
        }
    }
    return true;
}

class Soak {
  public:
    explicit Soak(Options o) : opt_(o), rng_(o.seed), sim_({"--seed", std::to_string(o.seed)}) {}

    int run();

  private:
    std::string random_fault();
    bool run_command(std::string& trace, std::string& error);
    void pair_entries();
    void check_pair(const HostExchange& h, const Json& d);

    Options opt_;
    std::mt19937_64 rng_;
    lg::test::SimProcess sim_;
    std::deque<HostExchange> host_;
    std::vector<RequestRecord> requests_;
    std::size_t device_seen_ = 0;
    std::size_t host_sent_ = 0;
    std::map<std::string, std::size_t> faults_;
    std::size_t wrong_answers_ = 0;
    std::size_t expected_symptoms_ = 0;
    std::size_t lasting_desyncs_ = 0;
    std::size_t host_answers_missing_ = 0;
    std::size_t reopen_waits_ = 0;
    bool diverged_ = false;
    std::deque<Json> recent_;  // the last entries, shown with a lasting desync  // an injected
                               // desync on a clear exchange, not yet seen by the host
};

std::string Soak::random_fault() {
    static const char* const plain[] = {"nak",     "silent",         "garbage_ack", "short_header",
                                        "bad_stx", "wrong_echo",     "bad_length",  "bad_etx",
                                        "bad_crc", "odd_cipher_len", "firmware",    "huge_length",
                                        "desync",  "disconnect"};
    const std::size_t kinds = std::size(plain) + 2;
    const std::size_t k = rng_() % kinds;
    if (k < std::size(plain)) return plain[k];
    if (k == std::size(plain)) {
        static const char* const codes[] = {"0x9004", "0x9FF2", "0x9FF7", "0x9301"};
        return std::string("result=") + codes[rng_() % std::size(codes)];
    }
    // A slow device, still within the host's one-second time-out.
    return "delay_ms=" + std::to_string(rng_() % 900);
}

// One random command; false when Request (or the action) failed.
bool Soak::run_command(std::string& trace, std::string& error) {
    const unsigned pick = static_cast<unsigned>(rng_() % 100);
    bool ok = false;
    const std::string& port = sim_.port();
    if (pick < 40) {
        CMD_LG_ADS ads;
        ads.setPortName(port);
        std::vector<unsigned char> apdu;
        std::vector<unsigned char> expect;
        const unsigned kind = static_cast<unsigned>(rng_() % 3);
        if (kind == 0) {  // ECHO, short or extended
            const std::size_t n = rng_() % 279;
            for (std::size_t i = 0; i < n; ++i)
                expect.push_back(static_cast<unsigned char>(rng_()));
            apdu = {0x80, 0xEE, 0x00, 0x00};
            if (n > 255) {
                apdu.insert(apdu.end(), {0x00, static_cast<unsigned char>(n >> 8),
                                         static_cast<unsigned char>(n & 0xFF)});
            } else if (n > 0) {
                apdu.push_back(static_cast<unsigned char>(n));
            }
            apdu.insert(apdu.end(), expect.begin(), expect.end());
        } else if (kind == 1) {  // GET CHALLENGE
            apdu = {0x00, 0x84, 0x00, 0x00, static_cast<unsigned char>(1 + rng_() % 255)};
        } else {  // SELECT of the card's application
            apdu = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xF0, 0x4C, 0x47, 0x53, 0x49, 0x4D, 0x01};
        }
        unsigned char response[300];
        unsigned short len = 0;
        unsigned short sw = 0;
        trace = traced([&] {
            ok = ads.Apdu(apdu.data(), static_cast<unsigned short>(apdu.size()), response, len, sw);
        });
        error = ads.getErrorString() + " CAR " + std::to_string(ads.getCAR());
        if (ok && kind == 0 && std::vector<unsigned char>(response, response + len) != expect) {
            ++wrong_answers_;
        }
        if (ok && kind == 1 && len != apdu[4]) ++wrong_answers_;
    } else if (pick < 55) {
        CMD_LG_S2_OID oid;
        oid.setPortName(port);
        trace = traced([&] { ok = oid.Request(); });
        error = oid.getErrorString() + " CAR " + std::to_string(oid.getCAR());
        if (ok && oid.getVersionFirmware() != "1.2R3") ++wrong_answers_;
    } else if (pick < 65) {
        CMD_LG_S2_VLG vlg;
        vlg.setPortName(port);
        trace = traced([&] { ok = vlg.Request(); });
        error = vlg.getErrorString() + " CAR " + std::to_string(vlg.getCAR());
    } else if (pick < 70) {
        CMD_LG_IWK iwk;
        iwk.setPortName(port);
        trace = traced([&] { ok = iwk.Request(); });
        error = iwk.getErrorString() + " CAR " + std::to_string(iwk.getCAR());
    } else {
        CMD_LG_ADS ads;
        ads.setPortName(port);
        unsigned char atr[256];
        unsigned char atr_len = 0;
        const unsigned kind = static_cast<unsigned>(rng_() % 3);
        trace = traced([&] {
            ok = kind == 0   ? ads.Activate(atr, atr_len)
                 : kind == 1 ? ads.WarmReset(atr, atr_len)
                             : ads.ColdReset(static_cast<unsigned>(rng_()), atr, atr_len);
        });
        error = ads.getErrorString() + " CAR " + std::to_string(ads.getCAR());
        if (ok && atr_len != 10) ++wrong_answers_;
    }
    return ok;
}

void Soak::check_pair(const HostExchange& h, const Json& d) {
    RequestRecord& req = requests_[h.request];
    req.entries.push_back(d);
    const std::string command = d.value("command", "");
    if (!d["fault"].is_null()) {
        req.fault = true;
        const std::string f = d["fault"];
        ++faults_[f.substr(0, f.find('='))];
        // On an enciphered exchange the host's check fails at once and it fetches a new key;
        // on a clear one the host cannot notice until its next enciphered request.
        if (f == "desync" && command != "8E" && command != "84") diverged_ = true;
        // A working-key answer with a device result code carries no key material, yet the
        // host loads its command's fields and keeps (0x9009) or sets the key as ready: its
        // key is no longer the device's until a failure makes it fetch again.
        if (command == "84" && (f == "firmware" || f.rfind("result=", 0) == 0)) diverged_ = true;
    }
    if (d["accept"] == "ACK" && d["response"].is_string() && d["host"] == "none") {
        ++host_answers_missing_;
    }
    // The host's key against the device's: a deciphered answer under another key, or an
    // enciphered request the device could not read, is a desync.
    const std::string malformed = d.value("malformed", "");
    const bool mismatch = (h.kcv && *h.kcv != d["kcv_before"].get<std::string>()) ||
                          malformed == "crc" || malformed == "cipher_length";
    if (mismatch) {
        if (diverged_) {
            ++expected_symptoms_;
            req.desync_symptom = true;
            diverged_ = false;
        } else {
            ++lasting_desyncs_;
            std::cout << "lasting desync at exchange " << d["n"] << ": " << d.dump() << "\n";
            for (const auto& e : recent_) std::cout << "  earlier: " << e.dump() << "\n";
        }
    }
    if (command == "84" && d["result"] == "9000" && d["accept"] == "ACK") diverged_ = false;
    recent_.push_back(d);
    if (recent_.size() > 12) recent_.pop_front();
}

void Soak::pair_entries() {
    for (const Json& d : sim_.new_entries()) {
        ++device_seen_;
        if (host_.empty()) {
            std::cout << "lgsim logged a request the library did not send: " << d.dump() << "\n";
            ++lasting_desyncs_;
            continue;
        }
        check_pair(host_.front(), d);
        host_.pop_front();
    }
}

int Soak::run() {
    std::string err;
    if (!sim_.start(err)) {
        std::cout << "lg_soak: " << err << "\n";
        return 1;
    }
    // The card starts unpowered; every command of the mix expects it powered.
    {
        CMD_LG_ADS ads;
        ads.setPortName(sim_.port());
        unsigned char atr[256];
        unsigned char atr_len = 0;
        bool ok = false;
        const std::string trace = traced([&] { ok = ads.Activate(atr, atr_len); });
        requests_.push_back(RequestRecord{ok, ads.getErrorString(), {}, false, false});
        for (const auto& kcv : exchanges_of(trace)) {
            host_.push_back(HostExchange{0, kcv});
            ++host_sent_;
        }
    }
    std::uniform_real_distribution<double> percent(0.0, 100.0);
    const auto started = Clock::now();
    std::size_t failures = 0;
    std::size_t recoveries = 0;
    std::size_t pushed = 0;
    bool last_failed = false;
    while (host_sent_ < opt_.exchanges) {
        if (percent(rng_) < opt_.fault_percent) {
            sim_.push(random_fault());
            ++pushed;
        }
        std::string trace;
        std::string error;
        const bool ok = run_command(trace, error);
        requests_.push_back(RequestRecord{ok, ok ? "" : error, {}, false, false});
        for (const auto& kcv : exchanges_of(trace)) {
            host_.push_back(HostExchange{requests_.size() - 1, kcv});
            ++host_sent_;
        }
        if (!ok) {
            ++failures;
            // After a hang-up the line is back once lgsim has made a fresh one; a host whose
            // open failed meanwhile tries again shortly.
            if (trace.find("(Encriptado) --> ") == std::string::npos) {
                ++reopen_waits_;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } else if (last_failed) {
            ++recoveries;
        }
        last_failed = !ok;
        pair_entries();
        if (!sim_.alive()) break;
    }
    // The last exchange is logged once lgsim has the host's answer.
    sim_.wait_entries(host_sent_, 3000);
    pair_entries();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    std::size_t explained = 0;
    std::size_t after_desync = 0;
    std::size_t after_fault = 0;
    std::size_t unexplained = 0;
    for (std::size_t i = 0; i < requests_.size(); ++i) {
        const auto& r = requests_[i];
        if (r.ok) continue;
        if (r.fault) {
            ++explained;
        } else if (r.desync_symptom) {
            ++after_desync;
        } else if (i > 0 && requests_[i - 1].fault) {
            ++after_fault;
            std::cout << "failure after a fault, request " << i << ": " << r.error << "\n";
            for (const auto& e : r.entries) std::cout << "  " << e.dump() << "\n";
            for (const auto& e : requests_[i - 1].entries)
                std::cout << "  before: " << e.dump() << "\n";
        } else {
            ++unexplained;
            std::cout << "unexplained failure of request " << i << ": " << r.error << "\n";
            for (const auto& e : r.entries) std::cout << "  " << e.dump() << "\n";
            if (i > 0) {
                for (const auto& e : requests_[i - 1].entries)
                    std::cout << "  before: " << e.dump() << "\n";
            }
        }
    }
    const bool alive = sim_.alive();
    const int status = sim_.stop();
    // A sanitizer that was told to go on after a report still leaves the report behind.
    const std::string sim_errors = sim_.stderr_text();
    const bool sanitizer_report = sim_errors.find("Sanitizer") != std::string::npos ||
                                  sim_errors.find("runtime error:") != std::string::npos;
    const bool clean_exit = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !sanitizer_report;
    if (!clean_exit && !sim_errors.empty()) std::cout << "lgsim's standard error:\n" << sim_errors;

    std::cout << "lg_soak: seed " << opt_.seed << ", " << opt_.fault_percent << " % faults\n"
              << "  exchanges:         " << host_sent_ << " sent by the library, " << device_seen_
              << " logged by lgsim, in " << seconds << " s\n"
              << "  requests:          " << requests_.size() << "\n"
              << "  faults injected:   " << pushed << " pushed;";
    for (const auto& [name, n] : faults_) std::cout << " " << name << " " << n;
    std::cout << "\n"
              << "  failed requests:   " << failures << " (fault in the same request " << explained
              << ", earlier desync " << after_desync << ", fault in the previous "
              << "request " << after_fault << ", unexplained " << unexplained << ")\n"
              << "  recoveries:        " << recoveries
              << " (a successful request right after a failed one)\n"
              << "  reopen waits:      " << reopen_waits_ << "\n"
              << "  host answers lost: " << host_answers_missing_
              << " (ACK/NAK the device never read)\n"
              << "  desync symptoms:   " << expected_symptoms_
              << " expected (a desync injected on a clear exchange, or a working-key\n"
              << "                     answer refused with a result code)\n"
              << "  lasting desyncs:   " << lasting_desyncs_ << "\n"
              << "  wrong answers:     " << wrong_answers_ << "\n"
              << "  lgsim:             " << (alive ? "alive" : "DIED") << ", exit "
              << (clean_exit ? "clean" : "NOT CLEAN") << "\n";
    const bool pass = lasting_desyncs_ == 0 && unexplained == 0 && wrong_answers_ == 0 && alive &&
                      clean_exit && device_seen_ == host_sent_;
    std::cout << (pass ? "PASS" : "FAIL") << std::endl;
    return pass ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_args(argc, argv, o)) return 2;
    Soak soak(o);
    return soak.run();
}
