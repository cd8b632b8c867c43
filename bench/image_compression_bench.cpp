// Stored size of a full backup of compressible data (text) beside the
// codecs' own command-line tools on the same bytes, in one run: the image
// writer with LZ4 and with Zstandard (level 1) to the backup server
// stand-in, beside `lz4 -1` and `zstd -1` of the same data; and the writer's
// rate with descriptors of one run growing to 1 MiB beside descriptors of
// 64 KiB each (images as they were written before), paired run by run.
//
//   build/bin/image_compression_bench [data in MiB] [runs]
//
// Defaults: 256 MiB of text (the headers under /usr/include) in 16 MiB
// extents of a disk twice that size, 3 runs. The writer runs in a child process; the tools read the same bytes
// packed in one file, in the page cache like the disk.

#include "bench_median.h"

#include "client_io/client_io_ex.h"
#include "client_io/image_block_writer.h"
#include "support/backup_server_process.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
  const char POOL[] = "compression-pool";
  const char SET_UUID[] = "4c3b2a19-0807-4f6e-9d5c-4b3a29180706";
  const uint64_t MIB = 1024 * 1024;
  // Both the length of a data extent and the step of the data size: what is left over below 16 MiB
  // is not used.
  const uint64_t EXTENT = 16 * MIB;
  // Serves twice: as the block size given to the writer's init, and as the run unit of the
  // comparison runs.
  const size_t SMALL_UNIT = 64 * 1024;
  const size_t RUN_UNIT = MIB;

  // Real text: the C and C++ headers under /usr/include (every build
  // machine has them), in name order, over again when they run out.
  class Text_Source
  {
  public:
    // Directory order is not fixed, so the names are sorted to give the same text on each run over
    // the same headers. Symbolic links are left out, so a file is not taken again through a link
    // to it. An error ends the walk with the files found so far.
    Text_Source()
    {
      std::error_code ec;
      for (std::filesystem::recursive_directory_iterator it("/usr/include", ec), end; !ec && it != end;
           it.increment(ec))
        if (it->is_regular_file(ec) && !it->is_symlink(ec))
          files_.push_back(it->path().string());
      std::sort(files_.begin(), files_.end());
    }

    // Fills out with exactly n bytes, or returns false when there are no files at all. What is
    // left of a file stays in pending_, so the next call goes on in mid-file and the blocks
    // together form one running text.
    bool fill(char *out, size_t n)
    {
      size_t at = 0;
      while (at < n)
      {
        if (pending_.empty())
        {
          if (files_.empty())
            return false;
          // The modulo starts again at the first file after the last. A file that yields no bytes
          // leaves pending_ empty, and the loop moves on to the next.
          std::ifstream in(files_[next_++ % files_.size()], std::ios::binary);
          pending_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
          taken_ = 0;
          continue;
        }
        // Limited by both sides: with 100 bytes left in the file and 40 wanted, 40 are copied and
        // 60 wait for the next call.
        size_t const take = std::min(pending_.size() - taken_, n - at);
        std::memcpy(out + at, pending_.data() + taken_, take);
        at += take;
        taken_ += take;
        if (taken_ == pending_.size())
          pending_.clear();
      }
      return true;
    }

  private:
    std::vector<std::string> files_;
    size_t next_ = 0;
    std::string pending_;
    // How much of pending_ has been handed out; reset whenever a new file is loaded.
    size_t taken_ = 0;
  };

  // Writes each block twice: into the sparse disk with a hole after it, and end to end into the
  // packed file, so the writer and the tool compress the same bytes in the same order. Appends the
  // disk's data ranges to extents in rising order.
  bool make_files(const std::string &disk, const std::string &packed, uint64_t data_size, Blocks &extents)
  {
    int const fd = ::open(disk.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    int const out = ::open(packed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || out < 0 || ftruncate(fd, static_cast<off_t>(2 * data_size)) != 0)
      return false;
    Text_Source text;
    std::vector<char> block(EXTENT);
    // Whole extents only: 256 MiB gives 16 of them, and 100 MiB gives 6, that is 96 MiB.
    for (uint64_t i = 0; i < data_size / EXTENT; ++i)
    {
      if (!text.fill(block.data(), block.size()))
        return false;
      // Every other 16 MiB slot: data at 0, 32 and 64 MiB and so on. The slots between are not
      // written and stay holes.
      uint64_t const at = 2 * i * EXTENT;
      if (pwrite(fd, block.data(), EXTENT, static_cast<off_t>(at)) != static_cast<ssize_t>(EXTENT) ||
          write(out, block.data(), EXTENT) != static_cast<ssize_t>(EXTENT))
        return false;
      extents.emplace_back(at, EXTENT);
    }
    ::close(fd);
    ::close(out);
    return true;
  }

  // Reads the file to its end and drops the bytes, so that the timed runs find it in the page
  // cache and the first one does not pay for the disk. A file that cannot be opened ends the loop
  // at the first read.
  void warm(const std::string &path)
  {
    int const fd = ::open(path.c_str(), O_RDONLY);
    std::vector<char> buffer(8 * MIB);
    while (::read(fd, buffer.data(), buffer.size()) > 0)
    {
    }
    ::close(fd);
  }

  // A full backup's road for one disk part: the stored bytes, written to
  // report by the child.
  int write_image(const std::string &url, const std::string &key, const std::string &disk, const Blocks &extents,
                  Compression_Method method, size_t run_unit, int report)
  {
    Client_IO_Base::Options options;
    // Set before connect, which takes the options along.
    options.set_extra_option("X-Access-Key", key);
    options.compression_method = method;
    Client_IO_Ex client;
    if (!client.connect(url, options) || !client.open("full.img", 2, 0, 0))
      return std::fprintf(stderr, "writer: %s\n", client.error()), 1;
    int const fd = ::open(disk.c_str(), O_RDONLY);
    void *buffer = mmap(nullptr, MIB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    Image_Block_Writer writer(client);
    writer.set_run_unit(run_unit);
    // The steps run in this order and stop at the first that fails; ok then keeps write_blocks
    // from running too.
    bool ok = fd >= 0 && buffer != MAP_FAILED && writer.init(SMALL_UNIT, 512, 1, 0) &&
              writer.write_superblock(SET_UUID, SET_UUID, 0, nullptr, 0);
    writer.add_blocks(extents);
    // Gives at most 1 MiB a call and points buf at the one mapped buffer, so the bytes hold until
    // the next call overwrites them. A short read counts as an error, since the extents lie wholly
    // inside the file.
    ok = ok && writer.write_blocks(nullptr, [fd, buffer](const void *&buf, size_t maxlen, off64_t offset) -> ssize_t {
      size_t const len = std::min<size_t>(maxlen, MIB);
      if (pread(fd, buffer, len, offset) != static_cast<ssize_t>(len))
        return -1;
      buf = buffer;
      return static_cast<ssize_t>(len);
    });
    // close stands first so that it runs even after a failure; its own result counts as well.
    ok = client.close() && ok;
    if (!ok)
      return std::fprintf(stderr, "writer: %s\n", client.error()), 1;
    // Asked for after close, when the image is complete.
    uint64_t const stored = client.storage_size();
    // The size goes through the pipe because an exit status has room for just 8 bits; the status
    // tells success or failure.
    return write(report, &stored, sizeof stored) == sizeof stored ? 0 : 1;
  }

  struct Result
  {
    // Stays -1 unless the run succeeded, and main takes zero or less as a failed run.
    double seconds = -1;
    uint64_t bytes = 0;
  };

  // Runs one whole image in a child and times it from before the fork to its end, so connecting,
  // opening and closing are included.
  Result timed_writer(const std::string &url, const std::string &key, const std::string &disk, const Blocks &extents,
                      Compression_Method method, size_t run_unit)
  {
    int pipe_fds[2];
    Result result;
    if (pipe(pipe_fds) != 0)
      return result;
    auto const start = std::chrono::steady_clock::now();
    pid_t const child = fork();
    if (child == 0)
    {
      ::close(pipe_fds[0]);
      // _exit leaves alone the stdout text the child inherited in its buffer, which would
      // otherwise be printed twice.
      _exit(write_image(url, key, disk, extents, method, run_unit, pipe_fds[1]));
    }
    ::close(pipe_fds[1]);
    int status = 0;
    // Waiting before reading cannot block the child: the 8 bytes it writes fit in the pipe's
    // buffer.
    waitpid(child, &status, 0);
    auto const end = std::chrono::steady_clock::now();
    // The parent has closed its own writing end, so a child that died without reporting gives an
    // end of file here instead of a wait without end.
    bool const reported = read(pipe_fds[0], &result.bytes, sizeof result.bytes) == sizeof result.bytes;
    ::close(pipe_fds[0]);
    if (reported && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      result.seconds = std::chrono::duration<double>(end - start).count();
    return result;
  }

  // The tool compressing the packed data into a file; its size.
  Result timed_tool(const char *tool, const std::string &packed, const std::string &out)
  {
    Result result;
    auto const start = std::chrono::steady_clock::now();
    pid_t const child = fork();
    if (child == 0)
    {
      // lz4 takes the output as its second operand, zstd after -o.
      if (std::strcmp(tool, "lz4") == 0)
        execlp(tool, tool, "-1", "-q", "-f", packed.c_str(), out.c_str(), static_cast<char *>(nullptr));
      else
        execlp(tool, tool, "-1", "-q", "-f", packed.c_str(), "-o", out.c_str(), static_cast<char *>(nullptr));
      // Reached when the tool could not be started, for example because it is not installed. The
      // parent then sees a failed run.
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    auto const end = std::chrono::steady_clock::now();
    struct stat st;
    // The size is taken from the file after the clock has stopped, and before the file is removed.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && ::stat(out.c_str(), &st) == 0)
    {
      result.seconds = std::chrono::duration<double>(end - start).count();
      result.bytes = static_cast<uint64_t>(st.st_size);
    }
    ::unlink(out.c_str());
    return result;
  }
}

int main(int argc, char *argv[])
{
  uint64_t const data_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  int const runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // Below 16 MiB there would be no extent at all. Text that is not a number reads as 0 and is
  // refused here.
  if (data_mib < 16 || runs < 1)
  {
    std::fprintf(stderr, "usage: image_compression_bench [data MiB >= 16] [runs]\n");
    return 2;
  }
  Backup_Server_Process server(false);
  if (!server.start())
    return std::fprintf(stderr, "%s\n", server.last_error().c_str()), 1;
  json_spirit::Object pool;
  pool["uuid"] = json_spirit::Value(POOL);
  json_spirit::Value const body(pool);
  // The image URL below names this pool, so it has to exist before the first writer run.
  if (server.request("POST", "/q4/r/v2/pools", &body, nullptr) != 201)
    return 1;
  std::string const disk = std::string(TEST_BINARY_DIR) + "/compression_disk.raw";
  std::string const packed = std::string(TEST_BINARY_DIR) + "/compression_data.txt";
  std::string const tool_out = std::string(TEST_BINARY_DIR) + "/compression_tool.out";
  Blocks extents;
  if (!make_files(disk, packed, data_mib * MIB, extents))
    return std::fprintf(stderr, "cannot make the bench files\n"), 1;
  // Counted from the extents made, not from the argument, so the rates stay right when the size
  // was rounded down: 100 asked for counts as 96 MiB.
  double const data_bytes = static_cast<double>(extents.size() * EXTENT);
  std::string const url = server.url() + "/q4/storage/" + POOL;
  std::printf("%.0f MiB of text in %zu extents; server %s\n", data_bytes / MIB, extents.size(), server.url().c_str());

  struct Codec
  {
    const char *name;
    Compression_Method method;
    const char *tool;
  };
  bool ok = true;
  // Each writer method is paired with the tool of the same codec; COMPR_LZOP is the method used
  // for LZ4 here.
  for (const Codec &codec : {Codec{"LZ4", COMPR_LZOP, "lz4"}, Codec{"Zstandard 1", COMPR_ZSTD, "zstd"}})
  {
    std::vector<double> size_ratios, rate_ratios;
    for (int run = 0; run < runs && ok; ++run)
    {
      warm(disk);
      warm(packed);
      // Alternate which goes first: neither always meets the disk busy
      // writing back the other's image.
      Result runs_unit, small_unit;
      if (run % 2 == 0)
      {
        runs_unit = timed_writer(url, server.access_key(), disk, extents, codec.method, RUN_UNIT);
        small_unit = timed_writer(url, server.access_key(), disk, extents, codec.method, SMALL_UNIT);
      }
      else
      {
        small_unit = timed_writer(url, server.access_key(), disk, extents, codec.method, SMALL_UNIT);
        runs_unit = timed_writer(url, server.access_key(), disk, extents, codec.method, RUN_UNIT);
      }
      Result const tool = timed_tool(codec.tool, packed, tool_out);
      // One failure ends the whole bench, as a ratio needs all three results of the same run.
      if (runs_unit.seconds <= 0 || small_unit.seconds <= 0 || tool.seconds <= 0)
      {
        std::fprintf(stderr, "a run failed\n");
        ok = false;
        break;
      }
      // Above 1 means the stored image is larger than the tool's file: 105 MiB beside 100 MiB
      // gives 1.05.
      double const size_ratio = static_cast<double>(runs_unit.bytes) / static_cast<double>(tool.bytes);
      // Both runs write the same data, so the ratio of rates is the ratio of times turned over:
      // 2.0 s with 64 KiB and 1.6 s with 1 MiB gives 1.25, the larger runs being faster.
      double const rate_ratio = small_unit.seconds / runs_unit.seconds;
      size_ratios.push_back(size_ratio);
      rate_ratios.push_back(rate_ratio);
      std::printf("%s run %d: stored %.1f MiB (1 MiB runs), %.1f MiB (64 KiB descriptors); %s -1 %.1f MiB; "
                  "stored / tool %.3f (64 KiB: %.3f); writer %.0f MiB/s (64 KiB: %.0f MiB/s, ratio %.2f), "
                  "%s -1 %.0f MiB/s\n",
                  codec.name, run + 1, runs_unit.bytes / double(MIB), small_unit.bytes / double(MIB), codec.tool,
                  tool.bytes / double(MIB), size_ratio, static_cast<double>(small_unit.bytes) / tool.bytes,
                  data_bytes / MIB / runs_unit.seconds, data_bytes / MIB / small_unit.seconds, rate_ratio, codec.tool,
                  data_bytes / MIB / tool.seconds);
    }
    if (!ok)
      break;
    // The targets are printed for the reader and not enforced: a missed one does not change the
    // exit code, which tells only whether the runs worked.
    std::printf("%s: stored / %s -1 %.3f (target <= 1.05); writer rate 1 MiB runs / 64 KiB descriptors, median "
                "of the paired runs %.2f (target >= 1.00)\n",
                codec.name, codec.tool, median(size_ratios), median(rate_ratios));
  }
  ::unlink(disk.c_str());
  ::unlink(packed.c_str());
  return ok ? 0 : 1;
}
