/* Initialisation, settings, knobs, log and error texts.
 *
 * Settings are "key = value" lines, read at VixDiskLib_InitEx from the
 * configuration file and then from the knob file (named by the environment
 * variable KESTRUM_VDDK_KNOBS, or by "kestrum.knobFile" in the configuration
 * file). The keys of this library:
 *   kestrum.datastoreMap = <file>      datastore name to local directory, one
 *                                      "name<TAB>directory" a line (the
 *                                      environment variable
 *                                      KESTRUM_VDDK_DATASTORE_MAP wins)
 *   kestrum.disableTransports = a:b    transport modes that are not usable
 *   kestrum.needsRepair = <text>       disks whose path holds the text need
 *                                      repair until CheckRepair repairs them
 *   kestrum.repairFails = <text>       CheckRepair does not repair these
 *   kestrum.fail = Function[:count[:error]]
 *                                      the next count calls (all when count
 *                                      is missing or -1) of the entry point
 *                                      fail with the error (default 1)
 *   kestrum.noErrorText = 1            GetErrorText has no text
 *   kestrum.accessLog = <file>         PrepareForAccess and EndAccess append
 *                                      one line each
 *   kestrum.writeDelayMs = <n>         every Write sleeps n milliseconds first
 *   kestrum.writeMarker = <file>       the first Write of the process writes
 *                                      the process id into the file
 *   kestrum.readDelayMs = <n>          every Read sleeps n milliseconds first
 *   kestrum.readMarker = <file>        the first Read of the process writes
 *                                      the process id into the file
 *   kestrum.readGate = <file>          every Read waits until the file
 *                                      exists (five minutes at most); the
 *                                      first to wait in the process makes
 *                                      "<file>.waiting"
 *   kestrum.deltaAllocation = 1        a disk opened for writing is the
 *                                      fresh delta of a snapshot, as a host
 *                                      opens a machine's current file:
 *                                      QueryAllocatedBlocks answers only
 *                                      what was written through the handle
 * Other keys (the vixDiskLib.* tunables) are accepted and not used. */

#include "vdl_internal.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Holds the one process-wide state that the settings fill and the disk functions consult.
   VixDiskLib_InitEx clears it, takes the callbacks, applies the configuration file, the knob file
   and the environment in that order, loads the datastore map and only then marks the library
   initialised. Afterwards the settings are just looked up, while the mutex guards what still
   changes here: the failure counts and the list of repaired paths. Initialising and exiting
   replace the state without taking the mutex, so no other call may be running then. */
Vdl_State vdl_state = {.mutex = PTHREAD_MUTEX_INITIALIZER};

/* Cuts text that does not fit and still terminates it; NULL becomes the empty string, which the
   settings use for "not set". */
static void copy_text(char *target, size_t size, const char *text)
{
  snprintf(target, size, "%s", text != NULL ? text : "");
}

/* Shortens the text in place and returns a pointer into it, so the result lives as long as the
   buffer and is not to be freed. */
static char *trim(char *text)
{
  /* The cast matters for bytes above 127: a negative char is not a valid argument to isspace. */
  while (isspace((unsigned char)*text))
    ++text;
  char *end = text + strlen(text);
  while (end > text && isspace((unsigned char)end[-1]))
    *--end = '\0';
  return text;
}

/* The arguments are used once, by the callback or by stderr, and the caller ends them. No newline
   is added, so the messages bring their own. */
static void emit(VixDiskLibGenericLogFunc *callback, const char *format, va_list args)
{
  if (callback != NULL)
    callback(format, args);
  else
    vfprintf(stderr, format, args);
}

void vdl_log(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  emit(vdl_state.log, format, args);
  va_end(args);
}

/* Falls back to stderr when no callback was given, and again after the state has been cleared. */
void vdl_warn(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  emit(vdl_state.warn, format, args);
  va_end(args);
}

/* Reads one "Function:count:error" value: "VixDiskLib_Read:2:8" makes the next two calls of Read
   fail with 8, "Open" alone makes Open fail each time, and "Open::13" leaves the count out but
   sets the error. Values beyond VDL_MAX_FAILURES are ignored. */
