/*
 * A complete host in C, through the C interface alone: identifies a second-generation LG,
 * powers the card in its slot, selects the card's application, asks the card for a challenge
 * and powers it off. The same host as host_example.cpp, for any compiler: MSVC, mingw, gcc.
 *
 *   lg_host_example_c PORT [AID]      PORT: /dev/ttyUSB0 on Linux, COM3 on Windows
 *
 * The library traces every exchange on standard output; this host prints its own results there
 * too, each line starting with "host: ". Exit code: 0 success, 1 refused by the device or the
 * card, 2 no usable answer, 64 usage.
 */
#include <stdio.h>
#include <string.h>

#include <lgdriver/lgdriver_c.h>

static void print_hex(const uint8_t* data, size_t n) {
    size_t i;
    for (i = 0; i < n; ++i) printf(i == 0 ? "%02X" : " %02X", (unsigned)data[i]);
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* "F04C4753494D01" into bytes; the count, or 0 when the text is not 1 to `max` bytes of hex. */
static size_t parse_hex(const char* text, uint8_t* out, size_t max) {
    size_t n = strlen(text);
    size_t i;
    if (n == 0 || n % 2 != 0 || n / 2 > max) return 0;
    for (i = 0; i < n / 2; ++i) {
        int high = hex_digit(text[2 * i]);
        int low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return 0;
        out[i] = (uint8_t)(high * 16 + low);
    }
    return n / 2;
}

/* A failed call leaves its reason in the handle: a device result code when the device refused,
 * otherwise the library's error text and the operating system's reason. */
static int report_failure(lg_device* dev, lg_status status) {
    lg_outcome o;
    lg_last_outcome(dev, &o);
    if (status == LG_REFUSED) {
        fprintf(stderr, "host: refused: [%04X] %s\n", (unsigned)o.result_code,
                lg_result_text(o.result_code, 2));
        return 1;
    }
    fprintf(stderr, "host: no usable answer: %s%s%s\n", o.error_text,
            o.os_error_text[0] != '\0' ? ": " : "", o.os_error_text);
    return 2;
}

int main(int argc, char** argv) {
    lg_device* dev;
    lg_identity id;
    lg_status status;
    uint8_t aid[16];
    size_t aid_len;
    uint8_t apdus[2][5 + 16];
    size_t apdu_lens[2];
    uint8_t answer[LG_ANSWER_MAX];
    size_t answer_len = 0;
    uint16_t sw = 0;
    int exit_code = 0;
    int i;

    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: lg_host_example_c PORT [AID]\n");
        return 64;
    }
    aid_len = parse_hex(argc == 3 ? argv[2] : "F04C4753494D01", aid, sizeof(aid));
    if (aid_len == 0) {
        fprintf(stderr, "host: the AID is 1 to 16 bytes of hex\n");
        return 64;
    }
    dev = lg_device_new(argv[1], 2);
    if (dev == NULL) {
        fprintf(stderr, "host: no memory\n");
        return 2;
    }

    /* Who is there. (The working key is fetched first by the library itself.) */
    status = lg_identify(dev, &id);
    if (status != LG_OK) {
        exit_code = report_failure(dev, status);
        goto done;
    }
    printf("host: device ");
    print_hex(id.identifier, sizeof(id.identifier));
    printf(", firmware %s, state %u\n", id.firmware_text, (unsigned)id.state);

    /* The card, with the port kept open from one card command to the next. */
    lg_set_keep_open(dev, 1);
    status = lg_card_power_on(dev, answer, sizeof(answer), &answer_len);
    if (status != LG_OK) {
        exit_code = report_failure(dev, status);
        goto done;
    }
    printf("host: ATR ");
    print_hex(answer, answer_len);
    printf("\n");

    /* SELECT the application by its name, then GET CHALLENGE of 8 bytes. */
    apdus[0][0] = 0x00;
    apdus[0][1] = 0xA4;
    apdus[0][2] = 0x04;
    apdus[0][3] = 0x00;
    apdus[0][4] = (uint8_t)aid_len;
    memcpy(apdus[0] + 5, aid, aid_len);
    apdu_lens[0] = 5 + aid_len;
    apdus[1][0] = 0x00;
    apdus[1][1] = 0x84;
    apdus[1][2] = 0x00;
    apdus[1][3] = 0x00;
    apdus[1][4] = 0x08;
    apdu_lens[1] = 5;
    for (i = 0; i < 2; ++i) {
        status =
            lg_card_apdu(dev, apdus[i], apdu_lens[i], answer, sizeof(answer), &answer_len, &sw);
        if (status != LG_OK) {
            exit_code = report_failure(dev, status);
            goto done;
        }
        printf("host: > ");
        print_hex(apdus[i], apdu_lens[i]);
        printf("\nhost: < ");
        print_hex(answer, answer_len);
        printf("%sSW %04X\n", answer_len != 0 ? " " : "", (unsigned)sw);
        /* The card answered, but not 9000: its refusal. */
        if (sw != 0x9000) {
            exit_code = 1;
            goto done;
        }
    }

    status = lg_card_power_off(dev);
    if (status != LG_OK) {
        exit_code = report_failure(dev, status);
        goto done;
    }
    printf("host: card powered off\n");

done:
    lg_device_free(dev); /* closes the port the card commands kept open */
    return exit_code;
}
