/*
 * Decodes an Answer-to-Reset byte string into an AtrDecoding record and renders that record as
 * text lines or as JSON. decode_atr runs a one-shot Decoder that walks the bytes once with a
 * cursor: TS, T0, the chain of interface bytes that T0 and each TDi announce, the historical bytes
 * with their category and compact-TLV objects, then the check byte. Each byte read is appended to
 * the record's byte list with its meaning, and each deviation is appended to problems rather than
 * stopping the walk, so every input, even an empty one, yields a record. atr_lines and atr_json
 * only read the finished record.
 */
#include "atr.h"

#include <algorithm>
#include <cstdio>

namespace lg::ctl {
namespace {

using nlohmann::json;

// An ATR holds TS and at most 32 more bytes.
constexpr std::size_t kMaxAtrLength = 33;

// The length byte after 4F in a contactless storage card's historical bytes.
constexpr unsigned char kAccessDataLength = 0x0C;

// Masking to the low byte keeps the output at exactly two digits, which the three-character buffer
// (two digits and the NUL) relies on.
std::string hex2(unsigned v) {
    char text[3];
    std::snprintf(text, sizeof(text), "%02X", v & 0xFFu);
    return text;
}

// %g drops trailing zeros, so the table's 5 prints as "5" and 7.5 as "7.5".
std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", v);
    return text;
}

// Clock rate conversion integer Fi and the highest clock frequency, by TA1's high nibble;
// 0 marks a value the standard reserves.
struct FiEntry {
    int fi;
    double f_max_mhz;
};
// Indexed directly by TA1 >> 4, so its 16 entries cover every nibble; an entry with fi 0 makes
// global_first report a problem and leave the rates unset.
constexpr FiEntry kFiTable[16] = {
    {372, 4}, {372, 5}, {558, 6},   {744, 8},   {1116, 12}, {1488, 16}, {1860, 20}, {0, 0},
    {0, 0},   {512, 5}, {768, 7.5}, {1024, 10}, {1536, 15}, {2048, 20}, {0, 0},     {0, 0}};
// Baud rate adjustment integer Di, by TA1's low nibble; 0 is reserved.
constexpr int kDiTable[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};

// 14 and 15 get a note after the number; every other value prints as plain "T=n".
std::string protocol_name(int t) {
    if (t == 15) return "T=15, global interface bytes";
    if (t == 14) return "T=14 (not standardised by ISO)";
    return "T=" + std::to_string(t);
}

// What follows a T0 or a TDi: the interface bytes its high nibble announces.
std::string announced(unsigned y, int i) {
    // Bit 0 of the nibble is TA, bit 3 is TD, so the list always reads in TA, TB, TC, TD order;
    // for example y 0x9 with i 1 gives "TA1 TD1 follow".
    std::string list;
    int count = 0;
    const char* letters[4] = {"TA", "TB", "TC", "TD"};
    for (int bit = 0; bit < 4; ++bit) {
        if ((y >> bit) & 1u) {
            if (count++ > 0) list += ' ';
            list += letters[bit] + std::to_string(i);
        }
    }
    if (count == 0) return "no interface bytes follow";
    return list + (count == 1 ? " follows" : " follow");
}

// x is the top two bits of TAi, so only 0 to 3 arrive here and 3 takes the default.
const char* clock_stop(unsigned x) {
    switch (x) {
        case 0:
            return "clock stop not supported";
        case 1:
            return "clock stop in state L";
        case 2:
            return "clock stop in state H";
        default:
            return "clock stop: no preference";
    }
}

// Bits 0 to 2 name the classes, and bits 3 to 5 are reported raw; for example y 0x03 gives
// "classes A (5 V), B (3 V)", and y 0 gives "classes none given".
std::string classes(unsigned y) {
    std::string list;
    const char* names[3] = {"A (5 V)", "B (3 V)", "C (1.8 V)"};
    for (int bit = 0; bit < 3; ++bit) {
        if ((y >> bit) & 1u) list += (list.empty() ? "" : ", ") + std::string(names[bit]);
    }
    if (list.empty()) list = "none given";
    if (y & 0x38u) list += "; reserved class bits " + hex2(y & 0x38u);
    return "classes " + list;
}

// tag is the high nibble of a compact-TLV header, so it lies in 0 to 15; any tag without a name is
// reported by its decimal number.
std::string tlv_name(unsigned tag) {
    switch (tag) {
        case 0x1:
            return "country code";
        case 0x2:
            return "issuer identification number";
        case 0x3:
            return "card service data";
        case 0x4:
            return "initial access data";
        case 0x5:
            return "card issuer's data";
        case 0x6:
            return "pre-issuing data";
        case 0x7:
            return "card capabilities";
        case 0x8:
            return "status indicator";
        case 0xF:
            return "application identifier";
        default:
            return "tag " + std::to_string(tag) + " (not defined)";
    }
}

// A status indicator: a life cycle status byte, a status word, or both.
std::string status_indicator(const Bytes& v) {
    // Any other length gives an empty string, which atr_lines treats as no meaning and leaves out.
    if (v.size() == 1) return "life cycle status " + hex2(v[0]);
    if (v.size() == 2) return "status word " + hex2(v[0]) + hex2(v[1]);
    if (v.size() == 3)
        return "life cycle status " + hex2(v[0]) + ", status word " + hex2(v[1]) + hex2(v[2]);
    return "";
}

// Which interface bytes of each kind were already seen for T=1 and for the global T=15 group:
// only the first of each carries the standard's meaning.
struct Groups {
    // One flag per interface byte kind; they are shared by every T=1 group and by every T=15
    // group, so a second T=1 group's TA falls through to "specific to T=1".
    bool t1_a = false, t1_b = false, t1_c = false;
    bool t15_a = false, t15_b = false;
};

// Used once per ATR: run fills d_ while pos_ only moves forward, then returns d_.
class Decoder {
  public:
    explicit Decoder(const Bytes& atr) { d_.atr = atr; }

