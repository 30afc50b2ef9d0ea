// Entry point of lgdriver.dll. The C runtime has set itself up (and built nothing of ours: the
// library's process-wide objects are made on first use) before this runs. The library starts no
// threads, and learns of the end of a thread it served from a fiber-local slot
// (platform/thread_token_win32.cpp), so it asks not to be called for each thread that the host
// starts or ends.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(module);
    return TRUE;
}
