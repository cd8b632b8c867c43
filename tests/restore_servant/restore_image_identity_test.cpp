// A restore takes only the images the catalogue names: an image swapped for
// another set's or another disk's, or one whose size is not the catalogue's,
// fails its disk with a clear message before a byte of any disk is written;
// images stored before images named their disk still restore.

#include "backup_servant_fixture.h"

#include "job_def/job_definition.h"

#include "json_spirit/json_spirit_writer.h"

#include "support/servant_requests.h"
#include "support/servant_root.h"
#include "support/test_files.h"

#include <openssl/sha.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>

using backup_test::Backup_Run;
using backup_test::Test_Disk;
using backup_test::write_pattern;
using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace
{
  // What the children of this process write to their standard error while
  // it lives: the servant logs there.
  class Stderr_Capture
  {
  public:
    // Flushes first, so text already buffered goes to the old standard error and not into the
    // capture.
    explicit Stderr_Capture(const std::string &path) : path_(path)
    {
      ::fflush(stderr);
      saved_ = ::dup(2);
      // O_CLOEXEC applies to this descriptor only. The copy that dup2 places on 2 does not carry
      // the flag, so the children inherit the capture but not the spare descriptor.
      int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(fd, 2);
      ::close(fd);
    }
    ~Stderr_Capture() { finish(); }
    // Puts standard error back, then reads and removes the file. The destructor calls this again
    // after an explicit call.
    std::string finish()
    {
      if (saved_ >= 0)
      {
        ::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        // Marks the descriptor as put back, so a second call neither restores nor closes it again.
        saved_ = -1;
      }
      std::string const text = read_file(path_);
      ::unlink(path_.c_str());
      return text;
    }

  private:
    std::string path_;
    int saved_ = -1;
  };

  // The first 16 of the digest's 32 bytes, raw and not in hexadecimal, to match the 16 bytes in
  // the image.
  std::string sha256_prefix(const std::string &text)
  {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
    return std::string(reinterpret_cast<const char *>(digest), 16);
  }

  // Zeroes the disk identity of a stored image, as images were written
  // before they named their disk, and seals the superblock again.
  void forget_disk(const std::string &path)
  {
    std::string image = read_file(path);
    ASSERT_GE(image.size(), 128u);
    // The identity fills bytes 80 to 95. It is replaced by as many zeros, so nothing behind it
    // moves.
    image.replace(80, 16, std::string(16, '\0'));
    // The sum covers bytes 0 to 123, which include the identity, so it has to be computed after
    // the zeroing. It is stored in the four bytes that follow.
    uint32_t const sum = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(image.data()), 124));
    // Lowest byte first: a sum of 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i)
      image[124 + i] = static_cast<char>(sum >> (8 * i));
    write_file(path, image);
  }
}

class Restore_Image_Identity_Test : public Backup_Servant_Test
{
protected:
  static void SetUpTestSuite()
  {
    Backup_Servant_Test::SetUpTestSuite();
    std::ofstream(work_dir_ + "/restore.conf") << servant_service_line("vmware.restore", VMWARE_PROTECT_LIBRARY,
                                                                       "_make_VMware_Restore_Servant_Handler");
  }

  // A catalogue entry that restores the given disks over themselves. The caller picks the disks,
  // so a set of two can be restored for only one.
  Object in_place(const std::string &set_uuid, const std::vector<const Test_Disk *> &disks) const
  {
    Array list;
    for (const Test_Disk *disk : disks)
      list.push_back(Object{{"uuid", disk->disk_uuid},
                            {"rdm", false},
                            {"create", false},
                            {"source_disk_name", disk->name}});
    return Object{{"catalog_uuid", set_uuid}, {"disks", list}};
  }

  // The servant's answer and what it logged.
  std::pair<Backup_Run, std::string> restore(int restore_type, const Array &catalogs)
  {
    Object params = restore_servant_params(*server_, backup_test::POOL, login(), job_target(), restore_type, catalogs);
    params["options"].get_obj()["write_buffer_size"] = 65536;
    params["host_uuid"] = "host-1";
    ::setenv("VDDK_VERSION", "8.0", 1);
    // Capturing begins just before the servant starts and ends right after it, so a message found
    // in the text comes from this restore.
    Stderr_Capture capture(work_dir_ + "/restore_stderr.log");
    Backup_Run run = run_servant("restore.conf", json_rpc_request("vmware.restore", params, 2));
    return {run, capture.finish()};
  }

