/**
 * \file
 * The one export macro of the library's C++ classes and functions.
 */
#pragma once

/**
 * \def LG_API
 * Marks what the library exports. The library is built with hidden visibility, so only what
 * carries LG_API is visible to hosts; on Windows it also decides between exporting (while
 * building the DLL, where LG_BUILDING is defined) and importing (in a host).
 */
#if defined(_WIN32)
#if defined(LG_BUILDING)
#define LG_API __declspec(dllexport)
#else
#define LG_API __declspec(dllimport)
#endif
#else
#define LG_API __attribute__((visibility("default")))
#endif
