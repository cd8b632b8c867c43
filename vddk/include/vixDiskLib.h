#ifndef VIXDISKLIB_H
#define VIXDISKLIB_H

/*
 * The virtual-disk library interface shared by the module (which loads the
 * library at run time and calls it through function pointers) and by the
 * library built in this folder. It holds the types, the error codes, the
 * connection-parameter layouts of each release, and one function type per
 * entry point: the module makes its pointer types from the function types,
 * the library declares its exported functions with them, so both sides agree
 * on every signature.
 *
 * The connection-parameter structure changed between releases; a release
 * reads only its own layout, the one named after the version given to
 * VixDiskLib_InitEx.
 */

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t VixError;
typedef uint64_t VixDiskLibSectorType;

#define VIX_OK 0
#define VIX_E_FAIL 1
#define VIX_E_OUT_OF_MEMORY 2
#define VIX_E_INVALID_ARG 3
#define VIX_E_FILE_NOT_FOUND 4
#define VIX_E_NOT_SUPPORTED 6
#define VIX_E_FILE_READ_ONLY 13
#define VIX_E_FILE_ACCESS_ERROR 15
#define VIX_E_NOT_INITIALIZED 20
#define VIX_E_HOST_NETWORK_CONN_REFUSED 30009
#define VIX_E_HOST_USER_PERMISSIONS 30015
#define VIX_E_HOST_SSL_THUMBPRINT_MISMATCH 30017
#define VIX_E_OBJECT_NOT_FOUND 30018
#define VIX_E_NOT_A_VIRTUAL_DISK 16001
#define VIX_E_DISK_OUTOFRANGE 16005
#define VIX_E_DISK_NEEDS_REPAIR 16006
#define VIX_E_DISK_INVAL 16007
#define VIX_E_TRANSPORT_UNAVAILABLE 16053

#define VIXDISKLIB_SECTOR_SIZE 512

/* Open flags (bits). */
#define VIXDISKLIB_FLAG_OPEN_UNBUFFERED 1
#define VIXDISKLIB_FLAG_OPEN_SINGLE_LINK 2
#define VIXDISKLIB_FLAG_OPEN_READ_ONLY 4
#define VIXDISKLIB_FLAG_OPEN_COMPRESSION_ZLIB 16
#define VIXDISKLIB_FLAG_OPEN_COMPRESSION_FASTLZ 32
#define VIXDISKLIB_FLAG_OPEN_COMPRESSION_SKIPZ 64

/* Chunk sizes of the allocated-block query, in sectors. */
#define VIXDISKLIB_MIN_CHUNK_SIZE 128
#define VIXDISKLIB_MAX_CHUNK_SIZE 131072

typedef struct VixDiskLibConnectionObject *VixDiskLibConnection;
typedef struct VixDiskLibHandleObject *VixDiskLibHandle;

typedef enum
{
  VIXDISKLIB_CRED_UID = 1,
  VIXDISKLIB_CRED_SESSIONID = 2,
  VIXDISKLIB_CRED_TICKETID = 3,
  VIXDISKLIB_CRED_SSPI = 4,
  VIXDISKLIB_CRED_UNKNOWN = 256
} VixDiskLibCredType;

typedef enum
{
  VIXDISKLIB_SPEC_VMX = 0,
  VIXDISKLIB_SPEC_VSTORAGE_OBJECT = 1,
  VIXDISKLIB_SPEC_UNKNOWN = 2
} VixDiskLibSpecType;

typedef struct
{
  char *userName;
  char *password;
} VixDiskLibUidPasswdCreds;

typedef struct
{
  char *cookie;
  char *userName;
  char *key;
} VixDiskLibSessionIdCreds;

typedef union
{
  VixDiskLibUidPasswdCreds uid;
  VixDiskLibSessionIdCreds sessionId;
  void *ticketId;
} VixDiskLibCreds;

typedef struct
{
  char *id;
  char *datastoreMoRef;
  char *ssId;
} VixDiskLibVStorageObjectSpec;

/* 6.0: a machine named by vmxSpec ("moref=vm-12"), user and password. */
typedef struct
{
  char *vmxSpec;
  char *serverName;
  char *thumbPrint;
  long privateUse;
  VixDiskLibCredType credType;
  VixDiskLibCreds creds;
  uint32_t port;
} VixDiskLibConnectParams_V60;

/* 6.5: adds the port of the host's NFC service. */
typedef struct
{
  char *vmxSpec;
  char *serverName;
  char *thumbPrint;
  long privateUse;
  VixDiskLibCredType credType;
  VixDiskLibCreds creds;
  uint32_t port;
  uint32_t nfcHostPort;
} VixDiskLibConnectParams_V65;

/* 6.7 and 7.0: the spec type comes first, and a first-class disk may be
 * named instead of a machine. */
typedef struct
{
  VixDiskLibSpecType specType;
  char *vmxSpec;
  VixDiskLibVStorageObjectSpec vStorageObjSpec;
  char *serverName;
  char *thumbPrint;
  long privateUse;
  VixDiskLibCredType credType;
  VixDiskLibCreds creds;
  uint32_t port;
  uint32_t nfcHostPort;
  char *vimApiVer;
  void *reserved[2];
} VixDiskLibConnectParams_V67;

