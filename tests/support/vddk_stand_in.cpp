/*
 * Steers a virtual-disk library through small text files whose paths are published in environment
 * variables, and makes sparse flat disks for it. The constructor puts an empty knob file in place
 * and publishes it at once, while the map variable is set only after map_datastores has written
 * its file. The variables belong to the whole process and the destructor removes both, so only one
 * object should be alive at a time.
 */
#include "support/vddk_stand_in.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace
{
bool write_text(const std::string &path, const std::string &text)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}
}

VDDK_Stand_In::VDDK_Stand_In(const std::string &dir)
  : map_path_(dir + "/vddk-datastores.map"), knob_path_(dir + "/vddk-knobs.conf")
{
  ::mkdir(dir.c_str(), 0755);
  // Truncates the file, so knobs left in the same directory by an earlier object do not carry
  // over.
  write_text(knob_path_, "");
  ::setenv("KESTRUM_VDDK_KNOBS", knob_path_.c_str(), 1);
}

VDDK_Stand_In::~VDDK_Stand_In()
{
  ::unsetenv("KESTRUM_VDDK_KNOBS");
  ::unsetenv("KESTRUM_VDDK_DATASTORE_MAP");
}

bool VDDK_Stand_In::map_datastores(const Vcsim_Process &sim)
{
  std::string text;
  for (const Vcsim_Process::Datastore &datastore : sim.datastores())
    text += datastore.name + "\t" + datastore.dir + "\n";
  if (!write_text(map_path_, text))
    return false;
  ::setenv("KESTRUM_VDDK_DATASTORE_MAP", map_path_.c_str(), 1);
  return true;
}

bool VDDK_Stand_In::set_knobs(const std::vector<std::string> &lines)
{
  std::string text;
  for (const std::string &line : lines)
    text += line + "\n";
  return write_text(knob_path_, text);
}

std::string flat_disk_descriptor(const std::string &flat_name, uint64_t sectors)
{
  return "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\ncreateType=\"vmfs\"\n\n"
         "# Extent description\nRW " +
         std::to_string(sectors) + " VMFS \"" + flat_name +
         "\"\n\n# The Disk Data Base\n#DDB\n\nddb.adapterType = \"lsilogic\"\nddb.virtualHWVersion = \"13\"\n";
}

std::string flat_path_of(const std::string &descriptor_path)
{
  // The 5 is the length of the suffix, which the path must have: "dir/a.vmdk" has 10 characters, 5
  // are kept, and the result is "dir/a-flat.vmdk".
  std::string const stem = descriptor_path.substr(0, descriptor_path.size() - 5); // ".vmdk"
  return stem + "-flat.vmdk";
}

bool write_sparse_disk(const std::string &descriptor_path, uint64_t sectors, const std::vector<Disk_Range> &data,
                       unsigned seed)
{
  std::string const flat = flat_path_of(descriptor_path);
  // The descriptor names its extent without a directory. With no slash in the path, npos + 1 wraps
  // to 0 and the whole name is kept.
  std::string const flat_name = flat.substr(flat.rfind('/') + 1);
  if (!write_text(descriptor_path, flat_disk_descriptor(flat_name, sectors)))
    return false;
  int fd = ::open(flat.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  // Sets the full size without writing data, so the parts outside the ranges stay holes that read
  // as zero; 2048 sectors give 1048576 bytes.
  bool ok = ::ftruncate(fd, static_cast<off_t>(sectors * 512)) == 0;
  std::mt19937 generator(seed);
  // One generator runs on through the ranges, so the bytes depend on their order and lengths as
  // well as on the seed.
  for (const Disk_Range &range : data)
  {
    std::string bytes(range.length, '\0');
    for (char &c : bytes)
      c = static_cast<char>(generator() | 1); // never zero: a written byte is always visible
    ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(range.offset)) ==
                   static_cast<ssize_t>(bytes.size());
  }
  // Closes first, so the descriptor is released even when an earlier step failed.
  return ::close(fd) == 0 && ok;
}
