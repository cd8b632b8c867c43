/*
 * Defines the VDDK_Stand_In pointer shared by the tests of a suite.
 */
#include "vddk_fixture.h"

VDDK_Stand_In *VDDK_Disk_Test::stand_in_ = nullptr;
