/*
 * Turns a request naming a raw disk image into a small text descriptor placed beside it. The
 * handler reads the JSON body, has the path matched against the pools and the store's mounted
 * record, then opens the image's directory once and does its later file work relative to that
 * handle: opening the image for its size, writing a temporary file, linking it to the requested
 * name. The text checks must come before the descriptor is built, since values go into it
 * unescaped.
 */
#include "backupd_vmdk.h"
#include "backupd_fd_io.h"
#include "backupd_names.h"
#include "backupd_replies.h"

#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <vector>

using json_spirit::Object;
using json_spirit::Value;
using namespace backupd_replies;

namespace fs = std::filesystem;

namespace
{
  const uint64_t SECTOR = 512;

  // Values land between double quotes without escaping, so a quote or a line break would let one
  // value end early and add lines of its own. An empty text passes.
  bool descriptor_safe(const std::string &text)
  {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and fail the control
    // character test.
    for (unsigned char c : text)
      if (c < 0x20 || c == '"' || c == '\\')
        return false;
    return true;
  }


  // A missing key and a value that is not a string both give an empty string, so callers test for
  // empty alone.
  std::string member(const Object &obj, const char *key)
  {
    auto found = obj.find(key);
    return found != obj.end() && found->second.type() == json_spirit::str_type ? found->second.get_str()
                                                                                : std::string();
  }


  // Where the raw image lies: a mounted filesystem of a pool, and the
  // components below it.
  struct Raw_Image
  {
    std::string root;
    // The last one is the image's own name, those before it are directories; locate() leaves at
    // least one when it succeeds.
    std::vector<std::string> components;
  };

  // With the pools at /pools, /pools/p1/filesystems/f1/vm/disk.raw gives the root
  // /pools/p1/filesystems/f1 and the components vm and disk.raw. On false, image may be partly
  // filled.
  bool locate(Backupd_Store &store, const std::string &pools_dir, const std::string &file, Raw_Image &image)
  {
    fs::path const path(file);
    if (file.empty() || !path.is_absolute() || path.lexically_normal() != path)
      return false;
    // The pools' directory as the server names it, or as it resolves.
    std::error_code ec;
    fs::path pools = fs::path(pools_dir).lexically_normal();
    fs::path relative = path.lexically_relative(pools);
    if (relative.empty() || *relative.begin() == "..")
    {
      // When resolving fails, relative becomes empty and the count of parts below refuses the
      // file.
      pools = fs::canonical(pools_dir, ec);
      relative = ec ? fs::path() : path.lexically_relative(pools);
    }
    std::vector<std::string> parts;
    for (const fs::path &part : relative)
      parts.push_back(part.string());
    // <pool>/filesystems/<filesystem>/.../<image>
    if (parts.size() < 4 || parts[1] != "filesystems" || !is_safe_name(parts[0]) || !is_safe_name(parts[2]))
      return false;
    Backupd_Store::Filesystem filesystem;
    if (!store.get_filesystem(parts[0], parts[2], filesystem) || !filesystem.mounted)
      return false;
    image.root = (pools / parts[0] / "filesystems" / parts[2]).string();
    for (size_t i = 3; i < parts.size(); ++i)
    {
      // A trailing slash survives normalising and shows up here as an empty last part.
      if (parts[i].empty() || parts[i] == "." || parts[i] == "..")
        return false;
      image.components.push_back(parts[i]);
    }
    return true;
  }

