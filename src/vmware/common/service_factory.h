#ifndef VMWARE_COMMON_SERVICE_FACTORY_H
#define VMWARE_COMMON_SERVICE_FACTORY_H

// The exported factory of a service, in the form of ACE's factory macros but
// typed with the host's base class:
//
//   VMWARE_FACTORY_DEFINE(JSON_RPC_Handler, JSON_RPC_VMware_List_Handler)
//
// defines extern "C" JSON_RPC_Handler *_make_JSON_RPC_VMware_List_Handler(
// ACE_Service_Object_Exterminator *gobbler), which leaves the destroyer
// _gobble_JSON_RPC_VMware_List_Handler (not exported) in the caller's slot
// and allocates without throwing: out of memory gives null with ENOMEM.

#include <ace/Global_Macros.h>

#include <cerrno>
#include <new>

#define VMWARE_FACTORY_DEFINE_WITH_FINI(BASE, CLASS, FINI)                                     \
  extern "C" __attribute__((visibility("hidden"))) void _gobble_##CLASS(void *p)              \
  {                                                                                           \
    BASE *object = static_cast<BASE *>(p);                                                    \
    if (object != nullptr && (FINI))                                                          \
      object->fini();                                                                         \
    delete object;                                                                            \
  }                                                                                           \
  extern "C" __attribute__((visibility("default"))) BASE *_make_##CLASS(                      \
    ACE_Service_Object_Exterminator *gobbler)                                                 \
  {                                                                                           \
    if (gobbler != nullptr)                                                                   \
      *gobbler = reinterpret_cast<ACE_Service_Object_Exterminator>(&_gobble_##CLASS);         \
    BASE *object = new (std::nothrow) CLASS;                                                  \
    if (object == nullptr)                                                                    \
      errno = ENOMEM;                                                                         \
    return object;                                                                            \
  }

// The host calls fini itself before the destroyer.
#define VMWARE_FACTORY_DEFINE(BASE, CLASS) VMWARE_FACTORY_DEFINE_WITH_FINI(BASE, CLASS, false)

#endif
