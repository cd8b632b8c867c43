// The randomized chain: seeded rounds of guest writes and backups of every
// kind, with failures injected now and then, after each of which every
// committed point is restored and compared byte for byte with a copy of the
// source taken at that point (chain_run.h). A few seeds run by default; the
// environment chooses others, more rounds, or a long run of seeds drawn from
// the clock (chain_settings.h). A failing seed is printed with the line that
// replays it.

#include "chain_run.h"
#include "chain_settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

TEST(Random_Chain, every_committed_point_restores_byte_for_byte)
{
  Chain_Settings const settings = Chain_Settings::from_environment();
  std::string const work_dir =
    std::string(TEST_BINARY_DIR) + "/test-tmp/random_chain_" + std::to_string(::getpid());
  for (uint64_t seed : settings.seeds)
  {
    std::printf("random chain: seed %llu, %d rounds\n", static_cast<unsigned long long>(seed), settings.rounds);
    std::fflush(stdout);
    auto const began = std::chrono::steady_clock::now();
    std::vector<std::string> findings;
    std::string journal, summary;
    {
      Chain_Run run(seed, settings, work_dir + "/seed_" + std::to_string(seed));
      findings = run.run();
      journal = run.journal();
      summary = run.summary();
    }
    long long const seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    if (findings.empty())
    {
      std::printf("random chain: seed %llu passed in %lld s: %s\n", static_cast<unsigned long long>(seed), seconds,
                  summary.c_str());
    }
    else
    {
      std::string text;
      for (const std::string &line : findings)
        text += line + "\n";
      ADD_FAILURE() << "random chain: seed " << seed << " FAILED (replay with KESTRUM_CHAIN_SEED=" << seed
                    << " KESTRUM_CHAIN_ROUNDS=" << settings.rounds << ")\n"
                    << text << "what the rounds did:\n"
                    << journal;
      std::printf("random chain: seed %llu FAILED after %lld s: %s\n", static_cast<unsigned long long>(seed), seconds,
                  summary.c_str());
    }
    std::fflush(stdout);
    if (std::getenv("KESTRUM_CHAIN_KEEP") == nullptr)
      std::filesystem::remove_all(work_dir + "/seed_" + std::to_string(seed));
  }
  if (std::getenv("KESTRUM_CHAIN_KEEP") == nullptr)
    std::filesystem::remove_all(work_dir);
}