  // The directory holding the image, reached without following a link;
  // -1 with errno otherwise.
  int open_image_dir(const Raw_Image &image)
  {
    Fd dir(::open(image.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // O_NOFOLLOW covers only the final name of a path, so directories below the root are opened
    // one at a time. The loop stops before the last component, which the caller opens itself.
    for (size_t i = 0; dir.get() >= 0 && i + 1 < image.components.size(); ++i)
      dir.reset(::openat(dir.get(), image.components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return dir.release();
  }

  std::string descriptor_text(uint64_t size, const std::string &extent, const std::string &disk_uuid,
                              const std::string &tools_type, const std::string &tools_version)
  {
    // Rounds up to whole sectors: 1,000,000 bytes give 1954.
    uint64_t const sectors = (size + SECTOR - 1) / SECTOR;
    // A cylinder holds 255 * 63 = 16065 sectors: 1 GiB (2097152 sectors) gives 130, and an image
    // smaller than one cylinder is raised from 0 to 1.
    uint64_t const cylinders = std::max<uint64_t>(1, sectors / (255 * 63));
    std::ostringstream out;
    out << "# Disk DescriptorFile\n"
        << "version=1\n"
        << "CID=fffffffe\n"
        << "parentCID=ffffffff\n"
        << "createType=\"vmfs\"\n\n"
        << "# Extent description\n"
        << "RW " << sectors << " VMFS \"" << extent << "\"\n\n"
        << "# The Disk Data Base\n"
        << "#DDB\n\n"
        << "ddb.adapterType = \"lsilogic\"\n"
        << "ddb.geometry.cylinders = \"" << cylinders << "\"\n"
        << "ddb.geometry.heads = \"255\"\n"
        << "ddb.geometry.sectors = \"63\"\n"
        << "ddb.virtualHWVersion = \"13\"\n";
    if (!disk_uuid.empty())
      out << "ddb.uuid = \"" << disk_uuid << "\"\n";
    if (!tools_type.empty())
      out << "ddb.toolsInstallType = \"" << tools_type << "\"\n";
    if (!tools_version.empty())
      out << "ddb.toolsVersion = \"" << tools_version << "\"\n";
    return out.str();
  }
}

void write_vmdk_descriptor(Backupd_Store &store, const std::string &pools_dir, const Http_Request &request,
                           Http_Response &response)
{
  if (request.method != "POST")
    return reply_error(response, 405, "Use POST");
  Object body;
  if (!read_object_body(request, response, body))
    return;
  std::string const file = member(body, "file");
  std::string const disk_name = member(body, "disk_name");
  std::string const tools_type = member(body, "vmdk_tools_install_type");
  std::string const tools_version = member(body, "vmdk_tools_version");
  std::string const disk_uuid = member(body, "disk_uuid");
  Raw_Image image;
  if (!locate(store, pools_dir, file, image))
    return reply_error(response, 400, "The file must be a raw image in a mounted filesystem of a pool: " + file);
  std::string const extent = image.components.back();
  // The slash test keeps the new name in the image's directory, and the leading dot test also
  // rules out "." and "..".
  if (disk_name.empty() || disk_name.find('/') != std::string::npos || disk_name[0] == '.' ||
      disk_name.size() > 255 || disk_name == extent || !descriptor_safe(disk_name) || !descriptor_safe(tools_type) ||
      !descriptor_safe(tools_version) || !descriptor_safe(disk_uuid) || !descriptor_safe(extent))
    return reply_error(response, 400, "Invalid disk name or descriptor values");

  Fd dir(open_image_dir(image));
  if (dir.get() < 0)
    return reply_error(response, errno == ENOENT ? 400 : 403, "The file's directory cannot be reached without a "
                                                              "symbolic link: " + file);
  Fd raw(::openat(dir.get(), extent.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (raw.get() < 0 || ::fstat(raw.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return reply_error(response, 400, "The file must be a raw image, not a link or a directory: " + file);
  uint64_t const size = static_cast<uint64_t>(st.st_size);

  // Written aside, then linked to its name, which must be new: whatever the
  // directory holds under that name (an image, a link) stays as it is.
  std::string const temp = "." + disk_name + "." + random_suffix() + ".new";
  Fd out(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (out.get() < 0)
    return reply_error(response, 500, "Cannot write beside " + file);
  // Flushed before the link below, so the final name never appears on a half-written descriptor.
  bool const written =
    write_text(out.get(), descriptor_text(size, extent, disk_uuid, tools_type, tools_version)) && ::fsync(out.get()) == 0;
  int const placed = written ? ::linkat(dir.get(), temp.c_str(), dir.get(), disk_name.c_str(), 0) : -1;
  // Kept before unlinkat can change errno; EEXIST decides between 409 and 500.
  int const error = errno;
  ::unlinkat(dir.get(), temp.c_str(), 0);
  if (!written)
    return reply_error(response, 500, "Cannot write the descriptor " + disk_name);
  if (placed != 0)
    return error == EEXIST ? reply_error(response, 409, "The name " + disk_name + " is taken beside " + file)
                           : reply_error(response, 500, "Cannot write the descriptor " + disk_name);
  Object answer;
  answer["file"] = Value((fs::path(file).parent_path() / disk_name).string());
  answer["size"] = Value(static_cast<long long>(size));
  reply(response, 201, Value(answer));
}
