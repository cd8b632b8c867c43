#include "backupd_vmdk.h"
#include "backupd_replies.h"

#include <filesystem>
#include <fstream>

using json_spirit::Object;
using json_spirit::Value;
using namespace backupd_replies;

namespace fs = std::filesystem;

namespace
{
  const uint64_t SECTOR = 512;

  bool descriptor_safe(const std::string &text)
  {
    for (unsigned char c : text)
      if (c < 0x20 || c == '"' || c == '\\')
        return false;
    return true;
  }

  std::string member(const Object &obj, const char *key)
  {
    auto found = obj.find(key);
    return found != obj.end() && found->second.type() == json_spirit::str_type ? found->second.get_str()
                                                                                : std::string();
  }
}

void write_vmdk_descriptor(const std::string &pools_dir, const Http_Request &request, Http_Response &response)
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
  std::error_code ec;
  fs::path const raw = fs::canonical(file, ec);
  fs::path const pools = fs::canonical(pools_dir, ec);
  std::string const pools_prefix = pools.string() + "/";
  if (file.empty() || raw.empty() || raw.string().compare(0, pools_prefix.size(), pools_prefix) != 0 ||
      !fs::is_regular_file(raw, ec))
    return reply_error(response, 400, "The file must be a raw image inside a pool: " + file);
  if (disk_name.empty() || disk_name.find('/') != std::string::npos || disk_name[0] == '.' ||
      !descriptor_safe(disk_name) || !descriptor_safe(tools_type) || !descriptor_safe(tools_version) ||
      !descriptor_safe(disk_uuid) || !descriptor_safe(raw.filename().string()))
    return reply_error(response, 400, "Invalid disk name or descriptor values");
  uint64_t const size = fs::file_size(raw, ec);
  uint64_t const sectors = (size + SECTOR - 1) / SECTOR;
  uint64_t const cylinders = std::max<uint64_t>(1, sectors / (255 * 63));
  fs::path const descriptor = raw.parent_path() / disk_name;
  fs::path const temp = raw.parent_path() / ("." + disk_name + ".new");
  {
    std::ofstream out(temp, std::ios::trunc);
    out << "# Disk DescriptorFile\n"
        << "version=1\n"
        << "CID=fffffffe\n"
        << "parentCID=ffffffff\n"
        << "createType=\"vmfs\"\n\n"
        << "# Extent description\n"
        << "RW " << sectors << " VMFS \"" << raw.filename().string() << "\"\n\n"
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
    out.close();
    if (!out)
      return reply_error(response, 500, "Cannot write " + temp.string());
  }
  fs::rename(temp, descriptor, ec);
  if (ec)
    return reply_error(response, 500, "Cannot write " + descriptor.string());
  Object answer;
  answer["file"] = Value(descriptor.string());
  answer["size"] = Value(static_cast<long long>(size));
  reply(response, 201, Value(answer));
}