static void add_failure(const char *value)
{
  if (vdl_state.failure_count >= VDL_MAX_FAILURES)
    return;
  Vdl_Failure *failure = &vdl_state.failures[vdl_state.failure_count];
  /* Worked on as a copy, because the colons are overwritten to split the text. */
  char text[256];
  copy_text(text, sizeof text, value);
  char *count = strchr(text, ':');
  char *error = NULL;
  if (count != NULL)
  {
    *count++ = '\0';
    error = strchr(count, ':');
    if (error != NULL)
      *error++ = '\0';
  }
  const char *name = trim(text);
  /* The 11 is the length of "VixDiskLib_". The entry points ask by their short names, so both
     spellings have to end up the same. */
  if (strncmp(name, "VixDiskLib_", 11) == 0)
    name += 11;
  copy_text(failure->function, sizeof failure->function, name);
  /* -1 stands for no limit; a count of 0 makes an entry that does not apply to any call. */
  failure->remaining = count != NULL && *count != '\0' ? atoi(count) : -1;
  failure->error = error != NULL && *error != '\0' ? strtoull(error, NULL, 10) : VIX_E_FAIL;
  ++vdl_state.failure_count;
}

static void add_to_list(char list[][512], int *count, const char *value)
{
  /* An empty value is dropped because vdl_matches_any searches for substrings, and the empty text
     would match each path. */
  if (*count < VDL_MAX_LIST && *value != '\0')
    copy_text(list[(*count)++], 512, value);
}

/* A repeated key overwrites the earlier value, so the knob file wins over the configuration file.
   The two repair lists and the failures are added to instead. Keys that match nothing are passed
   over silently. */
static void apply_setting(const char *key, const char *value, char *knob_file, size_t knob_file_size)
{
  if (strcmp(key, "kestrum.datastoreMap") == 0)
    copy_text(vdl_state.datastore_map, sizeof vdl_state.datastore_map, value);
  else if (strcmp(key, "kestrum.knobFile") == 0 && knob_file != NULL)
    copy_text(knob_file, knob_file_size, value);
  else if (strcmp(key, "kestrum.disableTransports") == 0)
    copy_text(vdl_state.disabled_modes, sizeof vdl_state.disabled_modes, value);
  else if (strcmp(key, "kestrum.needsRepair") == 0)
    add_to_list(vdl_state.needs_repair, &vdl_state.needs_repair_count, value);
  else if (strcmp(key, "kestrum.repairFails") == 0)
    add_to_list(vdl_state.repair_fails, &vdl_state.repair_fails_count, value);
  else if (strcmp(key, "kestrum.fail") == 0)
    add_failure(value);
  else if (strcmp(key, "kestrum.noErrorText") == 0)
    vdl_state.no_error_text = atoi(value) != 0;
  else if (strcmp(key, "kestrum.accessLog") == 0)
    copy_text(vdl_state.access_log, sizeof vdl_state.access_log, value);
  else if (strcmp(key, "kestrum.writeDelayMs") == 0)
    vdl_state.write_delay_ms = atoi(value);
  else if (strcmp(key, "kestrum.writeMarker") == 0)
    copy_text(vdl_state.write_marker, sizeof vdl_state.write_marker, value);
  else if (strcmp(key, "kestrum.readDelayMs") == 0)
    vdl_state.read_delay_ms = atoi(value);
  else if (strcmp(key, "kestrum.readMarker") == 0)
    copy_text(vdl_state.read_marker, sizeof vdl_state.read_marker, value);
  else if (strcmp(key, "kestrum.readGate") == 0)
    copy_text(vdl_state.read_gate, sizeof vdl_state.read_gate, value);
  else if (strcmp(key, "kestrum.deltaAllocation") == 0)
    vdl_state.delta_allocation = atoi(value) != 0;
}

/* False when the file cannot be read. */
static int read_settings(const char *path, char *knob_file, size_t knob_file_size)
{
  FILE *file = fopen(path, "r");
  if (file == NULL)
    return 0;
  char line[4096];
  while (fgets(line, sizeof line, file) != NULL)
  {
    char *text = trim(line);
    /* Blank lines, lines starting with "#" and lines without "=" are skipped without a warning. */
    if (*text == '#' || *text == '\0')
      continue;
    /* Splits at the first "=", so a value may contain more of them. */
    char *equal = strchr(text, '=');
    if (equal == NULL)
      continue;
    *equal = '\0';
    apply_setting(trim(text), trim(equal + 1), knob_file, knob_file_size);
  }
  fclose(file);
  return 1;
}