    // The order is fixed: the interface bytes must be consumed first because historical_bytes
    // starts at pos_, and check_byte comes last because its XOR runs from T0 up to pos_.
    AtrDecoding run() {
        const Bytes& atr = d_.atr;
        if (atr.empty()) {
            d_.truncated = true;
            problem("the ATR is empty: not even TS");
            return d_;
        }
        initial_character(atr[0]);
        if (atr.size() < 2) {
            d_.truncated = true;
            problem("the ATR ends after TS: T0 is missing");
            return d_;
        }
        const unsigned char t0 = atr[1];
        // T0's low nibble is K, the number of historical bytes.
        d_.historical_announced = t0 & 0x0Fu;
        add("T0", t0,
            announced(t0 >> 4, 1) + "; " + std::to_string(t0 & 0x0F) + " historical byte" +
                (d_.historical_announced == 1 ? "" : "s"));
        pos_ = 2;
        // When this is false the ATR ran out inside the interface bytes, so pos_ is already at the
        // end and the historical bytes are not looked for.
        const bool complete = interface_bytes(t0 >> 4);
        d_.truncated = !complete;
        // A TDi that the ATR lacks might have offered more.
        d_.protocols_known = !td_missing_;
        // Without TD1 the card offers T=0 alone; a TD1 of T=15 (not valid there) offers nothing.
        if (d_.protocols.empty() && d_.protocols_known) {
            // This is the only place T=0 enters the list; interface_bytes never adds it from a TD
            // that is absent.
            d_.protocols.push_back(0);
            d_.protocol_by_default = !(t0 & 0x80u);
        }
        if (complete) historical_bytes();
        // d_.truncated may have been set by historical_bytes after complete was computed, so both
        // are passed to suppress the missing-TCK complaint on any cut-short ATR.
        check_byte(complete && !d_.truncated);
        if (atr.size() > kMaxAtrLength)
            problem("an ATR has at most " + std::to_string(kMaxAtrLength) +
                    " bytes; this one has " + std::to_string(atr.size()));
        return d_;
    }

  private:
    void problem(std::string text) { d_.problems.push_back(std::move(text)); }
    void add(std::string name, unsigned char v, std::string meaning) {
        d_.bytes.push_back({std::move(name), v, std::move(meaning)});
    }

