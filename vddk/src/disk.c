/* Disks: a datastore path "[name] dir/disk.vmdk" resolved through the
 * datastore map (or a local path on a local connection), its text descriptor
 * followed to the flat extent, and the extent read and written in place.
 * Holes of a sparse extent stay holes: reads beyond the end of the file or
 * in a hole give zeros, writes of zeros into a hole are skipped, and the
 * allocated blocks are the file's data regions (SEEK_DATA/SEEK_HOLE). */

#define _GNU_SOURCE
#include "vdl_internal.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Turns a disk name into an open handle and serves sector requests on it. Opening runs as a chain:
   the name becomes a descriptor path, the descriptor gives the extent's path and capacity, a
   transport is picked from the connection's list, and the extent is opened last. Reads, writes and
   block queries then pass one range check against that capacity and work on the handle's
   descriptor by byte offset. The settings in vdl_state steer the injected failures, pauses and
   markers, and decide whether allocation comes from the file's data map or from the ranges noted
   by earlier writes. */
#define DESCRIPTOR_MAX 65536
#define WRITE_PIECE (64 * 1024)

/* Compares whole path components, so "a/../b" is refused while "a..b" and "..." pass. A leading
   slash gives a component of length 0, and the inner loop then steps over it, so the scan moves
   forward on each round. */
static int has_parent_reference(const char *path)
{
  for (const char *part = path; *part != '\0';)
  {
    size_t const length = strcspn(part, "/");
    if (length == 2 && part[0] == '.' && part[1] == '.')
      return 1;
    part += length;
    while (*part == '/')
      ++part;
  }
  return 0;
}

/* The local path of a disk name; VIX_OK or the error to answer. */
static VixError resolve_path(const struct VixDiskLibConnectionObject *connection, const char *name, char *path,
                             size_t size)
{
  if (connection->local)
  {
    /* Local names must be absolute, because a relative one would depend on the working directory
       of the process. */
    if (name[0] != '/' || has_parent_reference(name))
    {
      vdl_warn("VixDiskLib: '%s' is not an absolute local path\n", name);
      return VIX_E_INVALID_ARG;
    }
    snprintf(path, size, "%s", name);
    return VIX_OK;
  }
  const char *close = strchr(name, ']');
  /* The name between the brackets must hold at least one character; "[] x.vmdk" fails on close ==
     name + 1. */
  if (name[0] != '[' || close == NULL || close == name + 1)
  {
    vdl_warn("VixDiskLib: '%s' is not a datastore path\n", name);
    return VIX_E_INVALID_ARG;
  }
  char datastore[256];
  /* For "[store1] vm/a.vmdk" the closing bracket is at index 7, so 7 - 0 - 1 = 6 characters are
     copied, which is "store1". */
  snprintf(datastore, sizeof datastore, "%.*s", (int)(close - name - 1), name + 1);
  const char *relative = close + 1;
  while (*relative == ' ')
    ++relative;
  /* What follows the bracket has to stay below the mapped directory, so an empty rest, a leading
     slash and ".." components are refused before the directory is put in front. */
  if (*relative == '\0' || *relative == '/' || has_parent_reference(relative))
  {
    vdl_warn("VixDiskLib: '%s' does not name a file inside its datastore\n", name);
    return VIX_E_INVALID_ARG;
  }
  const char *dir = vdl_datastore_dir(datastore);
  if (dir == NULL)
  {
    vdl_warn("VixDiskLib: datastore '%s' of '%s' is not mapped to a local directory\n", datastore, name);
    return VIX_E_FILE_NOT_FOUND;
  }
  /* snprintf returns the length it needed, so a result of size or more means the path was cut. A
     cut path could name a different file and is refused. */
  if ((size_t)snprintf(path, size, "%s/%s", dir, relative) >= size)
    return VIX_E_INVALID_ARG;
  return VIX_OK;
}

/* The first extent line of a descriptor:
 *   RW|RDONLY <sectors> FLAT|VMFS "<file>" [<offset>]
 * Only single-extent flat disks are served. */
