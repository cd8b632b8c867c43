#ifndef VMWARE_SERVANT_IMAGE_IDENTITY_H
#define VMWARE_SERVANT_IMAGE_IDENTITY_H

#include "zolm/image_parser.h"

#include <string>

// What the catalogue says an image of one disk in one backup set must be:
// of that set, and of that disk. A restore checks each image's superblock
// against it before it writes a byte, so that an image that was swapped for
// another set's or another disk's is refused instead of restored.
//
// A merge set's images are made by the server from the merged disk and name
// no set: its identity is empty and accepts any image. An image written
// before images named their disk names none and is taken on its set alone.
class Image_Identity
{
public:
  Image_Identity() = default;
  // set_uuid: the backup set's uuid text, empty for none (a merge set);
  // disk: the disk's identity text as the catalogue keeps it (its disk uuid,
  // or the LUN uuid of a raw device mapping).
  Image_Identity(const std::string &set_uuid, const std::string &disk);

  bool empty() const { return set_uuid_.empty(); }
  // Why the superblock is not of this set and disk, in words; empty when it is.
  std::string mismatch(const zolm::Image_Parser::Superblock &super) const;

private:
  std::string set_uuid_;
  std::string disk_;
  unsigned char set_bytes_[16] = {};
  unsigned char disk_id_[16] = {};
  bool valid_ = false;
};

#endif
