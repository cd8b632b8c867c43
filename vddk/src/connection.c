/* Connections: the parameters read in the layout of the initialised release
 * and checked against the server they name; local connections ("file"
 * transport) open disks by local path. */

#include "vdl_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* One common form for the differing parameter layouts. The pointers are borrowed from the caller's
   structure and hold only as long as it does. */
typedef struct
{
  VixDiskLibSpecType spec_type;
  const char *vmx_spec;
  const char *server;
  const char *thumbprint;
  VixDiskLibCredType cred_type;
  const char *user;
  const char *password;
  uint32_t port;
} Params_View;

/* A macro, because the layouts are unrelated types that merely share field names. p is evaluated
   many times and must have no side effects. The user and password come from the uid member of the
   credentials union, so they mean nothing until cred_type has been checked. */
#define VIEW_COMMON_FIELDS(view, p)                                                                          \
  do                                                                                                         \
  {                                                                                                          \
    (view)->vmx_spec = (p)->vmxSpec;                                                                         \
    (view)->server = (p)->serverName;                                                                        \
    (view)->thumbprint = (p)->thumbPrint;                                                                    \
    (view)->cred_type = (p)->credType;                                                                       \
    (view)->user = (p)->creds.uid.userName;                                                                  \
    (view)->password = (p)->creds.uid.password;                                                              \
    (view)->port = (p)->port;                                                                                \
  } while (0)

/* The parameters in the layout of the release given to InitEx. */
static void view_params(const VixDiskLibConnectParams *params, Params_View *view)
{
  /* The 6.0 and 6.5 layouts have no spec type; the zero left here equals VIXDISKLIB_SPEC_VMX and
     passes check_params. */
  memset(view, 0, sizeof *view);
  uint32_t const major = vdl_state.major, minor = vdl_state.minor;
  /* The choice must match the release, since the fields lie at different offsets: 6.0 starts with
     vmxSpec, 6.7 with specType. Releases not named here, such as 7.0, take the 6.7 layout in the
     last branch. */
  if (major == 6 && minor == 0)
    VIEW_COMMON_FIELDS(view, (const VixDiskLibConnectParams_V60 *)params);
  else if (major == 6 && minor == 5)
    VIEW_COMMON_FIELDS(view, (const VixDiskLibConnectParams_V65 *)params);
  else if (major == 8)
  {
    const VixDiskLibConnectParams_V80 *p = (const VixDiskLibConnectParams_V80 *)params;
    VIEW_COMMON_FIELDS(view, p);
    view->spec_type = p->specType;
  }
  else
  {
    const VixDiskLibConnectParams_V67 *p = (const VixDiskLibConnectParams_V67 *)params;
    VIEW_COMMON_FIELDS(view, p);
    view->spec_type = p->specType;
  }
}

static int empty(const char *text)
{
  return text == NULL || *text == '\0';
}

/* Works on the view alone and contacts no server. The two type checks come first because they
   decide whether the strings tested after them have a meaning. */
static VixError check_params(const Params_View *view)
{
  if (view->spec_type != VIXDISKLIB_SPEC_VMX)
  {
    vdl_warn("VixDiskLib: only machines can be named (spec type %d)\n", (int)view->spec_type);
    return VIX_E_NOT_SUPPORTED;
  }
  /* With session credentials the same union bytes hold a cookie where the user is read, so other
     types must be turned away before user is used. */
  if (view->cred_type != VIXDISKLIB_CRED_UID)
  {
    vdl_warn("VixDiskLib: credential type %d is not supported\n", (int)view->cred_type);
    return VIX_E_INVALID_ARG;
  }
  /* The password may be empty but not null, while server and user need at least one character. */
  if (empty(view->server) || empty(view->user) || view->password == NULL)
  {
    vdl_warn("VixDiskLib: the connection parameters lack the server, user or password\n");
    return VIX_E_INVALID_ARG;
  }
  /* The prefix has 6 characters, so index 6 is the first of the id: 'v' in "moref=vm-12", the
     terminating null in a bare "moref=". It is read only after the prefix has matched. */
  if (empty(view->vmx_spec) || strncmp(view->vmx_spec, "moref=", 6) != 0 || view->vmx_spec[6] == '\0')
  {
    vdl_warn("VixDiskLib: the machine '%s' is not named as moref=<id>\n", view->vmx_spec != NULL ? view->vmx_spec : "");
    return VIX_E_INVALID_ARG;
  }
  return VIX_OK;
}

/* The server is asked only once the parameters themselves hold up. The filled view still points
   into params. */
static VixError check_remote(const VixDiskLibConnectParams *params, Params_View *view)
{
  view_params(params, view);
  VixError error = check_params(view);
  if (error == VIX_OK)
    error = vdl_check_server(view->server, view->port, view->thumbprint, view->user, view->password);
  return error;
}

/* The local connection takes "file" (or the default list); a remote one the
 * listed modes other than "file". */
