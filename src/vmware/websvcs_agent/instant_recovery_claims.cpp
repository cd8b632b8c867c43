/*
 * Keeps one process-wide set of keys under a mutex, so that of two tasks asking for the same key
 * the second gets a Claim that is not held.
 */
#include "vmware/websvcs_agent/instant_recovery_claims.h"

#include <utility>

std::mutex Instant_Recovery_Claims::mutex_;
std::set<std::string> Instant_Recovery_Claims::taken_;

bool Instant_Recovery_Claims::take(const std::string &key)
{
  std::lock_guard<std::mutex> guard(mutex_);
  return taken_.insert(key).second;
}

void Instant_Recovery_Claims::release(const std::string &key)
{
  std::lock_guard<std::mutex> guard(mutex_);
  taken_.erase(key);
}

Instant_Recovery_Claims::Claim::Claim(const std::string &key)
{
  if (!key.empty() && Instant_Recovery_Claims::take(key))
    key_ = key;
}

Instant_Recovery_Claims::Claim::~Claim()
{
  if (held())
    Instant_Recovery_Claims::release(key_);
}

Instant_Recovery_Claims::Claim::Claim(Claim &&other) noexcept : key_(std::move(other.key_))
{
  // A moved-from string may keep its text, and then both claims would release the same key.
  other.key_.clear();
}

Instant_Recovery_Claims::Claim &Instant_Recovery_Claims::Claim::operator=(Claim &&other) noexcept
{
  if (this != &other)
  {
    if (held())
      Instant_Recovery_Claims::release(key_);
    key_ = std::move(other.key_);
    other.key_.clear();
  }
  return *this;
}