    // For any value but 3B or 3F the convention stays unset, which atr_json writes as null.
    void initial_character(unsigned char ts) {
        if (ts == 0x3B) {
            d_.convention = "direct";
            add("TS", ts, "direct convention");
        } else if (ts == 0x3F) {
            d_.convention = "inverse";
            add("TS", ts, "inverse convention");
        } else {
            add("TS", ts, "not an initial character");
            problem("TS is " + hex2(ts) +
                    ": an ATR starts with 3B (direct convention) or 3F "
                    "(inverse convention); the rest is read as if it were 3B");
        }
    }

    // TAi, TBi, TCi, TDi for i = 1, 2, ...; false when the ATR ends before an announced byte.
    bool interface_bytes(unsigned y) {
        // y is the announcing nibble of the current group: its bits 0 to 2 select TAi to TCi and
        // bit 3 selects TDi, whose high nibble becomes the next y; the loop ends when a group
        // announces no TD or the bytes run out.
        const Bytes& atr = d_.atr;
        int i = 1;
        int t = -1;  // the protocol TD(i-1) indicated; none yet for i = 1
        std::string announcer = "T0";
        // The defaults are set only when TA1 is absent; a TA1 with a reserved nibble leaves that
        // rate unset instead.
        if (!(y & 1u)) {  // without TA1 the default rates hold
            d_.fi = 372;
            d_.di = 1;
            d_.f_max_mhz = 5;
        }
        for (;;) {
            for (int bit = 0; bit < 3; ++bit) {
                if (!((y >> bit) & 1u)) continue;
                const std::string name = std::string("T") + "ABC"[bit] + std::to_string(i);
                if (pos_ >= atr.size()) {
                    problem("the ATR ends before " + name + ", which " + announcer + " announces");
                    // The missing byte's group may also have announced a TD, in which case the
                    // protocol list may be incomplete.
                    td_missing_ = ((y >> 3) & 1u) != 0;
                    return false;
                }
                const unsigned char v = atr[pos_++];
                add(name, v, meaning("ABC"[bit], i, t, v));
            }
            if (!((y >> 3) & 1u)) return true;
            const std::string name = "TD" + std::to_string(i);
            if (pos_ >= atr.size()) {
                problem("the ATR ends before " + name + ", which " + announcer + " announces");
                td_missing_ = true;
                return false;
            }
            const unsigned char td = atr[pos_++];
            // TDi's low nibble is the protocol it indicates.
            const int next_t = td & 0x0F;
            add(name, td, protocol_name(next_t) + "; " + announced(td >> 4, i + 1));
            if (i == 1 && next_t == 15) problem("TD1 indicates T=15, which is not valid in TD1");
            // T=15 counts here as well: any TD value other than 0 makes TCK required.
            if (next_t != 0) d_.tck_required = true;
            // T=15 marks global bytes, not a protocol, and repeats are dropped, so the list keeps
            // first appearance order; for example TD1 81 then TD2 31 gives just [1].
            if (next_t != 15 &&
                std::find(d_.protocols.begin(), d_.protocols.end(), next_t) == d_.protocols.end())
                d_.protocols.push_back(next_t);
            // The next group's bytes are read by the protocol this TD indicated: group i+1 belongs
            // to TDi.
            t = next_t;
            y = td >> 4;
            announcer = name;
            ++i;
        }
    }

    // Groups 1 and 2 are global whatever TD said; from group 3 on only T=15 and T=1 are decoded,
    // and other protocols are merely labelled.
    std::string meaning(char kind, int i, int t, unsigned char v) {
        if (i == 1) return global_first(kind, v);
        if (i == 2) return global_second(kind, t, v);
        if (t == 15) return global_later(kind, v);
        if (t == 1) return protocol_t1(kind, v);
        return "specific to " + protocol_name(t);
    }

