#ifndef VMWARE_SERVANT_RESTORE_SERVANT_OPTIONS_H
#define VMWARE_SERVANT_RESTORE_SERVANT_OPTIONS_H

#include "client_io/client_io_base.h"
#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <string>

// The part of a restore job's options that a restore servant acts on, read
// from the request's "options", and the storage client options of the run.
struct Restore_Servant_Options
{
  uint64_t write_buffer_size_ = 1048576;
  std::string transport_mode_;
  std::string nbd_compression_;
  bool start_vm_ = false;
  bool convert_template_ = false;
  bool restore_tags_ = false;
  bool restore_dataset_ = false;
  bool restore_custom_fields_ = false;
  Client_IO_Base::Options io_options_;

  // Every member is optional and an absent one keeps its field; a member of
  // another type, or a write buffer size outside 1 to 256 MiB, throws
  // std::runtime_error naming the key.
  void load(const json_spirit::Object &options);
};

#endif
