#ifndef VMWARE_WEBSVCS_AGENT_INSTANT_RECOVERY_CLAIMS_H
#define VMWARE_WEBSVCS_AGENT_INSTANT_RECOVERY_CLAIMS_H

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

// What the mount and unmount tasks of this process are working on: a copy
// being mounted, a record being mounted or unmounted. A second task for the
// same thing is refused instead of racing the first over the same exports,
// datastores and machines.
class Instant_Recovery_Claims
{
public:
  // Holds a claim until it ends; held() is false when the thing was taken.
  class Claim
  {
  public:
    Claim() = default;
    explicit Claim(const std::string &key);
    ~Claim();
    Claim(const Claim &) = delete;
    Claim &operator=(const Claim &) = delete;
    Claim(Claim &&other) noexcept;
    Claim &operator=(Claim &&other) noexcept;

    bool held() const { return !key_.empty(); }

  private:
    std::string key_;
  };

  static std::string copy_key(const std::string &copy_uuid) { return "copy:" + copy_uuid; }
  static std::string record_key(uint64_t id) { return "record:" + std::to_string(id); }

private:
  friend class Claim;
  static bool take(const std::string &key);
  static void release(const std::string &key);

  static std::mutex mutex_;
  static std::set<std::string> taken_;
};

#endif
