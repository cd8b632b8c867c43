/*
 * Keeps the job's options as a JSON object beside the typed fields. The save methods fill that
 * object and generate writes it out, while load_transport goes the other way, from a received
 * object into fields.
 */
#include "vmware/job/vmware_job_options.h"

#include "vmware/job/option_members.h"

#include "json_spirit/json_spirit_writer.h"

VMware_Job_Options::VMware_Job_Options(int parallel_vms_per_host)
  : channels_(1), transport_log_level_(0), nfc_log_level_(0), parallel_vms_per_host_(parallel_vms_per_host)
{
}

VMware_Job_Options::~VMware_Job_Options() = default;

yajl_gen_status VMware_Job_Options::generate(yajl_gen_t *gen)
{
  return yajl_gen_value(gen, json_obj_);
}

void VMware_Job_Options::save(const std::string &key, const std::string &value)
{
  json_obj_[key] = value;
}

void VMware_Job_Options::save_text(const std::string &key, const std::string &value)
{
  // Saving "nbd" and then an empty text under one key leaves no member at all, not an empty one.
  if (value.empty())
    json_obj_.erase(key);
  else
    save(key, value);
}

void VMware_Job_Options::save(const std::string &key, bool value)
{
  json_obj_[key] = value;
}

void VMware_Job_Options::save(const std::string &key, int64_t value)
{
  // int64_t is long on some platforms and long long on others; the cast settles on one type for
  // the JSON value.
  json_obj_[key] = static_cast<long long>(value);
}

void VMware_Job_Options::load_transport(const json_spirit::Object &object)
{
  option_members::load_text(object, "transport_mode", transport_mode_);
  option_members::load_text(object, "nbd_compression", nbd_compression_);
}