/* Must run once the settings and the environment have settled the map's path. A map that cannot be
   read gives a warning and leaves the datastores unmapped; it does not fail the initialisation. */
static void read_datastore_map(void)
{
  if (vdl_state.datastore_map[0] == '\0')
    return;
  FILE *file = fopen(vdl_state.datastore_map, "r");
  if (file == NULL)
  {
    vdl_warn("VixDiskLib: cannot read the datastore map %s: %s\n", vdl_state.datastore_map, strerror(errno));
    return;
  }
  char line[4096 + 256 + 2];
  while (fgets(line, sizeof line, file) != NULL)
  {
    /* Cuts the line end, including the carriage return of a file with CRLF lines, which would
       otherwise become part of the directory. */
    line[strcspn(line, "\r\n")] = '\0';
    char *tab = strchr(line, '\t');
    /* A usable line has a non-empty name and an absolute directory: "store1<TAB>/srv/a" is taken,
       "store1<TAB>srv/a" is skipped. */
    if (tab == NULL || tab == line || tab[1] != '/')
      continue;
    *tab = '\0';
    Vdl_Datastore *grown = realloc(vdl_state.datastores, sizeof(Vdl_Datastore) * (vdl_state.datastore_count + 1));
    /* The array read so far is still owned by vdl_state when realloc fails, so the entries already
       mapped stay usable. */
    if (grown == NULL)
      break;
    vdl_state.datastores = grown;
    copy_text(grown[vdl_state.datastore_count].name, sizeof grown->name, line);
    copy_text(grown[vdl_state.datastore_count].dir, sizeof grown->dir, tab + 1);
    ++vdl_state.datastore_count;
  }
  fclose(file);
}

/* Releases what the state owns before clearing the pointers to it. Because they end up NULL, it
   can be called twice in a row, and also before the first initialisation, when the static state is
   all zero. */
static void forget_state(void)
{
  free(vdl_state.datastores);
  for (int i = 0; i < vdl_state.repaired_count; ++i)
    free(vdl_state.repaired[i]);
  free(vdl_state.repaired);
  pthread_mutex_t mutex = vdl_state.mutex;
  memset(&vdl_state, 0, sizeof vdl_state);
  vdl_state.mutex = mutex;
}

/* Exact pairs only: 6.0, 6.5, 6.7, 7.0 and 8.0. */
static int known_release(uint32_t major, uint32_t minor)
{
  return (major == 6 && (minor == 0 || minor == 5 || minor == 7)) || (major == 7 && minor == 0) ||
         (major == 8 && minor == 0);
}

VDL_EXPORT VixDiskLib_InitEx_Fn VixDiskLib_InitEx;
VixError VixDiskLib_InitEx(uint32_t majorVersion, uint32_t minorVersion, VixDiskLibGenericLogFunc *log,
                           VixDiskLibGenericLogFunc *warn, VixDiskLibGenericLogFunc *panic, const char *libDir,
                           const char *configFile)
{
  /* Starting from an empty state keeps a second initialisation from adding its failures, repair
     lists and datastores to those of the first. */
  forget_state();
  /* Set before anything that can warn, so that the messages below reach the caller's callbacks. */
  vdl_state.log = log;
  vdl_state.warn = warn;
  vdl_state.panic = panic;
  if (!known_release(majorVersion, minorVersion))
  {
    vdl_warn("VixDiskLib: release %u.%u is not supported\n", majorVersion, minorVersion);
    return VIX_E_NOT_SUPPORTED;
  }
  vdl_state.major = majorVersion;
  vdl_state.minor = minorVersion;
  copy_text(vdl_state.lib_dir, sizeof vdl_state.lib_dir, libDir);

  /* Filled by "kestrum.knobFile" while the configuration file is read, then replaced by the
     environment variable if that is set and not empty. */
  char knob_file[4096] = "";
  /* A missing configuration file gives just a warning; the defaults and the environment still
     apply. */
  if (configFile != NULL && *configFile != '\0' && !read_settings(configFile, knob_file, sizeof knob_file))
    vdl_warn("VixDiskLib: cannot read the configuration file %s: %s\n", configFile, strerror(errno));
  const char *env_knobs = getenv("KESTRUM_VDDK_KNOBS");
  if (env_knobs != NULL && *env_knobs != '\0')
    copy_text(knob_file, sizeof knob_file, env_knobs);
  if (knob_file[0] != '\0' && !read_settings(knob_file, NULL, 0))
    vdl_warn("VixDiskLib: cannot read the knob file %s: %s\n", knob_file, strerror(errno));
  /* Applied after both files, which is what makes the environment win over a map named in either. */
  const char *env_map = getenv("KESTRUM_VDDK_DATASTORE_MAP");
  if (env_map != NULL && *env_map != '\0')
    copy_text(vdl_state.datastore_map, sizeof vdl_state.datastore_map, env_map);
  read_datastore_map();

  /* Can be asked only now, because the failures come from the settings just read. When it fails,
     initialized stays 0 and the disk functions that check it refuse to work. */
  VixError const injected = vdl_injected_failure("InitEx");
  if (injected != VIX_OK)
    return injected;
  vdl_state.initialized = 1;
  vdl_log("VixDiskLib: release %u.%u initialised from %s, %d datastore(s) mapped\n", majorVersion, minorVersion,
          vdl_state.lib_dir, vdl_state.datastore_count);
  return VIX_OK;
}

