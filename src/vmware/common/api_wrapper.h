#ifndef VMWARE_COMMON_API_WRAPPER_H
#define VMWARE_COMMON_API_WRAPPER_H

// The run-time binding of the virtual-disk library. The module is not linked
// against it: one installation holds several releases side by side, and each
// servant loads the one its job chose, binds the entry points into these
// process-wide pointers and initialises it. Every call into the library goes
// through a pointer.
//
// The pointers of the releases' own parameter layouts carry the release in
// their names (VixDiskLib_ConnectEx_V67 holds the library's
// VixDiskLib_ConnectEx and takes VixDiskLibConnectParams_V67).
// QueryAllocatedBlocks and FreeBlockList exist from 6.7 on and stay null
// under 6.0 and 6.5.
//
// The pointers are written only by api_wrapper_init and api_wrapper_fini, on
// the request thread, before the first and after the last call of a request;
// worker threads only read them in between.

#include "vixDiskLib.h"

#include "vmware/common/vm_version.h"

#define VDDK_DECLARE_POINTER(name) \
  typedef name##_Fn *name##_Ptr;   \
  extern name##_Ptr name;

VDDK_DECLARE_POINTER(VixDiskLib_InitEx)
VDDK_DECLARE_POINTER(VixDiskLib_Exit)
VDDK_DECLARE_POINTER(VixDiskLib_Disconnect)
VDDK_DECLARE_POINTER(VixDiskLib_Open)
VDDK_DECLARE_POINTER(VixDiskLib_Close)
VDDK_DECLARE_POINTER(VixDiskLib_Read)
VDDK_DECLARE_POINTER(VixDiskLib_Write)
VDDK_DECLARE_POINTER(VixDiskLib_GetErrorText)
VDDK_DECLARE_POINTER(VixDiskLib_GetTransportMode)
VDDK_DECLARE_POINTER(VixDiskLib_FreeErrorText)
VDDK_DECLARE_POINTER(VixDiskLib_CheckRepair)
VDDK_DECLARE_POINTER(VixDiskLib_QueryAllocatedBlocks)
VDDK_DECLARE_POINTER(VixDiskLib_FreeBlockList)

#define VDDK_DECLARE_VERSION_SET(suffix)                   \
  VDDK_DECLARE_POINTER(VixDiskLib_Cleanup##suffix)          \
  VDDK_DECLARE_POINTER(VixDiskLib_Connect##suffix)          \
  VDDK_DECLARE_POINTER(VixDiskLib_ConnectEx##suffix)        \
  VDDK_DECLARE_POINTER(VixDiskLib_PrepareForAccess##suffix) \
  VDDK_DECLARE_POINTER(VixDiskLib_EndAccess##suffix)

VDDK_DECLARE_VERSION_SET(_V60)
VDDK_DECLARE_VERSION_SET(_V65)
VDDK_DECLARE_VERSION_SET(_V67)
VDDK_DECLARE_VERSION_SET(_V80)

#undef VDDK_DECLARE_VERSION_SET
#undef VDDK_DECLARE_POINTER

// Loads "/opt/quorvan/kestrum3/vddk/<major>.<minor>/lib64/libvixDiskLib.so"
// (under the install root), binds the common entry points and those of the
// release, and initialises it with the parameter file named by
// VDDK_CONNECT_PARAMS. True when the library is usable, at once when one is
// loaded already (whatever its release) or none is wanted (VDDK_FREE).
bool api_wrapper_init(const VM_Version &version);
// Ends the library, clears every pointer and unloads it; true when nothing
// was loaded.
bool api_wrapper_fini();

#endif
