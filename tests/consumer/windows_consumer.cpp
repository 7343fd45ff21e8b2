// The same program as project/disc_id.cpp, with <windows.h> before Tracklore's header as
// most Windows programs have it: none of the facade's names is one of its macros, and the
// program links against the library built without <windows.h>.
#include <windows.h>

#include "project/disc_id.cpp"
