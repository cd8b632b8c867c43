/*
 * Hashes the id, a NUL and the key with SHA-1 and prints the first 16 of the 20 digest bytes as a
 * uuid.
 */
#include "runtime/minor_resource_id.h"

#include <openssl/sha.h>

#include <cstdio>

bool compute_minor_resource_id(const std::string &resource_id, const std::string &key, std::string &id)
{
  if (resource_id.empty() || key.empty())
    return false;
  // A NUL between the two keeps ("ab", "c") apart from ("a", "bc").
  std::string text = resource_id;
  text.push_back('\0');
  text += key;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
  // The high half of this byte holds the uuid version, 5: 0xa7 becomes 0x57.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  // The top two bits hold the variant, binary 10: 0xff becomes 0xbf.
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the closing NUL.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", digest[0],
                digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8], digest[9],
                digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
  id = out;
  return true;
}
