#ifndef TESTS_RANDOM_CHAIN_GUEST_WRITER_H
#define TESTS_RANDOM_CHAIN_GUEST_WRITER_H

// What a guest does to its disks between two backups, done to the disks'
// flat files in the datastore as the simulator keeps them: large writes at odd
// offsets, hundreds of 512-byte writes at odd sectors, ranges written with
// zeros, holes punched, the last sector written, the whole disk cleared. Every
// choice comes from the generator, so a seed replays the same writes.

#include <cstdint>
#include <random>
#include <string>

class Guest_Writer
{
public:
  explicit Guest_Writer(std::mt19937_64 &random) : random_(random) {}

  // One to four random changes to the flat file of a disk of size bytes;
  // what they were, for the log of the run. False with what failed.
  bool change(const std::string &flat, uint64_t size, std::string &what);
  // These bytes at offset.
  bool write(const std::string &flat, uint64_t offset, const std::string &data, std::string &what);
  // The whole disk reads as zeros and holds no data.
  bool clear(const std::string &flat, uint64_t size, std::string &what);

private:
  bool large_write(int fd, uint64_t size, std::string &what);
  bool sector_writes(int fd, uint64_t size, std::string &what);
  bool zero_range(int fd, uint64_t size, std::string &what);
  bool punch(int fd, uint64_t size, std::string &what);
  bool last_sector(int fd, uint64_t size, std::string &what);
  uint64_t below(uint64_t bound) { return bound == 0 ? 0 : random_() % bound; }
  std::string bytes(size_t length);

  std::mt19937_64 &random_;
};

#endif