static VixError connect_any(const VixDiskLibConnectParams *params, uint8_t readOnly, const char *snapshotRef,
                            const char *transportModes, VixDiskLibConnection *connection)
{
  /* The output is cleared before the other checks, so a caller sees null after every later
     failure. */
  if (connection == NULL)
    return VIX_E_INVALID_ARG;
  *connection = NULL;
  if (!vdl_state.initialized)
    return VIX_E_NOT_INITIALIZED;
  /* Comes before the allocation, so there is nothing to release. VixDiskLib_Connect also ends up
     here, under the name "ConnectEx". */
  VixError error = vdl_injected_failure("ConnectEx");
  if (error != VIX_OK)
    return error;

  /* Zeroed memory leaves the server and machine names empty on a local connection, which never
     sets them. */
  struct VixDiskLibConnectionObject *object = calloc(1, sizeof *object);
  if (object == NULL)
    return VIX_E_OUT_OF_MEMORY;
  object->read_only = readOnly != 0;
  /* snprintf cuts a longer reference to the size of the field and always terminates it; a null
     reference becomes an empty text. */
  snprintf(object->snapshot, sizeof object->snapshot, "%s", snapshotRef != NULL ? snapshotRef : "");
  /* Null parameters are what selects a local connection; no server is checked then. */
  if (params == NULL)
  {
    object->local = 1;
    snprintf(object->modes, sizeof object->modes, "%s", empty(transportModes) ? "file" : transportModes);
    vdl_log("VixDiskLib: local connection, transports %s\n", object->modes);
  }
  else
  {
    Params_View view;
    error = check_remote(params, &view);
    if (error != VIX_OK)
    {
      /* The object has not been handed out yet, so it must be freed here. */
      free(object);
      return error;
    }
    snprintf(object->modes, sizeof object->modes, "%s", empty(transportModes) ? VDL_DEFAULT_REMOTE_MODES : transportModes);
    /* Copied because the view borrows from the caller's parameters, which need not outlive this
       call. */
    snprintf(object->server, sizeof object->server, "%s", view.server);
    snprintf(object->vmx_spec, sizeof object->vmx_spec, "%s", view.vmx_spec);
    /* Without a snapshot the second and third %s both print nothing. */
    vdl_log("VixDiskLib: connected to %s for %s%s%s, transports %s\n", object->server, object->vmx_spec,
            object->snapshot[0] != '\0' ? " at snapshot " : "", object->snapshot, object->modes);
  }
  *connection = object;
  return VIX_OK;
}

/* Declaring the function through the header's function type makes the compiler reject a definition
   whose signature differs. */
VDL_EXPORT VixDiskLib_ConnectEx_Fn VixDiskLib_ConnectEx;
VixError VixDiskLib_ConnectEx(const VixDiskLibConnectParams *connectParams, uint8_t readOnly, const char *snapshotRef,
                              const char *transportModes, VixDiskLibConnection *connection)
{
  return connect_any(connectParams, readOnly, snapshotRef, transportModes, connection);
}

VDL_EXPORT VixDiskLib_Connect_Fn VixDiskLib_Connect;
VixError VixDiskLib_Connect(const VixDiskLibConnectParams *connectParams, VixDiskLibConnection *connection)
{
  /* Same path as ConnectEx with read-only off, no snapshot and the default transports. */
  return connect_any(connectParams, 0, NULL, NULL, connection);
}

VDL_EXPORT VixDiskLib_Disconnect_Fn VixDiskLib_Disconnect;
VixError VixDiskLib_Disconnect(VixDiskLibConnection connection)
{
  if (connection == NULL)
    return VIX_E_INVALID_ARG;
  /* Frees the whole connection, so the handle must not be used afterwards. */
  free(connection);
  return VIX_OK;
}

VDL_EXPORT VixDiskLib_Cleanup_Fn VixDiskLib_Cleanup;
VixError VixDiskLib_Cleanup(const VixDiskLibConnectParams *connectParams, uint32_t *numCleanedUp,
                            uint32_t *numRemaining)
{
  /* Nothing is left behind by a connection here. */
  if (numCleanedUp != NULL)
    *numCleanedUp = 0;
  if (numRemaining != NULL)
    *numRemaining = 0;
  /* The counts are already written when a failure is injected, so they read 0 even then. */
  return vdl_injected_failure("Cleanup");
}

/* Appends one line per successful access call, such as "EndAccess host1 moref=vm-12 backup". An
   empty path turns the record off. */
static void record_access(const char *what, const Params_View *view, const char *identity)
{
  if (vdl_state.access_log[0] == '\0')
    return;
  FILE *file = fopen(vdl_state.access_log, "a");
  /* The record is optional: if the file cannot be opened, the access call still succeeds. */
  if (file == NULL)
    return;
  fprintf(file, "%s %s %s %s\n", what, view->server, view->vmx_spec, identity != NULL ? identity : "");
  fclose(file);
}

/* Shared body of PrepareForAccess and EndAccess; what names the call for failure injection, the
   record and the log. */
static VixError access_call(const char *what, const VixDiskLibConnectParams *params, const char *identity)
{
  if (!vdl_state.initialized)
    return VIX_E_NOT_INITIALIZED;
  if (params == NULL || empty(identity))
    return VIX_E_INVALID_ARG;
  VixError error = vdl_injected_failure(what);
  if (error != VIX_OK)
    return error;
  Params_View view;
  error = check_remote(params, &view);
  if (error != VIX_OK)
    return error;
  /* Reached only after every check has passed, so refused calls leave no line in the record. */
  record_access(what, &view, identity);
  vdl_log("VixDiskLib: %s %s by %s\n", what, view.vmx_spec, identity);
  return VIX_OK;
}

VDL_EXPORT VixDiskLib_PrepareForAccess_Fn VixDiskLib_PrepareForAccess;
VixError VixDiskLib_PrepareForAccess(const VixDiskLibConnectParams *connectParams, const char *identity)
{
  return access_call("PrepareForAccess", connectParams, identity);
}

VDL_EXPORT VixDiskLib_EndAccess_Fn VixDiskLib_EndAccess;
VixError VixDiskLib_EndAccess(const VixDiskLibConnectParams *connectParams, const char *identity)
{
  /* No state links this to an earlier PrepareForAccess; each call is checked and recorded on its
     own. */
  return access_call("EndAccess", connectParams, identity);
}