    // For TA1, the high nibble indexes kFiTable and the low nibble kDiTable; for example 96 gives
    // entry 9, {512, 5}, and Di entry 6, 32, that is "Fi 512, f max 5 MHz; Di 32".
    std::string global_first(char kind, unsigned char v) {
        if (kind == 'A') {
            const FiEntry& f = kFiTable[v >> 4];
            const int di = kDiTable[v & 0x0F];
            std::string text =
                f.fi != 0 ? "Fi " + std::to_string(f.fi) + ", f max " + number(f.f_max_mhz) + " MHz"
                          : "Fi reserved (" + hex2(v >> 4) + ")";
            text +=
                di != 0 ? "; Di " + std::to_string(di) : "; Di reserved (" + hex2(v & 0x0F) + ")";
            if (f.fi != 0) {
                d_.fi = f.fi;
                d_.f_max_mhz = f.f_max_mhz;
            } else {
                problem("TA1 " + hex2(v) + ": its Fi value is reserved");
            }
            if (di != 0)
                d_.di = di;
            else
                problem("TA1 " + hex2(v) + ": its Di value is reserved");
            return text;
        }
        if (kind == 'B') {
            if (v == 0) return "no programming voltage (deprecated byte)";
            // TB1 keeps PI1 in bits 0 to 4 and II in bits 5 and 6; bit 7 is ignored.
            return "programming voltage PI1 " + std::to_string(v & 0x1F) + ", current II " +
                   std::to_string((v >> 5) & 0x03) + " (deprecated byte)";
        }
        // Only TC1 reaches this point; its value is stored whole, with 255 given its own wording.
        d_.extra_guard_time = v;
        if (v == 255) return "N 255: minimum guard time (12 etu for T=0, 11 etu for T=1)";
        return "extra guard time " + std::to_string(v) + " etu";
    }

    // t is the protocol from TD1; TC2 is decoded as a waiting time integer only when TD1 indicated
    // T=0.
    std::string global_second(char kind, int t, unsigned char v) {
        if (kind == 'A') {
            std::string text = "specific mode, " + protocol_name(v & 0x0F);
            text += (v & 0x80) ? "; unable to change mode" : "; able to change to negotiable mode";
            text += (v & 0x10) ? "; implicit rates, not TA1's" : "; rates of TA1";
            return text;
        }
        if (kind == 'B') {
            return "programming voltage PI2 " + std::to_string(v) + " (deprecated byte)";
        }
        if (t == 0) {
            if (v == 0) return "waiting time integer 0 (reserved)";
            return "waiting time integer WI " + std::to_string(v) + " (WT = WI x 960 x Fi / f)";
        }
        return "specific to " + protocol_name(t);
    }

    // Only the first TA and TB after any T=15 TD carry the standard's meaning; any later one, and
    // every TC, is reported as reserved.
    std::string global_later(char kind, unsigned char v) {
        if (kind == 'A' && !groups_.t15_a) {
            groups_.t15_a = true;
            return std::string(clock_stop(v >> 6)) + "; " + classes(v & 0x3F);
        }
        if (kind == 'B' && !groups_.t15_b) {
            groups_.t15_b = true;
            return "standard or proprietary use (SPU) " + hex2(v);
        }
        return "global, reserved";
    }

    // Reached only for groups 3 and later that follow a T=1 TD; each kind is decoded the first
    // time only.
    std::string protocol_t1(char kind, unsigned char v) {
        if (kind == 'A' && !groups_.t1_a) {
            groups_.t1_a = true;
            // IFSC 0 and 255 are reported but not stored, so ifsc stays unset.
            if (v == 0 || v == 0xFF) {
                problem("IFSC " + std::to_string(v) + " is reserved (1 to 254)");
                return "IFSC " + std::to_string(v) + " (reserved)";
            }
            d_.ifsc = v;
            return "IFSC " + std::to_string(v) + " bytes (T=1)";
        }
        if (kind == 'B' && !groups_.t1_b) {
            groups_.t1_b = true;
            d_.bwi = v >> 4;
            d_.cwi = v & 0x0F;
            std::string text =
                "BWI " + std::to_string(v >> 4) + ", CWI " + std::to_string(v & 0x0F) + " (T=1)";
            if ((v >> 4) > 9) text += "; BWI above 9 is reserved";
            return text;
        }
        if (kind == 'C' && !groups_.t1_c) {
            groups_.t1_c = true;
            // Only bit 0 of TC decides the code: set means CRC, clear means LRC.
            d_.redundancy_code = (v & 1) ? "CRC" : "LRC";
            return "redundancy code " + *d_.redundancy_code + " (T=1)";
        }
        return "specific to T=1";
    }

