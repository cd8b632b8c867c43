#ifndef TESTS_RANDOM_CHAIN_CHAIN_RUN_H
#define TESTS_RANDOM_CHAIN_CHAIN_RUN_H

// One seed of the randomized chain: a machine of two or three disks on a
// site of its own, then rounds of guest writes (and now and then a disk
// grown, added or removed), each followed by a backup of a random kind and
// transport, sometimes with a failure injected (that run must fail, the next
// one succeed). Before each run the source disks are copied from the
// datastore's files: a successful run makes that copy a committed point.
// After every round every committed point is restored as a new machine, and
// now and then one into the machine's own disks or by quick rollback; every
// restored disk is compared with the copy, file against file.

#include "admin_soap.h"
#include "chain_settings.h"
#include "chain_site.h"

#include "vmware/common/websvcs_utils.h"

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

class Chain_Run
{
public:
  Chain_Run(uint64_t seed, const Chain_Settings &settings, const std::string &work_dir);

  // Runs every round; the findings, empty when every restore matched and
  // every run behaved.
  std::vector<std::string> run();
  // What each round did, for a reader of a finding.
  const std::string &journal() const { return journal_; }
  // How many of each road the seed took.
  std::string summary() const;

private:
  struct Source_Disk
  {
    std::string uuid;
    std::string name; // "[datastore] dir/file.vmdk"
    std::string flat; // the local flat file
    std::string datastore_moid;
    int key = 0;
    int controller_key = 0;
    int unit = 0;
    uint64_t size = 0; // bytes: the flat file's size
  };
  struct Point_Disk
  {
    std::string uuid;
    std::string name;
    std::string copy; // the source's bytes at the point
    uint64_t size = 0;
  };
  struct Point
  {
    int round = 0;
    std::string set_uuid;
    std::string what; // kind and transport
    std::vector<Point_Disk> disks;
    int tracking_epoch = 0;
    bool single_set = false; // full or merge: a chain of one set
    bool tracked = false;    // taken with change tracking on
  };
  struct Injection
  {
    std::string what;
    bool must_fail = false;
  };

  bool set_up();
  bool read_disks();
  bool add_disk(uint64_t size);
  void round(int number);
  void guest_writes();
  std::string stored_image_header();
  void change_hardware();
  void backup_round();
  bool backup(int subtype, const std::string &kind, const Injection *injection, bool expect_success);
  int choose_kind();
  void touch_every_disk();
  Injection inject(int subtype);
  void clear_injections();
  std::vector<Point_Disk> copy_sources(const std::string &tag);
  void restore_points();
  void restore_new_machine(const Point &point);
  void restore_in_place(const Point &point, int subtype);
  bool disks_match_point(const Point &point) const;
  const Point &choose_in_place(const std::vector<const Point *> &eligible);
  json_spirit::Object restore_definition(const Point &point, int subtype, const std::string &transport) const;
  std::vector<std::string> restored_machines();
  void finding(const std::string &text);
  void note(const std::string &text);
  uint64_t below(uint64_t bound) { return bound == 0 ? 0 : random_() % bound; }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
  const char *pick(const std::vector<const char *> &choices) { return choices[below(choices.size())]; }

  uint64_t seed_;
  Chain_Settings settings_;
  std::string work_dir_;
  std::mt19937_64 random_;
  Chain_Site site_;
  Site_Vm vm_;
  std::string folder_moid_;
  std::string vm_name_;
  std::unique_ptr<WebService_Util> ws_;
  std::unique_ptr<Admin_Soap> admin_;
  std::vector<Source_Disk> disks_;
  std::vector<Point> points_;
  std::string disk_dir_;  // "[datastore] dir/" of the machine's disks
  std::string datastore_moid_;
  int controller_key_ = 0;
  int tracking_epoch_ = 0;
  int merge_epoch_ = -1; // the tracking epoch of the last merge run, -1 before one
  int disks_made_ = 0;
  int copies_ = 0;
  int round_ = 0;
  std::string journal_;
  std::map<std::string, int> roads_;
  std::vector<std::string> findings_;
};

#endif
