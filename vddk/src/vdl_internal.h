#ifndef VDL_INTERNAL_H
#define VDL_INTERNAL_H

/* What the parts of the library share: its settings (read at VixDiskLib_InitEx
 * from the configuration file and the knob file), its log, and the objects
 * behind connection and disk handles. */

#include "vixDiskLib.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#define VDL_EXPORT __attribute__((visibility("default")))

#define VDL_MAX_LIST 16
#define VDL_MAX_FAILURES 16

/* Transport modes the library knows, in its default order. */
#define VDL_DEFAULT_REMOTE_MODES "san:hotadd:nbdssl:nbd"

typedef struct
{
  char function[64]; /* entry point name without the "VixDiskLib_" prefix */
  int remaining;     /* calls still to fail; below zero: all */
  VixError error;
} Vdl_Failure;

typedef struct
{
  char name[256];
  char dir[4096];
} Vdl_Datastore;

typedef struct
{
  int initialized;
  uint32_t major;
  uint32_t minor;
  VixDiskLibGenericLogFunc *log;
  VixDiskLibGenericLogFunc *warn;
  VixDiskLibGenericLogFunc *panic;
  char lib_dir[4096];

  /* Settings. */
  char datastore_map[4096];
  char access_log[4096];
  char disabled_modes[256];      /* colon-separated */
  char needs_repair[VDL_MAX_LIST][512];
  int needs_repair_count;
  char repair_fails[VDL_MAX_LIST][512];
  int repair_fails_count;
  int no_error_text;
  int write_delay_ms;            /* slept before every Write */
  char write_marker[4096];       /* the writing process's id goes here at its first Write */
  int write_marked;
  int read_delay_ms;             /* slept before every Read */
  char read_marker[4096];        /* the reading process's id goes here at its first Read */
  int read_marked;
  char read_gate[4096];          /* every Read waits until this file exists */
  int gate_reported;
  int delta_allocation;          /* disks opened for writing answer allocation as a fresh snapshot delta */
  Vdl_Failure failures[VDL_MAX_FAILURES];
  int failure_count;

  Vdl_Datastore *datastores;
  int datastore_count;

  /* Disks repaired by CheckRepair in this process. */
  pthread_mutex_t mutex;
  char **repaired;
  int repaired_count;
} Vdl_State;

extern Vdl_State vdl_state;

struct VixDiskLibConnectionObject
{
  int local;          /* opened by local path ("file" transport) */
  int read_only;
  char modes[256];    /* the transport list asked for */
  char server[256];
  char vmx_spec[256];
  char snapshot[256];
};

struct VixDiskLibHandleObject
{
  struct VixDiskLibConnectionObject *connection;
  int fd;
  int read_only;
  uint64_t capacity;  /* sectors */
  const char *mode;   /* transport serving the disk */
  char flat_path[4096];
  /* With delta_allocation: the sector ranges written through this handle,
   * as {start, count} pairs in the order written. */
  uint64_t *written;
  size_t written_count;
  size_t written_room;
};

/* Log through the callbacks handed to InitEx; each message ends in "\n". */
void vdl_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
void vdl_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* The error a "fail" knob sets for this call of the entry point, VIX_OK when
 * none does. */
VixError vdl_injected_failure(const char *function);

/* Whether the mode (a name of the transport list) is usable here. */
int vdl_mode_usable(const char *mode);

/* The local directory of a datastore name, or null. */
const char *vdl_datastore_dir(const char *name);

/* Checks the server named in the parameters: that it answers, that its TLS
 * certificate has the expected thumbprint (a server without TLS only with no
 * thumbprint expected), and that it accepts the user and password. */
VixError vdl_check_server(const char *server, uint32_t port, const char *thumbprint, const char *user,
                          const char *password);

/* Repair records of CheckRepair. */
int vdl_needs_repair(const char *path);
void vdl_mark_repaired(const char *path);

/* Whether a text contains any of the list's entries. */
int vdl_matches_any(const char *text, char list[][512], int count);

#endif
