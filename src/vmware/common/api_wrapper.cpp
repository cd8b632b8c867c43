/*
 * Loads one release of the VDDK shared library at run time and fills the process-wide function
 * pointers through which it is called. Tables of symbol and slot pairs, a common one and one per
 * parameter layout, drive both the binding and the clearing. api_wrapper_init opens the library,
 * binds the common table and then the release's own, and initialises the library last;
 * api_wrapper_fini undoes this in reverse. The library handle is the shared state: while it is
 * set, a further init loads nothing. The library's messages come back through three callbacks into
 * the ACE log.
 */
#include "vmware/common/api_wrapper.h"

#include "vmware/common/defs.h"
#include "zolm/string_sprintf.h"

#include "runtime/get_env_r.h"
#include "runtime/install_root.h"

#include <ace/Log_Msg.h>

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <string>

// VDDK_DEFINE_POINTER(VixDiskLib_Open) becomes "VixDiskLib_Open_Ptr VixDiskLib_Open = nullptr;".
// The definitions stay outside the anonymous namespace because the header declares them extern.
#define VDDK_DEFINE_POINTER(name) name##_Ptr name = nullptr;

VDDK_DEFINE_POINTER(VixDiskLib_InitEx)
VDDK_DEFINE_POINTER(VixDiskLib_Exit)
VDDK_DEFINE_POINTER(VixDiskLib_Disconnect)
VDDK_DEFINE_POINTER(VixDiskLib_Open)
VDDK_DEFINE_POINTER(VixDiskLib_Close)
VDDK_DEFINE_POINTER(VixDiskLib_Read)
VDDK_DEFINE_POINTER(VixDiskLib_Write)
VDDK_DEFINE_POINTER(VixDiskLib_GetErrorText)
VDDK_DEFINE_POINTER(VixDiskLib_GetTransportMode)
VDDK_DEFINE_POINTER(VixDiskLib_FreeErrorText)
VDDK_DEFINE_POINTER(VixDiskLib_CheckRepair)
VDDK_DEFINE_POINTER(VixDiskLib_QueryAllocatedBlocks)
VDDK_DEFINE_POINTER(VixDiskLib_FreeBlockList)

