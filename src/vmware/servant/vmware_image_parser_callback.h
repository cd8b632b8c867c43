#ifndef VMWARE_SERVANT_VMWARE_IMAGE_PARSER_CALLBACK_H
#define VMWARE_SERVANT_VMWARE_IMAGE_PARSER_CALLBACK_H

#include "vmware/servant/disk_handle.h"
#include "vmware/servant/image_identity.h"

#include "zolm/blocks.h"
#include "zolm/image_parser.h"

#include <cstdint>

// Turns the records of a backup image into writes on a disk: each
// descriptor announces byte ranges, and the data that follows fills them in
// order, whole sectors at a time. The ranges every image of the disk
// announced are kept as well, so that a restore over an existing disk can
// clear what the backup did not hold.
class VMware_Image_Parser_Callback : public zolm::Image_Parser::Callback
{
public:
  explicit VMware_Image_Parser_Callback(uint64_t &total_size);
  VMware_Image_Parser_Callback(uint64_t &total_size, Disk_Handle_var handle);

  void reset(Disk_Handle_var handle);
  // The set and disk every image parsed from now on must name; an image
  // naming others stops the parser at its superblock, before any data.
  void expect(const Image_Identity &identity) { identity_ = identity; }

  bool handle_superblock(const zolm::Image_Parser::Superblock &superblock) override;
  bool handle_superblock_extra(const void *buf, size_t size) override;
  bool handle_descriptor_header(const zolm::Image_Parser::Descriptor_Header &header) override;
  bool handle_descriptor_record(uint64_t start, uint64_t count) override;
  bool handle_data(const void *buf, size_t n) override;

  // Byte ranges written since the last reset, in image order.
  const Blocks &written() const { return written_; }

private:
  Blocks cbt_;
  uint64_t &total_size_;
  Disk_Handle_var handle_;
  Blocks written_;
  Image_Identity identity_;
};

#endif
