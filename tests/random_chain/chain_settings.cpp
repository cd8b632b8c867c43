/*
 * Builds the settings of a run from environment variables, starting from the defaults in
 * Chain_Settings and replacing what is set. Seeds from the list and from the clock add up, and the
 * fixed ones are used only when both gave none. The switches are then read independently of each
 * other.
 */
#include "chain_settings.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

namespace
{
  // The CI seeds: a few minutes on two cores, with every kind of run, an
  // injected failure, a grown, an added and a removed disk among them.
  const uint64_t CI_SEEDS[] = {1, 2, 3};

  bool switch_on(const char *name)
  {
    // Only the exact text 0 turns a switch off; unset, empty, 00 or false all leave it on.
    const char *value = std::getenv(name);
    return value == nullptr || std::string(value) != "0";
  }
}

Chain_Settings Chain_Settings::from_environment()
{
  Chain_Settings settings;
  if (const char *rounds = std::getenv("KESTRUM_CHAIN_ROUNDS"))
    settings.rounds = std::max(1, std::atoi(rounds));
  if (const char *seeds = std::getenv("KESTRUM_CHAIN_SEED"))
  {
    std::istringstream in(seeds);
    // Empty items are skipped, so 4,,7 gives 4 and 7. Base 0 also takes hex and octal: 0x10 is
    // seed 16 and 010 is seed 8.
    for (std::string seed; std::getline(in, seed, ',');)
      if (!seed.empty())
        settings.seeds.push_back(std::strtoull(seed.c_str(), nullptr, 0));
  }
  if (const char *count = std::getenv("KESTRUM_CHAIN_LONG"))
  {
    uint64_t const base =
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000007ULL;
    // A base of 1000 and a count of 3 add the seeds 1000, 8919 and 16838.
    for (int i = 0; i < std::atoi(count); ++i)
      settings.seeds.push_back(base + static_cast<uint64_t>(i) * 7919);
  }
  if (settings.seeds.empty())
    settings.seeds.assign(std::begin(CI_SEEDS), std::end(CI_SEEDS));
  if (const char *kinds = std::getenv("KESTRUM_CHAIN_KINDS"))
    settings.kinds = kinds;
  settings.merge = switch_on("KESTRUM_CHAIN_MERGE");
  settings.faults = switch_on("KESTRUM_CHAIN_FAULTS");
  settings.grow = switch_on("KESTRUM_CHAIN_GROW");
  settings.add_remove = switch_on("KESTRUM_CHAIN_ADD_REMOVE");
  settings.odd_size = switch_on("KESTRUM_CHAIN_ODD_SIZE");
  settings.in_place = switch_on("KESTRUM_CHAIN_IN_PLACE");
  settings.rollback = switch_on("KESTRUM_CHAIN_ROLLBACK");
  settings.no_cbt = switch_on("KESTRUM_CHAIN_NO_CBT");
  settings.image_header = switch_on("KESTRUM_CHAIN_IMAGE_HEADER");
  settings.idle_merge = switch_on("KESTRUM_CHAIN_IDLE_MERGE");
  settings.merge_full_copy = switch_on("KESTRUM_CHAIN_MERGE_FULL_COPY");
  return settings;
}
