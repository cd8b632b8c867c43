#ifndef VMWARE_JOB_VMWARE_JOB_OPTIONS_H
#define VMWARE_JOB_VMWARE_JOB_OPTIONS_H

#include "client_io/client_io_base.h"
#include "job_def/job_options.h"
#include "json_spirit/json_spirit_value.h"

#include <cstdint>
#include <string>

// The options every kind of VMware job reads from its definition: how many
// machines run at once, VDDK's version, transport and logging, and the
// storage client's settings. Every option the job's parser met is also kept
// in json_obj_, which is what travels to the servants as "options".
class VMware_Job_Options : public Job_Options
{
public:
  ~VMware_Job_Options() override;

  yajl_gen_status generate(yajl_gen_t *gen) override;

  void save(const std::string &key, const std::string &value);
  // A literal is text, not a flag.
  void save(const std::string &key, const char *value) { save(key, std::string(value)); }
  // A text option as the parser met it: recorded when it says something; an
  // empty one forgets what an earlier value of the key recorded, so that the
  // servants, which start from the same empty defaults, hold what the job holds.
  void save_text(const std::string &key, const std::string &value);
  void save(const std::string &key, bool value);
  void save(const std::string &key, int64_t value);

  // The servant's reading of "options": members are optional; a member of
  // another JSON type, or a number outside the option's range, throws
  // std::exception with the reason.
  virtual void load(const json_spirit::Object &object) = 0;

  int channels_;
  int transport_log_level_;
  int nfc_log_level_;
  int parallel_vms_per_host_;
  std::string vddk_;
  std::string transport_mode_;
  std::string nbd_compression_;
  Client_IO_Base::Options io_options_;
  json_spirit::Object json_obj_;

protected:
  explicit VMware_Job_Options(int parallel_vms_per_host);

  // The servant's reading of the options both kinds of servant use; a
  // mistyped member throws std::exception with the reason.
  void load_transport(const json_spirit::Object &object);
};

#endif