/* The message has to come first, since clearing the state also drops the log callback. */
VDL_EXPORT VixDiskLib_Exit_Fn VixDiskLib_Exit;
void VixDiskLib_Exit(void)
{
  if (vdl_state.initialized)
    vdl_log("VixDiskLib: exit\n");
  forget_state();
}

/* Answers the error an entry point should return instead of doing its work, or VIX_OK. Each call
   that finds a live entry uses up one of its counts. */
VixError vdl_injected_failure(const char *function)
{
  if (vdl_state.failure_count == 0)
    return VIX_OK;
  VixError error = VIX_OK;
  pthread_mutex_lock(&vdl_state.mutex);
  for (int i = 0; i < vdl_state.failure_count; ++i)
  {
    Vdl_Failure *failure = &vdl_state.failures[i];
    /* Used-up entries are passed over, so several entries for one function act in turn: "Read:1:8"
       followed by "Read:1:13" fails the first Read with 8 and the second with 13, and the third
       succeeds. */
    if (strcmp(failure->function, function) != 0 || failure->remaining == 0)
      continue;
    /* A negative count is left as it is and so never runs out. */
    if (failure->remaining > 0)
      --failure->remaining;
    error = failure->error;
    break;
  }
  /* Released before the warning, so the caller's callback does not run with the mutex held; a
     callback that came back here would otherwise block on it. */
  pthread_mutex_unlock(&vdl_state.mutex);
  if (error != VIX_OK)
    vdl_warn("VixDiskLib: %s fails on request with error %llu\n", function, (unsigned long long)error);
  return error;
}

/* Matches whole items between ":" or ",", so "nbdssl:san" does not contain "nbd". Spaces are not
   trimmed and count as part of an item. */
static int list_contains(const char *list, const char *name)
{
  size_t const length = strlen(name);
  for (const char *item = list; *item != '\0';)
  {
    size_t const item_length = strcspn(item, ":,");
    if (item_length == length && strncmp(item, name, length) == 0)
      return 1;
    item += item_length;
    if (*item != '\0')
      ++item;
  }
  return 0;
}

/* Usable means known and not disabled; a name outside the table gives 0. */
int vdl_mode_usable(const char *mode)
{
  static const char *const known[] = {"file", "san", "hotadd", "nbdssl", "nbd"};
  for (size_t i = 0; i < sizeof known / sizeof *known; ++i)
    if (strcmp(known[i], mode) == 0)
      return !list_contains(vdl_state.disabled_modes, mode);
  return 0;
}

/* The first entry wins when the map names a datastore twice. The result points into the state and
   is valid until the next initialisation or exit. */
const char *vdl_datastore_dir(const char *name)
{
  for (int i = 0; i < vdl_state.datastore_count; ++i)
    if (strcmp(vdl_state.datastores[i].name, name) == 0)
      return vdl_state.datastores[i].dir;
  return NULL;
}

