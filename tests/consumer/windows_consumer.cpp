// The same program as project/disc_id.cpp, with <windows.h> before Tracklore's headers as
// most Windows programs have it: the class it derives from is tracklore::MessageBox still
// (the macro's MessageBoxW names it), and it links against the library built without
// <windows.h>. The core's and the drive layer's headers come after <windows.h> too.
#include <windows.h>

#include <tracklore/control/cddb.h>
#include <tracklore/disc/mci/mci_device.h>

#include "project/disc_id.cpp"