    // This is called only when the interface bytes were complete, so pos_ is at most atr.size()
    // and the subtraction cannot wrap; taking the minimum keeps pos_ from passing the end.
    void historical_bytes() {
        const Bytes& atr = d_.atr;
        const std::size_t k = d_.historical_announced;
        const std::size_t have = std::min(k, atr.size() - pos_);
        d_.historical.assign(atr.begin() + static_cast<std::ptrdiff_t>(pos_),
                             atr.begin() + static_cast<std::ptrdiff_t>(pos_ + have));
        pos_ += have;
        if (have < k) {
            d_.truncated = true;
            problem("the ATR ends after " + std::to_string(have) + " of its " + std::to_string(k) +
                    " historical bytes");
        }
        if (d_.historical.empty()) return;

        const Bytes& h = d_.historical;
        const unsigned char c = h[0];
        d_.category = c;
        // The indicator is the last three of the K announced bytes; for example with K 5,
        // compact_tlv reads only historical byte 1, and bytes 2 to 4 form the indicator.
        if (c == 0x00) {
            d_.category_meaning = "compact-TLV objects, then a status indicator of 3 bytes";
            // k - 1 bytes follow the category byte here, at most 2, too few for the indicator, so
            // all of them are read as objects.
            if (k < 4) {
                problem("category 00 ends with a status indicator of 3 bytes; there are only " +
                        std::to_string(k - 1) + " bytes after it");
                compact_tlv(1, h.size());
                return;
            }
            if (have < k) {
                // The indicator is the last 3 of the bytes announced, and those never came:
                // whatever came last is part of an object, not the indicator.
                compact_tlv(1, std::min(h.size(), k - 3));
                return;
            }
            compact_tlv(1, h.size() - 3);
            Bytes status(h.end() - 3, h.end());
            d_.historical_items.push_back(
                {"", "status indicator", status, status_indicator(status), {}});
        } else if (c == 0x10) {
            d_.category_meaning = "a reference to DIR data";
            if (h.size() != 2)
                problem("category 10 is followed by one byte of DIR data reference, not " +
                        std::to_string(h.size() - 1));
            if (h.size() > 1)
                d_.historical_items.push_back(
                    {"", "DIR data reference", Bytes(h.begin() + 1, h.end()), "", {}});
        } else if (c == 0x80) {
            d_.category_meaning = "compact-TLV objects";
            compact_tlv(1, h.size());
        } else if (c >= 0x81 && c <= 0x8F) {
            d_.category_meaning = "reserved";
        } else {
            d_.category_meaning = "proprietary";
        }
    }

    // The compact-TLV objects in historical[begin, end): a byte of tag (high nibble) and length
    // (low nibble), then the value.
    void compact_tlv(std::size_t begin, std::size_t end) {
        const Bytes& h = d_.historical;
        std::size_t p = begin;
        if (d_.category == 0x80 && p == 1 && end >= 3 && h[1] == 0x4F && h[2] == kAccessDataLength)
            p = storage_card_access_data(end);
        while (p < end) {
            const unsigned char header = h[p];
            const unsigned tag = header >> 4;
            const std::size_t len = header & 0x0Fu;
            // left counts the bytes after the header up to end; for example header 31 takes tag 3
            // with one byte and moves p on by 2.
            const std::size_t left = end - p - 1;
            const std::size_t take = std::min(len, left);
            Bytes value(h.begin() + static_cast<std::ptrdiff_t>(p + 1),
                        h.begin() + static_cast<std::ptrdiff_t>(p + 1 + take));
            // A value cut short says nothing of what it would have said.
            std::string meaning =
                tag == 0x8 && take == len ? status_indicator(value) : std::string();
            d_.historical_items.push_back({hex2(header), tlv_name(tag), value, meaning, {}});
            // The cut-short object is still recorded with the bytes it has, and parsing stops
            // because no later header can be located.
            if (take < len) {
                problem("the compact-TLV object " + hex2(header) + " announces " +
                        std::to_string(len) + " bytes; " + std::to_string(left) + " follow");
                return;
            }
            p += 1 + len;
        }
    }