  // Commits a run only if it succeeded. A function that returns a value cannot use ASSERT, so the
  // tests check succeeded() again before they rely on the sets.
  Backup_Run backup(int type)
  {
    Backup_Run run = run_backup(type);
    EXPECT_TRUE(run.succeeded()) << json_spirit::write_string(Value(run.result));
    if (run.succeeded())
      commit(run);
    return run;
  }

  // The stored files of one disk in one run, in the order of the catalogue, so that two such lists
  // can be paired by index.
  std::vector<std::string> pieces(const Backup_Run &run, const Test_Disk &disk) const
  {
    std::vector<std::string> paths;
    for (const std::string &piece : backup_test::disk_pieces(run.catalog(), disk.key))
      paths.push_back(piece_path(piece));
    return paths;
  }

  // Changes every disk, each with its own seed, so that the disks no longer match their backups
  // and anything a restore writes can be seen.
  void scribble(unsigned seed)
  {
    for (size_t i = 0; i < disks_.size(); ++i)
      write_pattern(disks_[i].flat, 3 * 65536 + 999, 20000, seed + static_cast<unsigned>(i));
  }
};

TEST_F(Restore_Image_Identity_Test, swapped_or_resized_images_fail_the_disk_before_a_byte_is_written)
{
  const Test_Disk &a = disks_[0], &b = disks_[1];
  Backup_Run const full = backup(JOB_DEFINITION_SUBTYPE_FULL);
  write_pattern(a.flat, 4 * 65536 + 77, 5000, 701);
  write_pattern(b.flat, 6 * 65536 + 11, 5000, 702);
  // Taken after both disks changed, so that the incremental has data of its own for each of them.
  Backup_Run const incremental = backup(JOB_DEFINITION_SUBTYPE_INCREMENTAL);
  write_pattern(a.flat, 2 * 65536, 9000, 703);
  Backup_Run const later_full = backup(JOB_DEFINITION_SUBTYPE_FULL);
  ASSERT_TRUE(full.succeeded() && incremental.succeeded() && later_full.succeeded());

  // Each case lays the images of from over those of to, pairwise.
  struct Swap
  {
    // Paired by index. An exchange of two disks takes two entries, one for each direction.
    std::vector<std::string> to, from;
  };
  struct Case
  {
    const char *name;
    int restore_type;
    Array catalogs;
    std::vector<Swap> swaps;
    bool append;  // a sector of bytes after the first image's end
    // A part of the reason expected in the servant's log. It names the disk or the sets, so a
    // refusal for another reason does not pass.
    std::string message;
  };
  // The rollback first: a failed restore reverts the machine, after which
  // the sets' change ids no longer answer.
  std::vector<Case> const cases = {
      {"two disks' images swapped, quick rollback", JOB_DEFINITION_SUBTYPE_VM_ROLLBACK,
       Array{in_place(later_full.set_uuid, {&a})},
       {{pieces(later_full, a), pieces(later_full, b)}, {pieces(later_full, b), pieces(later_full, a)}}, false,
       "belongs to another disk than " + a.disk_uuid},
      {"an image of another set of the machine", JOB_DEFINITION_SUBTYPE_DISK,
       Array{in_place(later_full.set_uuid, {&a})}, {{pieces(later_full, a), pieces(full, a)}}, false,
       "belongs to backup set " + full.set_uuid + ", not to set " + later_full.set_uuid},
      {"the full's image in its incremental", JOB_DEFINITION_SUBTYPE_DISK,
       Array{in_place(incremental.set_uuid, {&a, &b})}, {{pieces(incremental, a), pieces(full, a)}}, false,
       "belongs to backup set " + full.set_uuid + ", not to set " + incremental.set_uuid},
      {"two disks' images swapped within a set", JOB_DEFINITION_SUBTYPE_DISK,
       Array{in_place(full.set_uuid, {&a, &b})},
       {{pieces(full, a), pieces(full, b)}, {pieces(full, b), pieces(full, a)}}, false,
       "belongs to another disk than " + a.disk_uuid},
      {"an image longer than the catalogue's piece", JOB_DEFINITION_SUBTYPE_DISK,
       Array{in_place(full.set_uuid, {&a, &b})}, {}, true, "the catalogue records"},
  };
  unsigned seed = 710;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    // The stored bytes by path, all read before the first file is overwritten. In an exchange, the
    // second direction needs the bytes that the first has already replaced on disk.
    std::map<std::string, std::string> originals;
    for (const Swap &swap : c.swaps)
      for (size_t i = 0; i < swap.to.size() && i < swap.from.size(); ++i)
      {
        // A path can occur both as target and as source; emplace keeps the entry already there.
        originals.emplace(swap.to[i], read_file(swap.to[i]));
        originals.emplace(swap.from[i], read_file(swap.from[i]));
      }
    for (const Swap &swap : c.swaps)
      for (size_t i = 0; i < swap.to.size() && i < swap.from.size(); ++i)
        write_file(swap.to[i], originals.at(swap.from[i]));
    std::string const longer = pieces(full, a).front();
    if (c.append)
    {
      originals.emplace(longer, read_file(longer));
      // The original bytes stay intact and only the size changes, by 512, so it is the comparison
      // with the catalogue's size that has to refuse the image.
      write_file(longer, originals.at(longer) + std::string(512, '\0'));
    }
    // A new seed for each case, and taken before the snapshot, so the disks hold data that a
    // wrongly started restore would overwrite.
    scribble(seed++);
    std::vector<std::string> const before = disk_bytes();

    std::pair<Backup_Run, std::string> const run = restore(c.restore_type, c.catalogs);
    EXPECT_FALSE(run.first.succeeded());
    EXPECT_NE(std::string::npos, run.second.find("Refusing to restore disk")) << run.second;
    EXPECT_NE(std::string::npos, run.second.find(c.message)) << run.second;
    std::vector<std::string> const after = disk_bytes();
    // Every disk is compared, not only the one with the wrong image: where two disks are restored
    // and only the first is refused, the second must be untouched as well.
    for (size_t i = 0; i < disks_.size(); ++i)
      EXPECT_TRUE(after[i] == before[i]) << disks_[i].name << " was written";
    // The cases share the images of the same sets, so each has to leave them as it found them.
    for (const auto &original : originals)
      write_file(original.first, original.second);
  }
}