#define VDDK_DEFINE_VERSION_SET(suffix)                   \
  VDDK_DEFINE_POINTER(VixDiskLib_Cleanup##suffix)          \
  VDDK_DEFINE_POINTER(VixDiskLib_Connect##suffix)          \
  VDDK_DEFINE_POINTER(VixDiskLib_ConnectEx##suffix)        \
  VDDK_DEFINE_POINTER(VixDiskLib_PrepareForAccess##suffix) \
  VDDK_DEFINE_POINTER(VixDiskLib_EndAccess##suffix)

VDDK_DEFINE_VERSION_SET(_V60)
VDDK_DEFINE_VERSION_SET(_V65)
VDDK_DEFINE_VERSION_SET(_V67)
VDDK_DEFINE_VERSION_SET(_V80)

namespace
{
// Set from a successful dlopen until api_wrapper_fini or unload_unbound. No lock guards it, so
// loading and unloading must stay on one thread.
void *handler = nullptr;

// Filled with the release's major and minor number: 6.7 gives the directory "vddk/6.7".
const char *const LIBRARY_PATH = "/opt/quorvan/kestrum3/vddk/%d.%d/lib64/libvixDiskLib.so";

// The library is bound to its own copies of the libraries it ships. The
// sanitizers' runtimes refuse a library opened that way (its calls would pass
// by their interceptors), so an instrumented build binds it the plain way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const int LIBRARY_OPEN_FLAGS = RTLD_LAZY;
#else
// RTLD_DEEPBIND makes the library search its own scope before the global one, so a library of the
// same name already loaded in the process does not supply its symbols.
const int LIBRARY_OPEN_FLAGS = RTLD_LAZY | RTLD_DEEPBIND;
#endif
const char *const LIBRARY_DIR = "/opt/quorvan/kestrum3/vddk/%d.%d";

// One entry point: the library's symbol and the pointer it is bound into.
struct Binding
{
  const char *symbol;
  // The address of one of the global pointers, seen as void * so that pointers to functions of
  // different types fit into one table.
  void **slot;
};

// The pointer is taken by reference because its own address goes into the table; with a copy,
// dlsym's result would land in a dead local.
template <typename Pointer>
Binding bind(const char *symbol, Pointer &slot)
{
  return Binding{symbol, reinterpret_cast<void **>(&slot)};
}

#define VDDK_COMMON_SET                                                                               \
  {                                                                                                   \
    bind("VixDiskLib_InitEx", VixDiskLib_InitEx), bind("VixDiskLib_Exit", VixDiskLib_Exit),           \
        bind("VixDiskLib_Disconnect", VixDiskLib_Disconnect), bind("VixDiskLib_Open", VixDiskLib_Open), \
        bind("VixDiskLib_Close", VixDiskLib_Close), bind("VixDiskLib_Read", VixDiskLib_Read),            \
        bind("VixDiskLib_Write", VixDiskLib_Write),                                                     \
        bind("VixDiskLib_GetErrorText", VixDiskLib_GetErrorText),                                       \
        bind("VixDiskLib_GetTransportMode", VixDiskLib_GetTransportMode),                               \
        bind("VixDiskLib_FreeErrorText", VixDiskLib_FreeErrorText),                                     \
        bind("VixDiskLib_CheckRepair", VixDiskLib_CheckRepair)                                          \
  }

// The sets in binding order; 6.7 and later add the allocated-block query
// after ConnectEx.
#define VDDK_SHORT_SET(suffix)                                                               \
  {                                                                                          \
    bind("VixDiskLib_Cleanup", VixDiskLib_Cleanup##suffix),                                  \
        bind("VixDiskLib_Connect", VixDiskLib_Connect##suffix),                              \
        bind("VixDiskLib_ConnectEx", VixDiskLib_ConnectEx##suffix),                          \
        bind("VixDiskLib_PrepareForAccess", VixDiskLib_PrepareForAccess##suffix),            \
        bind("VixDiskLib_EndAccess", VixDiskLib_EndAccess##suffix)                           \
  }
// The two block-query pointers carry no release suffix, so the 6.7 and 8.0 tables share their
// slots. Clearing sets them to null twice, which does no harm.
#define VDDK_LONG_SET(suffix)                                                                \
  {                                                                                          \
    bind("VixDiskLib_Cleanup", VixDiskLib_Cleanup##suffix),                                  \
        bind("VixDiskLib_Connect", VixDiskLib_Connect##suffix),                              \
        bind("VixDiskLib_ConnectEx", VixDiskLib_ConnectEx##suffix),                          \
        bind("VixDiskLib_QueryAllocatedBlocks", VixDiskLib_QueryAllocatedBlocks),            \
        bind("VixDiskLib_FreeBlockList", VixDiskLib_FreeBlockList),                          \
        bind("VixDiskLib_PrepareForAccess", VixDiskLib_PrepareForAccess##suffix),            \
        bind("VixDiskLib_EndAccess", VixDiskLib_EndAccess##suffix)                           \
  }

const Binding common_set[] = VDDK_COMMON_SET;
const Binding v60_set[] = VDDK_SHORT_SET(_V60);
const Binding v65_set[] = VDDK_SHORT_SET(_V65);
const Binding v67_set[] = VDDK_LONG_SET(_V67);
const Binding v80_set[] = VDDK_LONG_SET(_V80);

// A table without its length in the type, so that tables of 11, 5 and 7 entries can stand in one
// array.
struct Binding_Set
{
  const Binding *first;
  // One past the last entry.
  const Binding *last;
};

template <size_t N>
Binding_Set set_of(const Binding (&bindings)[N])
{
  return Binding_Set{bindings, bindings + N};
}

// The order matters: api_wrapper_init binds entry 0 and version_set picks entries 1 to 4 by index.
// A new table goes at the end and needs its own case in version_set; clear_pointers reaches it
// without a change.
const Binding_Set all_sets[] = {set_of(common_set), set_of(v60_set), set_of(v65_set), set_of(v67_set),
                                set_of(v80_set)};

// False, with a log line naming it, at the first symbol the library lacks.
bool bind_set(const Binding_Set &set)
{
  // Slots filled before a missing symbol stay filled, so the caller has to clear them when this
  // fails.
  for (const Binding *binding = set.first; binding != set.last; ++binding)
  {
    *binding->slot = dlsym(handler, binding->symbol);
    if (*binding->slot == nullptr)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Not found symbol %C !\n"), binding->symbol));
      return false;
    }
  }
  return true;
}

void clear_pointers()
{
  // Goes over every table, not just the bound ones, so it need not know which release was loaded.
  for (const Binding_Set &set : all_sets)
    for (const Binding *binding = set.first; binding != set.last; ++binding)
      *binding->slot = nullptr;
}

// The set of the release: 6.0, 6.5, 6.7 and 7.0, 8.0; null for any other.
const Binding_Set *version_set(const VM_Version &version)
{
  if (version == VDDK_60)
    return &all_sets[1];
  if (version == VDDK_65)
    return &all_sets[2];
  // 7.0 has no pointers of its own: its callers use the _V67 ones.
  if (version == VDDK_67 || version == VDDK_70)
    return &all_sets[3];
  if (version == VDDK_80)
    return &all_sets[4];
  return nullptr;
}

// After a failed binding: the library was never initialised.
bool unload_unbound()
{
  // The pointers go first, as they would point into unmapped code after dlclose.
  clear_pointers();
  dlclose(handler);
  handler = nullptr;
  // Always false, so that api_wrapper_init can return this call's result directly.
  return false;
}

std::string format_message(const char *fmt, va_list args)
{
  // The text is formatted twice, once to measure and once to write. The first pass uses up its
  // argument list, so it gets a copy and args stays fresh for the second.
  va_list copy;
  va_copy(copy, args);
  int const length = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  // Negative is a formatting error and zero an empty message; both give an empty string.
  if (length <= 0)
    return std::string();
  // One byte more for the terminator: "abc" measures 3, is written into 4 and is cut back to 3.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), fmt, args);
  text.resize(static_cast<size_t>(length));
  return text;
}

// The library's own messages, passed on as they are (they end in a line
// break of their own). A panic is only logged: the servant decides what a
// failed call means.
void log_func(const char *fmt, va_list args)
{
  std::string const text = format_message(fmt, args);
  // The finished text goes in as an argument, not as the format, so a percent sign in it is not
  // read as an ACE directive.
  ACE_DEBUG((LM_INFO, ACE_TEXT("VDDK|%C"), text.c_str()));
}

void warn_func(const char *fmt, va_list args)
{
  std::string const text = format_message(fmt, args);
  ACE_DEBUG((LM_WARNING, ACE_TEXT("VDDK|%C"), text.c_str()));
}

void panic_func(const char *fmt, va_list args)
{
  std::string const text = format_message(fmt, args);
  ACE_DEBUG((LM_ERROR, ACE_TEXT("VDDK|%C"), text.c_str()));
}
}

bool api_wrapper_init(const VM_Version &version)
{
  // Changing the release takes an api_wrapper_fini first: with 6.7 loaded, a call for 8.0 returns
  // true here and the 6.7 pointers stay.
  if (handler != nullptr || version == VDDK_FREE)
    return true;

  std::string const path = product_path(string_sprintf(LIBRARY_PATH, version.major_, version.minor_));
  handler = dlopen(path.c_str(), LIBRARY_OPEN_FLAGS);
  if (handler == nullptr)
  {
    // dlerror clears its state when read, so its answer is fetched once and kept.
    const char *error = dlerror();
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to load %C, %C\n"), path.c_str(), error != nullptr ? error : ""));
    return false;
  }

  // A release that cannot be bound is unloaded again, so nothing half-bound
  // stays behind.
  if (!bind_set(all_sets[0]))
    return unload_unbound();
  // Looked up only after the load, so a release without a table can still get this far if its
  // library is installed.
  const Binding_Set *set = version_set(version);
  if (set == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid VDDK version %d.%d\n"), version.major_, version.minor_));
    return unload_unbound();
  }
  if (!bind_set(*set))
    return unload_unbound();

  std::string const lib_dir = product_path(string_sprintf(LIBRARY_DIR, version.major_, version.minor_));
  std::string const config_file = get_env_r("VDDK_CONNECT_PARAMS");
  // Called through a pointer bound just above, which is why the binding comes first. The callbacks
  // are plain functions of this module, valid for as long as the library may call them.
  VixError const result = VixDiskLib_InitEx(version.major_, version.minor_, &log_func, &warn_func, &panic_func,
                                            lib_dir.c_str(), config_file.c_str());
  return result == VIX_OK;
}

bool api_wrapper_fini()
{
  if (handler == nullptr)
    return true;
  // Must come before the clearing, since it is itself called through one of the pointers, and
  // before dlclose, since it runs the library's code.
  VixDiskLib_Exit();
  clear_pointers();
  int const closed = dlclose(handler);
  // Reset even when dlclose fails: the pointers are null by now, and a handle left set would make
  // the next init report a usable library.
  handler = nullptr;
  if (closed != 0)
  {
    const char *error = dlerror();
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to unload VDDK api, %C\n"), error != nullptr ? error : ""));
    return false;
  }
  return true;
}