static VixError parse_descriptor(const char *descriptor_path, char *flat_path, size_t size, uint64_t *capacity)
{
  int fd = open(descriptor_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
  {
    vdl_warn("VixDiskLib: cannot open %s: %s\n", descriptor_path, strerror(errno));
    return errno == ENOENT ? VIX_E_FILE_NOT_FOUND : VIX_E_FILE_ACCESS_ERROR;
  }
  /* One byte more than is read, to leave room for the terminator when the file fills the whole
     limit. */
  char *text = malloc(DESCRIPTOR_MAX + 1);
  /* A failed allocation and a failed read both give -1, so the descriptor is closed in one place
     for either. At most the first DESCRIPTOR_MAX bytes of the file are looked at. */
  ssize_t const length = text != NULL ? read(fd, text, DESCRIPTOR_MAX) : -1;
  close(fd);
  if (length < 0)
  {
    free(text);
    return text == NULL ? VIX_E_OUT_OF_MEMORY : VIX_E_FILE_ACCESS_ERROR;
  }
  text[length] = '\0';
  /* Only the bytes that were read are searched, not the terminator added above. A zero byte among
     them means binary content, such as an extent passed in place of its descriptor. */
  if (memchr(text, '\0', (size_t)length) != NULL)
  {
    free(text);
    vdl_warn("VixDiskLib: %s is not a text disk descriptor\n", descriptor_path);
    return VIX_E_NOT_A_VIRTUAL_DISK;
  }

  /* This stays the answer when no line of the file looks like an extent. */
  VixError error = VIX_E_NOT_A_VIRTUAL_DISK;
  int extents = 0;
  char *position = NULL;
  for (char *line = strtok_r(text, "\n", &position); line != NULL; line = strtok_r(NULL, "\n", &position))
  {
    char access[16], type[16], file[1024];
    unsigned long long sectors = 0, offset = 0;
    /* The widths leave one byte for the terminator in each buffer. The offset is optional: RW
       41943040 VMFS "disk-flat.vmdk" gives 4 fields with offset still 0, and a capacity of
       41943040 sectors. */
    int const fields = sscanf(line, " %15s %llu %15s \"%1023[^\"]\" %llu", access, &sectors, type, file, &offset);
    /* Other descriptor lines, such as comments and key = value settings, do not fit the pattern
       and are passed over. */
    if (fields < 4 || (strcmp(access, "RW") != 0 && strcmp(access, "RDONLY") != 0))
      continue;
    /* The loop goes on after a good extent so that a second one is noticed: it raises extents to 2
       and turns the earlier VIX_OK into VIX_E_NOT_SUPPORTED. Serving just the first would present
       part of a disk as the whole. A non-zero offset is refused because the reads and writes below
       start at byte 0 of the extent file. */
    if (++extents > 1 || (strcmp(type, "FLAT") != 0 && strcmp(type, "VMFS") != 0) || offset != 0 ||
        file[0] == '/' || has_parent_reference(file))
    {
      vdl_warn("VixDiskLib: %s has an extent this library does not serve: %s\n", descriptor_path, line);
      error = VIX_E_NOT_SUPPORTED;
      break;
    }
    char dir[4096];
    /* The extent's file name is relative to the directory of the descriptor, not to the working
       directory, so the last component of the descriptor path is cut off and replaced. */
    snprintf(dir, sizeof dir, "%s", descriptor_path);
    char *slash = strrchr(dir, '/');
    if (slash != NULL)
      *slash = '\0';
    snprintf(flat_path, size, "%s/%s", slash != NULL ? dir : ".", file);
    *capacity = sectors;
    error = VIX_OK;
  }
  free(text);
  if (extents == 0)
    vdl_warn("VixDiskLib: %s holds no extent\n", descriptor_path);
  return error;
}

/* The first mode of the connection's list that is usable for this disk. */
static const char *choose_mode(const struct VixDiskLibConnectionObject *connection)
{
  /* The position of "file" matters: choose_mode tells local from remote transports by index 0. */
  static const char *const names[] = {"file", "san", "hotadd", "nbdssl", "nbd"};
  const char *list = connection->modes;
  while (*list != '\0')
  {
    size_t const length = strcspn(list, ":");
    for (size_t i = 0; i < sizeof names / sizeof *names; ++i)
    {
      /* The lengths are compared first, so that "nbd" does not match the beginning of "nbdssl". */
      if (strlen(names[i]) != length || strncmp(names[i], list, length) != 0)
        continue;
      /* A local connection can use just "file" and a remote one just the others. With the list
         "file:nbdssl:nbd", a remote connection and nbdssl disabled, the answer is "nbd". */
      int const applies = connection->local ? i == 0 : i != 0;
      /* The string returned is the static one from names, not a piece of the connection's list, so
         a handle can keep it without owning it. */
      if (applies && vdl_mode_usable(names[i]))
        return names[i];
    }
    list += length;
    if (*list == ':')
      ++list;
  }
  return NULL;
}

/* Declaring the function through its type makes the compiler check the definition below against
   that type. On failure the caller's handle is left NULL, provided the pointer to it was given; on
   success the handle is released by VixDiskLib_Close. */
VDL_EXPORT VixDiskLib_Open_Fn VixDiskLib_Open;
VixError VixDiskLib_Open(VixDiskLibConnection connection, const char *path, uint32_t flags,
                         VixDiskLibHandle *diskHandle)
{
  if (diskHandle == NULL)
    return VIX_E_INVALID_ARG;
  *diskHandle = NULL;
  if (!vdl_state.initialized)
    return VIX_E_NOT_INITIALIZED;
  if (connection == NULL || path == NULL || *path == '\0')
    return VIX_E_INVALID_ARG;
  /* Asked after the argument checks, so a call refused by those does not use up a counted failure. */
  VixError error = vdl_injected_failure("Open");
  if (error != VIX_OK)
    return error;

  struct VixDiskLibHandleObject *handle = calloc(1, sizeof *handle);
  if (handle == NULL)
    return VIX_E_OUT_OF_MEMORY;
  /* calloc leaves 0 here, which is a valid descriptor number. With -1 a handle without a file is
     recognised by check_range and by VixDiskLib_Close. */
  handle->fd = -1;
  handle->connection = connection;
  /* Either source is enough: a read-only connection makes its disks read-only whatever the flags
     say. */
  handle->read_only = connection->read_only || (flags & VIXDISKLIB_FLAG_OPEN_READ_ONLY) != 0;

  char descriptor[4096];
  /* From here each step runs only while error is still VIX_OK, so the first failure is the one
     answered and the later steps are skipped. */
  error = resolve_path(connection, path, descriptor, sizeof descriptor);
  /* Repair state is looked up by the name the caller gave, not by the resolved path, so
     VixDiskLib_CheckRepair has to get the same spelling to clear it. */
  if (error == VIX_OK && vdl_needs_repair(path))
  {
    vdl_warn("VixDiskLib: %s needs repair\n", path);
    error = VIX_E_DISK_NEEDS_REPAIR;
  }
  if (error == VIX_OK)
    error = parse_descriptor(descriptor, handle->flat_path, sizeof handle->flat_path, &handle->capacity);
  if (error == VIX_OK)
  {
    handle->mode = choose_mode(connection);
    if (handle->mode == NULL)
    {
      vdl_warn("VixDiskLib: none of the transports %s is usable for %s\n", connection->modes, path);
      error = VIX_E_TRANSPORT_UNAVAILABLE;
    }
  }
  if (error == VIX_OK)
  {
    /* Opening is the last step that can fail, so the cleanup below has no descriptor to close. */
    handle->fd = open(handle->flat_path, (handle->read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (handle->fd < 0)
    {
      vdl_warn("VixDiskLib: cannot open the extent %s: %s\n", handle->flat_path, strerror(errno));
      error = errno == ENOENT ? VIX_E_FILE_NOT_FOUND : VIX_E_FILE_ACCESS_ERROR;
    }
  }
  if (error != VIX_OK)
  {
    free(handle);
    return error;
  }
  vdl_log("VixDiskLib: opened %s (%llu sectors) with transport %s%s\n", path, (unsigned long long)handle->capacity,
          handle->mode, handle->read_only ? ", read-only" : "");
  *diskHandle = handle;
  return VIX_OK;
}

/* An injected failure changes just the return value: the descriptor and memory are released all
   the same, so the handle must not be used or closed again after an error. */
VDL_EXPORT VixDiskLib_Close_Fn VixDiskLib_Close;
VixError VixDiskLib_Close(VixDiskLibHandle diskHandle)
{
  if (diskHandle == NULL)
    return VIX_E_INVALID_ARG;
  VixError const injected = vdl_injected_failure("Close");
  if (diskHandle->fd >= 0)
    close(diskHandle->fd);
  free(diskHandle->written);
  free(diskHandle);
  return injected;
}

/* The string is static and not for the caller to free; a NULL handle gives NULL. */
VDL_EXPORT VixDiskLib_GetTransportMode_Fn VixDiskLib_GetTransportMode;
const char *VixDiskLib_GetTransportMode(VixDiskLibHandle diskHandle)
{
  return diskHandle != NULL ? diskHandle->mode : NULL;
}

/* Shared gate of Read, Write and QueryAllocatedBlocks. It checks the handle too, which is why
   those functions may use it once this has answered VIX_OK. */
static VixError check_range(VixDiskLibHandle handle, VixDiskLibSectorType start, VixDiskLibSectorType count)
{
  if (handle == NULL || handle->fd < 0)
    return VIX_E_INVALID_ARG;
  /* Written as a subtraction because start + count could wrap around. With a capacity of 100,
     start 90 and count 11, 11 > 10 is refused; start 100 with count 0 is accepted. */
  if (start > handle->capacity || count > handle->capacity - start)
    return VIX_E_DISK_OUTOFRANGE;
  return VIX_OK;
}

/* Lets a test hold readers in the middle of a backup: after the snapshot,
 * with the run's names chosen, before any data is copied. */
static void wait_at_read_gate(void)
{
  if (vdl_state.read_gate[0] == '\0')
    return;
  /* The mutex lets one thread make the ".waiting" file while others skip it. It is released before
     the wait, so several readers can wait at once. */
  pthread_mutex_lock(&vdl_state.mutex);
  if (!vdl_state.gate_reported)
  {
    vdl_state.gate_reported = 1;
    char waiting[4200];
    snprintf(waiting, sizeof waiting, "%s.waiting", vdl_state.read_gate);
    FILE *file = fopen(waiting, "w");
    if (file != NULL)
      fclose(file);
  }
  pthread_mutex_unlock(&vdl_state.mutex);
  struct stat st;
  /* 6000 rounds of 50 ms make 300 seconds, after which the read goes ahead even without the file. */
  for (int i = 0; i < 6000 && stat(vdl_state.read_gate, &st) != 0; ++i)
  {
    struct timespec pause = {0, 50 * 1000000L};
    /* When a signal interrupts the sleep, nanosleep stores the time left in pause, so the loop
       sleeps just the rest. */
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR)
      ;
  }
}

/* Fills the whole buffer or answers an error; a short read is not reported to the caller. After an
   error the buffer may be partly filled. */
VDL_EXPORT VixDiskLib_Read_Fn VixDiskLib_Read;
static void mark_and_pause(const char *marker, int *marked, int delay_ms);

VixError VixDiskLib_Read(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                         VixDiskLibSectorType numSectors, uint8_t *readBuffer)
{
  VixError error = check_range(diskHandle, startSector, numSectors);
  if (error == VIX_OK && readBuffer == NULL)
    error = VIX_E_INVALID_ARG;
  /* The gate comes before the injected failure, so a read that is to fail also waits first. */
  if (error == VIX_OK)
    wait_at_read_gate();
  if (error == VIX_OK)
    error = vdl_injected_failure("Read");
  if (error != VIX_OK)
    return error;
  mark_and_pause(vdl_state.read_marker, &vdl_state.read_marked, vdl_state.read_delay_ms);
  size_t left = (size_t)numSectors * VIXDISKLIB_SECTOR_SIZE;
  off_t offset = (off_t)startSector * VIXDISKLIB_SECTOR_SIZE;
  while (left > 0)
  {
    /* pread takes its own offset and leaves the file position alone, so reads do not depend on
       each other or on the lseek calls made elsewhere on this descriptor. */
    ssize_t const got = pread(diskHandle->fd, readBuffer, left, offset);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return VIX_E_FILE_ACCESS_ERROR;
    /* For a file of 4096 bytes and a read of 8192 from offset 0, the first round gives 4096 bytes,
       the second gives 0, and the remaining 4096 are cleared here. */
    if (got == 0)
    {
      /* Past the end of a truncated extent: never written, so zeros. */
      memset(readBuffer, 0, left);
      break;
    }
    readBuffer += got;
    offset += got;
    left -= (size_t)got;
  }
  return VIX_OK;
}

/* Once the first byte is 0, comparing the data with itself shifted by one byte shows that each
   byte equals its neighbour, so all are 0. This avoids keeping a zero buffer to compare with. */
static int all_zero(const uint8_t *data, size_t length)
{
  return length == 0 || (data[0] == 0 && memcmp(data, data + 1, length - 1) == 0);
}

/* True when no data begins before offset + length. ENXIO means there is none up to the end of the
   file, which covers a range beyond the end. Other lseek errors count as "not a hole", so the
   caller writes rather than skips. */
static int is_hole(int fd, off_t offset, size_t length)
{
  off_t const data = lseek(fd, offset, SEEK_DATA);
  return (data < 0 && errno == ENXIO) || (data >= 0 && data >= offset + (off_t)length);
}

/* The knobs that let a test catch a reader or a writer in the middle of its
 * work: the first call names the process in the marker file, every call
 * sleeps delay_ms first. */
static void mark_and_pause(const char *marker, int *marked, int delay_ms)
{
  if (marker[0] != '\0')
  {
    pthread_mutex_lock(&vdl_state.mutex);
    /* The flag is set before the file is tried, so a marker that cannot be made is not tried
       again. */
    if (!*marked)
    {
      *marked = 1;
      char temporary[4200];
      /* The id goes into a temporary file that is then renamed, so whoever waits for the marker
         never finds it empty or half written. */
      snprintf(temporary, sizeof temporary, "%s.tmp", marker);
      FILE *file = fopen(temporary, "w");
      if (file != NULL)
      {
        fprintf(file, "%ld\n", (long)getpid());
        fclose(file);
        rename(temporary, marker);
      }
    }
    pthread_mutex_unlock(&vdl_state.mutex);
  }
  if (delay_ms > 0)
  {
    /* tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
       The mutex is already released, so threads sleep side by side. */
    struct timespec pause = {delay_ms / 1000, (long)(delay_ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR)
      ;
  }
}

/* Runs once per Write call, after the checks and before the first byte, so a process stopped
   during the pause has changed nothing in the extent for that call. */
static void before_write(void)
{
  mark_and_pause(vdl_state.write_marker, &vdl_state.write_marked, vdl_state.write_delay_ms);
}

/* Keeps a written range for the allocation a delta answers; 0 when out of
 * memory. */
static int note_written(VixDiskLibHandle handle, VixDiskLibSectorType start, VixDiskLibSectorType count)
{
  /* Without the delta setting nothing is kept, and an empty write allocates nothing. */
  if (!vdl_state.delta_allocation || count == 0)
    return 1;
  if (handle->written_count > 0)
  {
    uint64_t *last = &handle->written[2 * (handle->written_count - 1)];
    /* Only the range noted last is tried for joining, which keeps a sequential copy at one entry:
       0+128 followed by a write at 128 of 128 becomes 0+256. Overlaps and out-of-order writes stay
       separate and are sorted out by delta_blocks. */
    if (last[0] + last[1] == start)
    {
      last[1] += count;
      return 1;
    }
  }
  if (handle->written_count == handle->written_room)
  {
    size_t const room = handle->written_room == 0 ? 16 : handle->written_room * 2;
    /* Room counts ranges, each of which takes two numbers, start and count. The result goes to its
       own variable so that the old array is still owned by the handle when realloc fails. */
    uint64_t *grown = realloc(handle->written, room * 2 * sizeof *grown);
    if (grown == NULL)
      return 0;
    handle->written = grown;
    handle->written_room = room;
  }
  handle->written[2 * handle->written_count] = start;
  handle->written[2 * handle->written_count + 1] = count;
  ++handle->written_count;
  return 1;
}

/* Writes in pieces so that zero runs inside a large buffer can be skipped one by one. A failure
   part way leaves the earlier pieces in the file. */
VDL_EXPORT VixDiskLib_Write_Fn VixDiskLib_Write;
VixError VixDiskLib_Write(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                          VixDiskLibSectorType numSectors, const uint8_t *writeBuffer)
{
  VixError error = check_range(diskHandle, startSector, numSectors);
  if (error == VIX_OK && writeBuffer == NULL)
    error = VIX_E_INVALID_ARG;
  if (error == VIX_OK && diskHandle->read_only)
    error = VIX_E_FILE_READ_ONLY;
  if (error == VIX_OK)
    error = vdl_injected_failure("Write");
  /* Noted before the data is written, so running out of memory is answered while the extent is
     still unchanged. */
  if (error == VIX_OK && !note_written(diskHandle, startSector, numSectors))
    error = VIX_E_OUT_OF_MEMORY;
  if (error != VIX_OK)
    return error;
  before_write();
  size_t left = (size_t)numSectors * VIXDISKLIB_SECTOR_SIZE;
  off_t offset = (off_t)startSector * VIXDISKLIB_SECTOR_SIZE;
  while (left > 0)
  {
    size_t const piece = left < WRITE_PIECE ? left : WRITE_PIECE;
    /* Both conditions are needed: zeros over existing data have to be written, or the old data
       would be read back. A zero piece that is partly data is written in full. */
    if (!(all_zero(writeBuffer, piece) && is_hole(diskHandle->fd, offset, piece)))
    {
      for (size_t done = 0; done < piece;)
      {
        ssize_t const put = pwrite(diskHandle->fd, writeBuffer + done, piece - done, offset + (off_t)done);
        if (put < 0 && errno == EINTR)
          continue;
        /* A result of 0 counts as an error, since going round again without progress could loop
           forever. */
        if (put <= 0)
          return VIX_E_FILE_ACCESS_ERROR;
        done += (size_t)put;
      }
    }
    writeBuffer += piece;
    offset += (off_t)piece;
    left -= piece;
  }
  return VIX_OK;
}

/* With repair 0 this just reports the state. A repair is a note in memory and does not touch the
   disk's files; it lasts until the library state is cleared. */
VDL_EXPORT VixDiskLib_CheckRepair_Fn VixDiskLib_CheckRepair;
VixError VixDiskLib_CheckRepair(VixDiskLibConnection connection, const char *path, uint8_t repair)
{
  if (!vdl_state.initialized)
    return VIX_E_NOT_INITIALIZED;
  if (connection == NULL || path == NULL || *path == '\0')
    return VIX_E_INVALID_ARG;
  VixError const error = vdl_injected_failure("CheckRepair");
  if (error != VIX_OK)
    return error;
  if (!vdl_needs_repair(path))
    return VIX_OK;
  if (!repair || vdl_matches_any(path, vdl_state.repair_fails, vdl_state.repair_fails_count))
  {
    vdl_warn("VixDiskLib: %s still needs repair\n", path);
    return VIX_E_DISK_NEEDS_REPAIR;
  }
  vdl_mark_repaired(path);
  vdl_log("VixDiskLib: repaired %s\n", path);
  return VIX_OK;
}

#ifndef VDL_WITHOUT_ALLOCATED_BLOCKS

/* Blocks must arrive in ascending order, since just the last one is tried for joining. The list
   may move when it grows, so it is passed by address; on failure the caller's list is still valid
   and still to be freed. */
static int append_block(VixDiskLibBlockList **list, uint32_t *room, VixDiskLibSectorType offset,
                        VixDiskLibSectorType length)
{
  VixDiskLibBlockList *blocks = *list;
  if (blocks->numBlocks > 0)
  {
    VixDiskLibBlock *last = &blocks->blocks[blocks->numBlocks - 1];
    if (last->offset + last->length == offset)
    {
      last->length += length;
      return 1;
    }
  }
  if (blocks->numBlocks == *room)
  {
    uint32_t const grown_room = *room * 2;
    /* The list's own size already includes one block, hence grown_room - 1. */
    VixDiskLibBlockList *grown =
        realloc(blocks, sizeof(VixDiskLibBlockList) + sizeof(VixDiskLibBlock) * (grown_room - 1));
    if (grown == NULL)
      return 0;
    *list = blocks = grown;
    *room = grown_room;
  }
  blocks->blocks[blocks->numBlocks].offset = offset;
  blocks->blocks[blocks->numBlocks].length = length;
  ++blocks->numBlocks;
  return 1;
}

static int compare_ranges(const void *a, const void *b)
{
  uint64_t const x = ((const uint64_t *)a)[0], y = ((const uint64_t *)b)[0];
  /* Compares instead of subtracting, because a 64-bit difference does not fit the int that qsort
     expects. Each element is a start and count pair, so the count moves along with its start. */
  return x < y ? -1 : x > y;
}

/* The chunks holding what was written through the handle, within
 * [start, start + count): all a fresh delta has allocated. */
static int delta_blocks(VixDiskLibHandle handle, VixDiskLibSectorType start, VixDiskLibSectorType count,
                        VixDiskLibSectorType chunk, VixDiskLibBlockList **list, uint32_t *room)
{
  size_t const n = handle->written_count;
  /* An empty list still asks for one pair, because malloc(0) may return NULL and would look like
     running out of memory. */
  uint64_t *ranges = malloc((n == 0 ? 1 : n) * 2 * sizeof *ranges);
  if (ranges == NULL)
    return 0;
  /* A copy is sorted, so the handle's own array keeps its order and note_written can still extend
     the last range. */
  memcpy(ranges, handle->written, n * 2 * sizeof *ranges);
  qsort(ranges, n, 2 * sizeof *ranges, compare_ranges);
  VixDiskLibSectorType const end = start + count;
  VixDiskLibSectorType next = start;
  for (size_t i = 0; i < n; ++i)
  {
    /* Widened to whole chunks: with chunk 128, a write of 50 sectors at 100 gives first 0 and last
       (150 + 127) / 128 * 128 = 256. */
    VixDiskLibSectorType first = ranges[2 * i] / chunk * chunk;
    VixDiskLibSectorType last = (ranges[2 * i] + ranges[2 * i + 1] + chunk - 1) / chunk * chunk;
    /* next is the end of what has been reported, so overlapping chunks are not listed twice. After
       0 to 256, a write at 200 of 10 widens to 128 to 256, is moved up to 256 and is then dropped
       as empty. */
    if (first < next)
      first = next;
    if (last > end)
      last = end;
    if (first >= last)
      continue;
    if (!append_block(list, room, first, last - first))
    {
      free(ranges);
      return 0;
    }
    next = last;
  }
  free(ranges);
  return 1;
}

/* The list answered is the caller's, to be released with VixDiskLib_FreeBlockList, also when it
   holds no blocks. On an error it stays NULL. */
VDL_EXPORT VixDiskLib_QueryAllocatedBlocks_Fn VixDiskLib_QueryAllocatedBlocks;
VixError VixDiskLib_QueryAllocatedBlocks(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                                         VixDiskLibSectorType numSectors, VixDiskLibSectorType chunkSize,
                                         VixDiskLibBlockList **blockList)
{
  if (blockList == NULL)
    return VIX_E_INVALID_ARG;
  *blockList = NULL;
  VixError error = check_range(diskHandle, startSector, numSectors);
  if (error != VIX_OK)
    return error;
  /* A power of two shares no bit with the number below it: 128 & 127 is 0, while 192 & 191 is 128.
     Start and count must be whole chunks, so that rounding below cannot leave the requested range. */
  if (chunkSize < VIXDISKLIB_MIN_CHUNK_SIZE || chunkSize > VIXDISKLIB_MAX_CHUNK_SIZE ||
      (chunkSize & (chunkSize - 1)) != 0 || startSector % chunkSize != 0 || numSectors % chunkSize != 0)
    return VIX_E_INVALID_ARG;
  error = vdl_injected_failure("QueryAllocatedBlocks");
  if (error != VIX_OK)
    return error;

  uint32_t room = 16;
  VixDiskLibBlockList *list = malloc(sizeof(VixDiskLibBlockList) + sizeof(VixDiskLibBlock) * (room - 1));
  if (list == NULL)
    return VIX_E_OUT_OF_MEMORY;
  list->numBlocks = 0;
  /* Read-only handles have written nothing, so they are answered from the file's data map even
     with the delta setting on. */
  if (vdl_state.delta_allocation && !diskHandle->read_only)
  {
    if (!delta_blocks(diskHandle, startSector, numSectors, chunkSize, &list, &room))
    {
      free(list);
      return VIX_E_OUT_OF_MEMORY;
    }
    *blockList = list;
    return VIX_OK;
  }
  off_t const chunk_bytes = (off_t)chunkSize * VIXDISKLIB_SECTOR_SIZE;
  off_t const end = (off_t)(startSector + numSectors) * VIXDISKLIB_SECTOR_SIZE;
  for (off_t offset = (off_t)startSector * VIXDISKLIB_SECTOR_SIZE; offset < end;)
  {
    off_t data = lseek(diskHandle->fd, offset, SEEK_DATA);
    /* ENXIO means no data from here to the end of the file, so the list is complete; it is not a
       failure. */
    if (data < 0 && errno == ENXIO)
      break;
    if (data < 0)
    {
      free(list);
      return VIX_E_FILE_ACCESS_ERROR;
    }
    if (data >= end)
      break;
    /* The end of the file counts as a hole, so data running up to it has an end as well. If the
       search fails, the rest of the range is reported as allocated, which may list too much but
       leaves no data out. */
    off_t hole = lseek(diskHandle->fd, data, SEEK_HOLE);
    if (hole < 0)
      hole = end;
    /* With 128-sector chunks of 65536 bytes, data from 69632 to 139264 is widened to 65536 to
       196608, which is 256 sectors at sector 128. */
    off_t const first = data / chunk_bytes * chunk_bytes;
    off_t last = (hole + chunk_bytes - 1) / chunk_bytes * chunk_bytes;
    if (last > end)
      last = end;
    if (!append_block(&list, &room, (VixDiskLibSectorType)(first / VIXDISKLIB_SECTOR_SIZE),
                      (VixDiskLibSectorType)((last - first) / VIXDISKLIB_SECTOR_SIZE)))
    {
      free(list);
      return VIX_E_OUT_OF_MEMORY;
    }
    /* Going on from the rounded end keeps offset on a chunk boundary, so the next block cannot
       begin inside this one. */
    offset = last;
  }
  *blockList = list;
  return VIX_OK;
}

/* The list and its blocks are one allocation, so a single free is enough; NULL is accepted. */
VDL_EXPORT VixDiskLib_FreeBlockList_Fn VixDiskLib_FreeBlockList;
VixError VixDiskLib_FreeBlockList(VixDiskLibBlockList *blockList)
{
  free(blockList);
  return VIX_OK;
}

#endif