    // Contactless storage cards (their reader makes up the ATR) carry 4F, a length of 12, then
    // the registered application provider's identifier (5 bytes), the standard (1), the card's
    // name (2) and 4 bytes for future use, where a compact-TLV reading would see tag 4 with 15
    // bytes. Returns where the compact-TLV objects go on.
    std::size_t storage_card_access_data(std::size_t end) {
        // The caller checked end >= 3, so left cannot wrap; the return value is where the caller's
        // loop resumes, 15 after a full block.
        const Bytes& h = d_.historical;
        const std::size_t left = end - 3;
        const std::size_t take = std::min<std::size_t>(kAccessDataLength, left);
        HistoricalItem item{"4F " + hex2(kAccessDataLength),
                            "initial access data",
                            Bytes(h.begin() + 3, h.begin() + 3 + static_cast<std::ptrdiff_t>(take)),
                            "",
                            {}};
        if (take < kAccessDataLength) {
            d_.historical_items.push_back(std::move(item));
            problem("the initial access data 4F " + hex2(kAccessDataLength) + " announces " +
                    std::to_string(kAccessDataLength) + " bytes; " + std::to_string(left) +
                    " follow");
            return end;
        }
        const Bytes& v = item.value;
        // The 12 bytes split as 5, 1, 2 and 4, which take() has guaranteed to be present.
        item.parts = {{"registered application provider id", Bytes(v.begin(), v.begin() + 5)},
                      {"standard", Bytes(v.begin() + 5, v.begin() + 6)},
                      {"card name", Bytes(v.begin() + 6, v.begin() + 8)},
                      {"reserved for future use", Bytes(v.begin() + 8, v.end())}};
        d_.historical_items.push_back(std::move(item));
        return 3 + kAccessDataLength;
    }

    // complete only gates the missing-TCK complaint; an extra byte where T=0 alone is offered is
    // still checked as a TCK after the problem is noted.
    void check_byte(bool complete) {
        const Bytes& atr = d_.atr;
        std::size_t left = atr.size() - pos_;
        if (d_.tck_required) {
            if (left == 0) {
                if (complete)
                    problem(
                        "TCK is missing: it is required when a protocol other than T=0 is offered");
                return;
            }
        } else {
            if (left != 1) {
                if (left > 1) problem(std::to_string(left) + " bytes follow the historical bytes");
                return;
            }
            problem("a TCK follows although only T=0 is offered (it should be absent)");
        }
        const unsigned char tck = atr[pos_];
        // Every byte from T0 to TCK included XORs to zero.
        unsigned char sum = 0;
        // j starts at 1 so TS is left out; the XOR of T0 through the byte before TCK must equal
        // TCK. For example, 3B 80 80 01 01: 80 ^ 80 ^ 01 is 01, matching the TCK.
        for (std::size_t j = 1; j < pos_; ++j) sum = static_cast<unsigned char>(sum ^ atr[j]);
        d_.tck = tck;
        d_.tck_ok = sum == tck;
        if (sum != tck) problem("TCK is " + hex2(tck) + "; the bytes from T0 on need " + hex2(sum));
        // Stepping past the TCK lets any trailing bytes be counted and reported.
        ++pos_;
        left = atr.size() - pos_;
        if (left > 0)
            problem(std::to_string(left) + " byte" + (left == 1 ? "" : "s") + " follow TCK");
    }