/* Plain substring search, with case respected: "vm1/" matches "[store1] vm1/disk.vmdk". */
int vdl_matches_any(const char *text, char list[][512], int count)
{
  for (int i = 0; i < count; ++i)
    if (strstr(text, list[i]) != NULL)
      return 1;
  return 0;
}

/* The setting matches by substring, but a repair counts for one exact path. Repairing one disk
   therefore leaves others that match the same text in need of repair. */
int vdl_needs_repair(const char *path)
{
  if (!vdl_matches_any(path, vdl_state.needs_repair, vdl_state.needs_repair_count))
    return 0;
  int repaired = 0;
  /* vdl_mark_repaired may move the array while it grows, so it is read under the mutex. */
  pthread_mutex_lock(&vdl_state.mutex);
  for (int i = 0; i < vdl_state.repaired_count && !repaired; ++i)
    repaired = strcmp(vdl_state.repaired[i], path) == 0;
  pthread_mutex_unlock(&vdl_state.mutex);
  return !repaired;
}

void vdl_mark_repaired(const char *path)
{
  /* The list keeps its own copy, as the caller's string may be gone by the time the path is
     compared. */
  char *copy = strdup(path);
  if (copy == NULL)
    return;
  pthread_mutex_lock(&vdl_state.mutex);
  char **grown = realloc(vdl_state.repaired, sizeof(char *) * (vdl_state.repaired_count + 1));
  if (grown != NULL)
  {
    vdl_state.repaired = grown;
    grown[vdl_state.repaired_count++] = copy;
    /* The list owns the copy now, so the free below does nothing. If the list could not grow, that
       same free releases the copy. */
    copy = NULL;
  }
  pthread_mutex_unlock(&vdl_state.mutex);
  free(copy);
}

/* The texts are static. Codes not listed here share the text of VIX_E_FAIL. */
static const char *error_text(VixError error)
{
  switch (error)
  {
  case VIX_OK: return "The operation was successful";
  case VIX_E_FAIL: return "Unknown error";
  case VIX_E_OUT_OF_MEMORY: return "Memory allocation failed: out of memory";
  case VIX_E_INVALID_ARG: return "One of the parameters was invalid";
  case VIX_E_FILE_NOT_FOUND: return "The file was not found";
  case VIX_E_NOT_SUPPORTED: return "The operation is not supported";
  case VIX_E_FILE_READ_ONLY: return "The file is write-protected";
  case VIX_E_FILE_ACCESS_ERROR: return "Insufficient permissions to access the file";
  case VIX_E_NOT_INITIALIZED: return "The library is not initialised";
  case VIX_E_HOST_NETWORK_CONN_REFUSED: return "Cannot connect to the host";
  case VIX_E_HOST_USER_PERMISSIONS: return "The host refused the user name or password";
  case VIX_E_HOST_SSL_THUMBPRINT_MISMATCH: return "The host's certificate does not have the expected thumbprint";
  case VIX_E_OBJECT_NOT_FOUND: return "The object was not found";
  case VIX_E_NOT_A_VIRTUAL_DISK: return "The file is not a virtual disk";
  case VIX_E_DISK_OUTOFRANGE: return "The requested sectors are out of range";
  case VIX_E_DISK_NEEDS_REPAIR: return "The disk needs repair";
  case VIX_E_DISK_INVAL: return "The disk descriptor is invalid";
  case VIX_E_TRANSPORT_UNAVAILABLE: return "None of the requested transport modes is available";
  default: return "Unknown error";
  }
}

/* Returns a fresh copy that the caller gives back through VixDiskLib_FreeErrorText. The result may
   be NULL, by the setting or when memory runs out, and locale has no influence on it. */
VDL_EXPORT VixDiskLib_GetErrorText_Fn VixDiskLib_GetErrorText;
char *VixDiskLib_GetErrorText(VixError err, const char *locale)
{
  if (vdl_state.no_error_text)
    return NULL;
  return strdup(error_text(err));
}

/* Counterpart of the strdup in VixDiskLib_GetErrorText; NULL is accepted, so a missing text needs
   no special case. */
VDL_EXPORT VixDiskLib_FreeErrorText_Fn VixDiskLib_FreeErrorText;
void VixDiskLib_FreeErrorText(char *errMsg)
{
  free(errMsg);
}
