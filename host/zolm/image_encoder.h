#ifndef ZOLM_IMAGE_ENCODER_H
#define ZOLM_IMAGE_ENCODER_H

#include "client_io/block_compressor.h"
#include "client_io/in_order_results.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class Compression_Workers;

namespace zolm
{
  // Turns disk data, handed over in sector multiples with its byte offset,
  // into the byte stream of a backup image: the superblock, then descriptors
  // of at most one descriptor block of data each, then the end descriptor.
  // Holds one descriptor at a time, or, compressing on threads of its own,
  // a few being compressed. Output goes to the sink as it is made, always
  // on the caller's thread and in the order of the data.
  class Image_Encoder
  {
  public:
    // Takes bytes of the image; false stops the encoder.
    typedef std::function<bool(const void *data, size_t n)> Sink;

    Image_Encoder(Sink sink, Block_Codec codec, int level);
    // Waits for the descriptors still being compressed.
    ~Image_Encoder();
    Image_Encoder(const Image_Encoder &) = delete;
    Image_Encoder &operator=(const Image_Encoder &) = delete;

    // Before init: compresses descriptors on up to that many threads of the
    // encoder's own (0, the default: on the caller's thread). The image is
    // the same byte for byte either way; plain images ignore it.
    void set_threads(size_t threads) { threads_ = threads; }

    // desc_blk_size: the most data bytes of one descriptor, a multiple of
    // data_blk_size; data_blk_size: the sector size, 512; version: 1;
    // dedup_chunk: 0, or a multiple of the sector size at whose multiples of
    // the disk offset descriptors are cut, so equal disk chunks give equal
    // descriptors. run_blk_size: the most data bytes of a descriptor that
    // holds one run of the disk (one record), at least desc_blk_size; 0 for
    // desc_blk_size. Compressed on its own, each descriptor gives its codec
    // only its own bytes to find repeats in: a long run compresses nearly
    // as well as the codec's own tool does with units of about 1 MiB, while
    // scattered small areas (an incremental's) keep small descriptors, so
    // that reading one of them back never means expanding much else. The
    // superblock's descriptor block size is the larger of the two.
    bool init(size_t desc_blk_size, size_t data_blk_size, int version, size_t dedup_chunk, size_t run_blk_size = 0);
    // disk_id: the disk the image belongs to (image::disk_identity), or null
    // for none.
    bool write_superblock(const unsigned char set_uuid[16], const unsigned char uuid[16], uint32_t key,
                          const void *extra, size_t extra_len, const unsigned char *disk_id = nullptr);
    // offset and n are multiples of the sector size. Data that does not follow
    // the previous data on the disk starts a new record, or a new descriptor
    // when it lies before it.
    bool add(uint64_t offset, const void *data, size_t n);
    // Writes the open descriptor and the end descriptor.
    bool finish();

    const std::string &error() const { return error_; }
    uint64_t bytes_out() const { return bytes_out_; }

  private:
    struct Descriptor;

    bool flush();
    bool emit_descriptor(uint64_t offset, const unsigned char *data, size_t n);
    bool emit(const void *data, size_t n);
    bool emit(const Descriptor &descriptor);
    // Emits the compressed descriptors at the front of the queue; waits for
    // the first while more than keep are queued.
    bool drain(size_t keep);
    bool fail(const std::string &text);

    Sink sink_;
    Block_Compressor compressor_;
    int level_;
    size_t threads_ = 0;
    std::unique_ptr<Compression_Workers> workers_;
    // Descriptors handed to the workers, in the order of the data; the most
    // queued at once; buffers of emitted ones, kept for reuse.
    In_Order_Results<Descriptor> queued_;
    size_t most_queued_ = 0;
    std::vector<std::vector<unsigned char>> spare_data_, spare_out_;
    size_t desc_blk_size_ = 0;
    size_t run_blk_size_ = 0;
    size_t dedup_chunk_ = 0;
    bool started_ = false;
    bool finished_ = false;
    uint32_t sequence_ = 0;
    // The open descriptor: its records (start sector, count) and data.
    std::vector<std::pair<uint64_t, uint64_t>> records_;
    std::vector<unsigned char> data_;
    uint64_t window_ = 0;
    std::vector<unsigned char> out_;
    uint64_t bytes_out_ = 0;
    std::string error_;
  };
}

#endif
