/*
 * Parses the catalogue's set uuid and derives a disk id once, at construction, so that each
 * superblock check is a plain comparison of bytes.
 */
#include "vmware/servant/image_identity.h"

#include "zolm/image_format.h"

#include <cstring>

Image_Identity::Image_Identity(const std::string &set_uuid, const std::string &disk)
  : set_uuid_(set_uuid), disk_(disk)
{
  valid_ = zolm::image::parse_uuid(set_uuid, set_bytes_);
  zolm::image::disk_identity(disk, disk_id_);
}

std::string Image_Identity::mismatch(const zolm::Image_Parser::Superblock &super) const
{
  if (empty())
    return std::string();
  // Set text that did not parse refuses the image here, because set_bytes_ then holds no uuid to
  // compare with.
  if (!valid_)
    return "the catalogue names its backup set by \"" + set_uuid_ + "\", which is not a uuid";
  if (std::memcmp(super.set_uuid, set_bytes_, sizeof set_bytes_) != 0)
    return "it belongs to backup set " + zolm::image::uuid_text(super.set_uuid) + ", not to set " + set_uuid_;
  if (zolm::image::names_disk(super.disk_id) && std::memcmp(super.disk_id, disk_id_, sizeof disk_id_) != 0)
    return "it belongs to another disk than " + disk_ + " of set " + set_uuid_;
  return std::string();
}
