// The one export macro of the library. The library is built with hidden visibility, so only
// what carries LG_API is visible to hosts; on Windows it also decides between exporting (while
// building the DLL) and importing (in a host).
#pragma once

#if defined(_WIN32)
#if defined(LG_BUILDING)
#define LG_API __declspec(dllexport)
#else
#define LG_API __declspec(dllimport)
#endif
#else
#define LG_API __attribute__((visibility("default")))
#endif
