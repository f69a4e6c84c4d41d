/* Build settings shown by -V; written by CMake at configure time. */
#pragma once
#define OSTREL_VERSION "1.0.0"
#define OSTREL_REVISION "ad892860"
#define OSTREL_RELEASE_DATE "22 December 2026"
#define OSTREL_COMPILE_DATE "Dec 22 2026"
#define OSTREL_COMPILE_TIME "04:46:38"
