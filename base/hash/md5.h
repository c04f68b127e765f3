// MD5 digests (RFC 1321). Histogram ids are taken from the digest of their
// names; nothing here is meant for security. Pure code, no OS calls.
#ifndef BASE_HASH_MD5_H_
#define BASE_HASH_MD5_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

using MD5Digest = std::array<uint8_t, 16>;

// Incremental form: Update any number of times, then Finish once.
class MD5Context {
 public:
  MD5Context();
  void Update(const void* data, size_t size);
  MD5Digest Finish();

 private:
  void Transform(const uint8_t block[64]);

  uint32_t state_[4];
  uint64_t length_ = 0;  // bytes seen so far
  uint8_t buffer_[64] = {};
};

MD5Digest MD5Sum(std::string_view data);
// Lower-case hexadecimal text of a digest.
std::string MD5DigestToBase16(const MD5Digest& digest);

}  // namespace base

#endif  // BASE_HASH_MD5_H_