TEST_F(Restore_Image_Identity_Test, images_name_their_disk_and_images_stored_without_it_still_restore)
{
  const Test_Disk &a = disks_[0], &b = disks_[1];
  Backup_Run const full = backup(JOB_DEFINITION_SUBTYPE_FULL);
  write_pattern(a.flat, 5 * 65536 + 3, 7000, 801);
  Backup_Run const incremental = backup(JOB_DEFINITION_SUBTYPE_INCREMENTAL);
  ASSERT_TRUE(full.succeeded() && incremental.succeeded());
  // The state at the incremental, before scribble() changes the disks; the restore has to bring
  // back exactly this.
  std::vector<std::string> const expected = disk_bytes();

  // The images of both sets are stripped, so none that the restore could draw on still names its
  // disk.
  for (const Backup_Run *run : {&full, &incremental})
    for (const Test_Disk *disk : {&a, &b})
      for (const std::string &path : pieces(*run, *disk))
      {
        std::string const image = read_file(path);
        if (image.empty())
          continue;  // a part with nothing to hold
        ASSERT_GE(image.size(), 128u) << path;
        // The identity is checked before it is erased. It is derived from the text of the disk's
        // uuid, so the two disks have different ones.
        EXPECT_EQ(sha256_prefix(disk->disk_uuid), image.substr(80, 16)) << path;
        forget_disk(path);
      }
  scribble(820);
  // The same request that is refused for a foreign identity has to accept an identity of zeros.
  std::pair<Backup_Run, std::string> const run =
      restore(JOB_DEFINITION_SUBTYPE_DISK, Array{in_place(incremental.set_uuid, {&a, &b})});
  ASSERT_TRUE(run.first.succeeded()) << run.second;
  std::vector<std::string> const restored = disk_bytes();
  for (size_t i = 0; i < disks_.size(); ++i)
    EXPECT_TRUE(restored[i] == expected[i]) << disks_[i].name;
}