    // d_ is the record being built; pos_ is the index of the next unread byte; td_missing_ notes
    // that a truncated group had also announced a TD.
    AtrDecoding d_;
    std::size_t pos_ = 0;
    bool td_missing_ = false;
    Groups groups_;
};

// Only ASCII 20 to 7E are kept; every other byte shows as a dot, so the text has one character per
// byte.
std::string printable(const Bytes& data) {
    std::string text;
    for (unsigned char c : data) text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    return text;
}

std::string spaced_hex(const Bytes& data) {
    std::string text;
    for (unsigned char c : data) text += (text.empty() ? "" : " ") + hex2(c);
    return text;
}

// There is always at least one space after the text, so "TA1" becomes "TA1" plus two spaces, and
// any name of five or more characters gets one space.
std::string pad(const std::string& text, std::size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

}  // namespace

AtrDecoding decode_atr(const Bytes& atr) {
    return Decoder(atr).run();
}

// The protocols line needs T0, so it is left out when the ATR stops at TS or is empty.
std::vector<std::string> atr_lines(const AtrDecoding& d) {
    std::vector<std::string> lines;
    for (const AtrByte& b : d.bytes)
        lines.push_back("  " + pad(b.name, 5) + hex2(b.value) + "  " + b.meaning);
    if (d.bytes.size() >= 2) {
        std::string list;
        for (int t : d.protocols) list += (list.empty() ? "T=" : ", T=") + std::to_string(t);
        if (!d.protocols_known)
            list += list.empty() ? "unknown (the ATR ends first)" : ", more not known";
        lines.push_back("  protocols  " + list +
                        (d.protocol_by_default ? " (no TD1: T=0 by default)" : ""));
    }
    if (!d.historical.empty()) {
        // The printable text is appended only to the last hex row; category is always set whenever
        // historical bytes exist, so the dereference below holds.
        const std::vector<std::string> rows = hex_lines(d.historical, "  historical  ");
        for (std::size_t i = 0; i < rows.size(); ++i)
            lines.push_back(i + 1 == rows.size() ? rows[i] + "  \"" + printable(d.historical) + "\""
                                                 : rows[i]);
        lines.push_back("    category " + hex2(*d.category) + ": " + d.category_meaning);
        for (const HistoricalItem& item : d.historical_items) {
            std::string line =
                "    " + (item.header.empty() ? std::string() : item.header + "  ") + item.name;
            if (!item.value.empty()) line += ": " + spaced_hex(item.value);
            if (!item.meaning.empty()) line += " (" + item.meaning + ")";
            lines.push_back(line);
            for (const ItemPart& part : item.parts)
                lines.push_back("      " + part.name + ": " + spaced_hex(part.value));
        }
    } else if (d.bytes.size() >= 2 && d.historical_announced == 0) {
        lines.push_back("  historical  none");
    }
    // A TCK that was read always wins; after that, a cut-short ATR gets no TCK line at all.
    if (d.tck) {
        lines.push_back("  " + pad("TCK", 5) + hex2(*d.tck) + "  " +
                        (*d.tck_ok ? "correct" : "wrong"));
    } else if (d.truncated) {
        // Cut short: whether a TCK was due is not known, and the problem says where it ends.
    } else if (d.tck_required) {
        lines.push_back("  TCK  missing");
    } else if (d.bytes.size() >= 2) {
        lines.push_back("  TCK  none (only T=0 is offered)");
    }
    for (const std::string& p : d.problems) lines.push_back("  problem: " + p);
    return lines;
}

// Each optional field becomes null when unset, byte strings are written as compact hex, and single
// bytes are written as two-digit hex strings.
json atr_json(const AtrDecoding& d) {
    auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
    json j;
    j["atr"] = compact_hex(d.atr);
    j["ts"] = opt(d.convention);
    json bytes = json::array();
    for (const AtrByte& b : d.bytes)
        bytes.push_back({{"name", b.name}, {"value", hex2(b.value)}, {"meaning", b.meaning}});
    j["bytes"] = bytes;
    j["protocols"] = d.protocols;
    j["fi"] = opt(d.fi);
    j["di"] = opt(d.di);
    j["f_max_mhz"] = opt(d.f_max_mhz);
    j["extra_guard_time"] = opt(d.extra_guard_time);
    j["ifsc"] = opt(d.ifsc);
    j["bwi"] = opt(d.bwi);
    j["cwi"] = opt(d.cwi);
    j["redundancy_code"] = opt(d.redundancy_code);
    j["historical"] = compact_hex(d.historical);
    j["historical_text"] = printable(d.historical);
    j["category"] = d.category ? json(hex2(*d.category)) : json(nullptr);
    json items = json::array();
    for (const HistoricalItem& item : d.historical_items) {
        json parts = json::array();
        for (const ItemPart& part : item.parts)
            parts.push_back({{"name", part.name}, {"value", compact_hex(part.value)}});
        items.push_back({{"header", item.header},
                         {"name", item.name},
                         {"value", compact_hex(item.value)},
                         {"meaning", item.meaning},
                         {"parts", parts}});
    }
    j["historical_items"] = items;
    j["tck"] = d.tck ? json(hex2(*d.tck)) : json(nullptr);
    j["tck_ok"] = opt(d.tck_ok);
    j["problems"] = d.problems;
    return j;
}

}  // namespace lg::ctl