/* 8.0: room for a certificate authority file of the server. */
typedef struct
{
  VixDiskLibSpecType specType;
  char *vmxSpec;
  VixDiskLibVStorageObjectSpec vStorageObjSpec;
  char *serverName;
  char *thumbPrint;
  char *caCertFile;
  long privateUse;
  VixDiskLibCredType credType;
  VixDiskLibCreds creds;
  uint32_t port;
  uint32_t nfcHostPort;
  char *vimApiVer;
  void *reserved[4];
} VixDiskLibConnectParams_V80;

/* The parameters as the library receives them: one of the layouts above,
 * chosen by the release. */
typedef struct VixDiskLibConnectParams VixDiskLibConnectParams;

typedef struct
{
  VixDiskLibSectorType offset;
  VixDiskLibSectorType length;
} VixDiskLibBlock;

typedef struct
{
  uint32_t numBlocks;
  VixDiskLibBlock blocks[1];
} VixDiskLibBlockList;

typedef void VixDiskLibGenericLogFunc(const char *fmt, va_list args);

/* ---- function types of the entry points ---- */

typedef VixError VixDiskLib_InitEx_Fn(uint32_t majorVersion, uint32_t minorVersion,
                                      VixDiskLibGenericLogFunc *log, VixDiskLibGenericLogFunc *warn,
                                      VixDiskLibGenericLogFunc *panic, const char *libDir,
                                      const char *configFile);
typedef void VixDiskLib_Exit_Fn(void);
typedef VixError VixDiskLib_Disconnect_Fn(VixDiskLibConnection connection);
typedef VixError VixDiskLib_Open_Fn(VixDiskLibConnection connection, const char *path, uint32_t flags,
                                    VixDiskLibHandle *diskHandle);
typedef VixError VixDiskLib_Close_Fn(VixDiskLibHandle diskHandle);
typedef VixError VixDiskLib_Read_Fn(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                                    VixDiskLibSectorType numSectors, uint8_t *readBuffer);
typedef VixError VixDiskLib_Write_Fn(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                                     VixDiskLibSectorType numSectors, const uint8_t *writeBuffer);
/* The text is the caller's, to be released with VixDiskLib_FreeErrorText;
 * null when the library has none. */
typedef char *VixDiskLib_GetErrorText_Fn(VixError err, const char *locale);
typedef void VixDiskLib_FreeErrorText_Fn(char *errMsg);
typedef const char *VixDiskLib_GetTransportMode_Fn(VixDiskLibHandle diskHandle);
typedef VixError VixDiskLib_CheckRepair_Fn(VixDiskLibConnection connection, const char *path,
                                           uint8_t repair);
typedef VixError VixDiskLib_QueryAllocatedBlocks_Fn(VixDiskLibHandle diskHandle,
                                                    VixDiskLibSectorType startSector,
                                                    VixDiskLibSectorType numSectors,
                                                    VixDiskLibSectorType chunkSize,
                                                    VixDiskLibBlockList **blockList);
typedef VixError VixDiskLib_FreeBlockList_Fn(VixDiskLibBlockList *blockList);

/* The entry points whose parameters depend on the release, one function type
 * per layout (Params is the layout's type). */
#define VIXDISKLIB_VERSIONED_FUNCTION_TYPES(Suffix, Params)                                                \
  typedef VixError VixDiskLib_Cleanup##Suffix##_Fn(const Params *connectParams, uint32_t *numCleanedUp,    \
                                                   uint32_t *numRemaining);                                \
  typedef VixError VixDiskLib_Connect##Suffix##_Fn(const Params *connectParams,                            \
                                                   VixDiskLibConnection *connection);                      \
  typedef VixError VixDiskLib_ConnectEx##Suffix##_Fn(const Params *connectParams, uint8_t readOnly,        \
                                                     const char *snapshotRef, const char *transportModes,  \
                                                     VixDiskLibConnection *connection);                    \
  typedef VixError VixDiskLib_PrepareForAccess##Suffix##_Fn(const Params *connectParams,                   \
                                                            const char *identity);                         \
  typedef VixError VixDiskLib_EndAccess##Suffix##_Fn(const Params *connectParams, const char *identity);

VIXDISKLIB_VERSIONED_FUNCTION_TYPES(, VixDiskLibConnectParams)
VIXDISKLIB_VERSIONED_FUNCTION_TYPES(_V60, VixDiskLibConnectParams_V60)
VIXDISKLIB_VERSIONED_FUNCTION_TYPES(_V65, VixDiskLibConnectParams_V65)
VIXDISKLIB_VERSIONED_FUNCTION_TYPES(_V67, VixDiskLibConnectParams_V67)
VIXDISKLIB_VERSIONED_FUNCTION_TYPES(_V80, VixDiskLibConnectParams_V80)

#ifdef __cplusplus
}
#endif

#endif
