/*
 * Compresses a source stream with zlib as the caller reads. The first read opens the deflate
 * stream; later reads refill the input block from the source, and once the source has ended they
 * finish the gzip member and close the deflate stream. The state and the flag for an open deflate
 * stream persist between reads, so a body can be drawn in pieces of differing sizes. Errors are
 * final.
 */
#include "kestrel/util/net/http_body_gzip.h"

#include <algorithm>
#include <cstdint>

#include "base/logging.h"
#include "base/strings/string_util.h"

namespace kestrel {

namespace {

// 15 window bits plus 16 asks zlib for the gzip wrapper.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;

}  // namespace

std::string ZlibErrorString(int zlib_result) {
  return base::StringPrintf("%s (%d)", zError(zlib_result), zlib_result);
}

GzipHTTPBodyStream::GzipHTTPBodyStream(std::unique_ptr<HTTPBodyStream> source)
    : source_(std::move(source)) {}

GzipHTTPBodyStream::~GzipHTTPBodyStream() { AbandonDeflate(); }

// Used after a failure and by the destructor, where a body may have been dropped half read; does
// nothing if no deflate stream is open.
void GzipHTTPBodyStream::AbandonDeflate() {
  // zlib answers Z_DATA_ERROR for a stream ended before its end; expected here.
  if (z_stream_open_) deflateEnd(&z_stream_);
  z_stream_open_ = false;
}

bool GzipHTTPBodyStream::EndDeflate() {
  if (!z_stream_open_) return true;
  // Cleared before the call, so that the destructor does not end the stream again even when
  // deflateEnd fails.
  z_stream_open_ = false;
  int result = deflateEnd(&z_stream_);
  if (result != Z_OK) {
    LOG(ERROR) << "deflateEnd: " << ZlibErrorString(result);
    return false;
  }
  return true;
}

FileOperationResult GzipHTTPBodyStream::GetBytesBuffer(uint8_t* buffer, size_t max_len) {
  if (state_ == State::kError) return -1;
  if (state_ == State::kFinished) return 0;

  if (state_ == State::kUninitialized) {
    // Z_NULL here selects zlib's own allocators; deflateInit2 requires these three fields to be
    // set.
    z_stream_.zalloc = Z_NULL;
    z_stream_.zfree = Z_NULL;
    z_stream_.opaque = Z_NULL;
    z_stream_.next_in = Z_NULL;
    z_stream_.avail_in = 0;
    int result = deflateInit2(&z_stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits,
                              kMemLevel, Z_DEFAULT_STRATEGY);
    if (result != Z_OK) {
      LOG(ERROR) << "deflateInit2: " << ZlibErrorString(result);
      state_ = State::kError;
      return -1;
    }
    z_stream_open_ = true;
    state_ = State::kOperating;
  }

  // `avail_out` is a uInt, so a larger request is cut to what it can hold.
  const uInt out_size = static_cast<uInt>(std::min<size_t>(max_len, UINT32_MAX));
  z_stream_.next_out = buffer;
  z_stream_.avail_out = out_size;

  while (z_stream_.avail_out > 0 && state_ != State::kFinished) {
    // Refills only when zlib has used up the block. Unused input stays in `input_` for the next
    // call, because a small output buffer can fill first.
    if (state_ == State::kOperating && z_stream_.avail_in == 0) {
      FileOperationResult read = source_->GetBytesBuffer(input_, sizeof(input_));
      if (read < 0) {
        AbandonDeflate();
        state_ = State::kError;
        return -1;
      }
      if (read == 0) {
        state_ = State::kInputEOF;
      }
      z_stream_.next_in = input_;
      z_stream_.avail_in = static_cast<uInt>(read);
    }

    // After the source has ended, Z_FINISH is repeated, over several calls if need be, until
    // Z_STREAM_END; Z_OK meanwhile means that output is still waiting for room.
    int result = deflate(&z_stream_, state_ == State::kInputEOF ? Z_FINISH : Z_NO_FLUSH);
    if (state_ == State::kInputEOF && result == Z_STREAM_END) {
      if (!EndDeflate()) {
        state_ = State::kError;
        return -1;
      }
      state_ = State::kFinished;
    } else if (result != Z_OK) {
      LOG(ERROR) << "deflate: " << ZlibErrorString(result);
      AbandonDeflate();
      state_ = State::kError;
      return -1;
    }
  }

  return static_cast<FileOperationResult>(out_size - z_stream_.avail_out);
}

}  // namespace kestrel
