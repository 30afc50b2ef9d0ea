/*
 * Linked by lld-link, the way Visual Studio's linker links a host, against lgdriver.lib alone
 * (the import library made from the DLL's .def): shows that an MSVC host can call the C
 * interface. Freestanding, since no Microsoft C runtime is at hand: the exit code says what
 * went wrong (0: nothing).
 */
#include <lgdriver/lgdriver_c.h>

__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

void __stdcall start(void) {
    const char* version = lg_version();
    const char* text = lg_result_text(0x9000, 1);
    unsigned int code = 0;
    if (version[0] < '0' || version[0] > '9') code = 1;
    if (text[0] != 'C') code = 2; /* "Comando finalizado exitosamente" */
    if (lg_device_new("", 2) != 0) code = 3;
    if (lg_card_power_off(0) != LG_BAD_ARGUMENT) code = 4;
    ExitProcess(code);
}
