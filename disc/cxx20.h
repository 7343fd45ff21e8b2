#pragma once
// Tracklore's headers are C++20. A program compiled as an older C++ gets this one line
// first instead of a page of errors from inside them; the CMake targets Tracklore::disc
// and Tracklore::lookup ask for C++20 themselves. (MSVC says its level in _MSVC_LANG.)
#ifdef _MSVC_LANG
#if _MSVC_LANG < 202002L
#error "Tracklore's headers need C++20: compile with /std:c++20, or link the CMake target Tracklore::disc or Tracklore::lookup"
#endif
#elif __cplusplus < 202002L
#error "Tracklore's headers need C++20: compile with -std=c++20, or link the CMake target Tracklore::disc or Tracklore::lookup"
#endif
