/*
 * Enciphers and deciphers strings with AES-256-GCM, and reads or creates the key setting in its
 * file. encrypt_string and decrypt_string both pass the caller's key characters through
 * derive_key, then work on one buffer laid out as nonce, body and tag, which the base64 helpers
 * turn into text and back. Neither reads the key file: the caller gets the key from
 * read_password_key first. create_password_key uses the same path, and falls back to reading when
 * a file is already there.
 */
#include "runtime/password_cipher.h"

#include "runtime/install_root.h"
#include "runtime/secret_file.h"

#include <ace/Log_Msg.h>

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

const char *const PASSWORD_KEY_PATH = "/etc/opt/quorvan/kestrum3/password.key";

namespace
{
  // 12 bytes is OpenSSL's default nonce length for GCM, so neither direction sets one; another
  // size would need an extra call in both.
  const size_t NONCE_SIZE = 12;
  const size_t TAG_SIZE = 16;
  // Goes into the key derivation: changing one character gives another AES key, and existing texts
  // no longer decipher.
  const char KDF_INFO[] = "kestrum3 host password v1";

  typedef std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> Cipher_Ctx;
  typedef std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> Pkey_Ctx;

  // Wipes key material when it goes out of scope.
  struct Key_Bytes
  {
    unsigned char bytes[32];
    ~Key_Bytes() { OPENSSL_cleanse(bytes, sizeof bytes); }
  };

  // Turns a key of any non-zero length into exactly 32 bytes. The && chain keeps the calls in the
  // order HKDF needs and stops at the first failure.
  bool derive_key(const char *key, size_t key_len, Key_Bytes &out)
  {
    if (key == nullptr || key_len == 0)
      return false;
    Pkey_Ctx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
    size_t len = sizeof out.bytes;
    return ctx && EVP_PKEY_derive_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) > 0 &&
           EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char *>(key),
                                      static_cast<int>(key_len)) > 0 &&
           EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char *>(KDF_INFO),
                                       sizeof KDF_INFO - 1) > 0 &&
           EVP_PKEY_derive(ctx.get(), out.bytes, &len) > 0 && len == sizeof out.bytes;
  }

  std::string base64_encode(const std::vector<unsigned char> &data)
  {
    // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock writes: 46
    // bytes (18 of text, 28 of nonce and tag) need 4 * 16 + 1 = 65. The resize drops the NUL.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int const n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), data.data(), static_cast<int>(data.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }

  bool base64_decode(const std::string &text, std::vector<unsigned char> &out)
  {
    if (text.empty() || text.size() % 4 != 0)
      return false;
    // EVP_DecodeBlock skips white space at the ends, which would upset the length sums below, so
    // such text is refused first.
    for (char c : text)
      if (!(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
        return false;
    out.resize(text.size() / 4 * 3);
    int const n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
      return false;
    // EVP_DecodeBlock counts padding as zero bytes: 64 characters ending in "==" give 48, and
    // taking off 2 leaves the 46 encoded.
    size_t padding = 0;
    if (text[text.size() - 1] == '=')
      ++padding;
    if (text[text.size() - 2] == '=')
      ++padding;
    out.resize(static_cast<size_t>(n) - padding);
    return true;
  }
}

bool encrypt_string(const std::string &plain, const char *key, size_t key_len, std::string &ciphertext)
{
  Key_Bytes aes_key;
  if (!derive_key(key, key_len, aes_key))
    return false;
  std::vector<unsigned char> out(NONCE_SIZE + plain.size() + TAG_SIZE);
  // A fresh nonce for each call: GCM breaks down when one repeats under the same key.
  if (RAND_bytes(out.data(), NONCE_SIZE) != 1)
    return false;
  Cipher_Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The tag exists only after EncryptFinal. GCM adds no padding, so the cipher text is as long as
  // plain and the tag follows it directly.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, aes_key.bytes, out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + NONCE_SIZE, &len, reinterpret_cast<const unsigned char *>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + NONCE_SIZE + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, out.data() + NONCE_SIZE + plain.size()) != 1)
    return false;
  ciphertext = base64_encode(out);
  return true;
}

bool decrypt_string(const std::string &ciphertext, const char *key, size_t key_len, std::string &plain)
{
  std::vector<unsigned char> in;
  // An enciphered empty string is 28 bytes, nonce and tag alone. Refusing less keeps body below
  // from wrapping round.
  if (!base64_decode(ciphertext, in) || in.size() < NONCE_SIZE + TAG_SIZE)
    return false;
  Key_Bytes aes_key;
  if (!derive_key(key, key_len, aes_key))
    return false;
  size_t const body = in.size() - NONCE_SIZE - TAG_SIZE;
  std::string out(body, '\0');
  Cipher_Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The expected tag must be set before DecryptFinal, which compares it; until that succeeds the
  // bytes in out are unverified.
  bool const ok =
    ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, aes_key.bytes, in.data()) == 1 &&
    EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(&out[0]), &len, in.data() + NONCE_SIZE,
                      static_cast<int>(body)) == 1 &&
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, in.data() + NONCE_SIZE + body) == 1 &&
    EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(&out[0]) + len, &len) == 1;
  if (!ok)
  {
    OPENSSL_cleanse(&out[0], out.size());
    return false;
  }
  // After the swap out holds the caller's previous value, so the wipe clears that and not the
  // result.
  plain.swap(out);
  OPENSSL_cleanse(&out[0], out.size());
  return true;
}

bool read_password_key(std::string &key)
{
  std::string const path = product_path(PASSWORD_KEY_PATH);
  // Whoever reads the key deciphers every endpoint's password.
  std::string text, error;
  if (!read_secret_file(path, text, error))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read the password key: %C.\n"), error.c_str()));
    return false;
  }
  // Without a newline find gives npos and the whole text is taken; later lines are ignored.
  std::string line = text.substr(0, text.find('\n'));
  OPENSSL_cleanse(&text[0], text.size());
  if (line.empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read the password key %C.\n"), path.c_str()));
    return false;
  }
  bool printable = true;
  for (char c : line)
    printable = printable && c > ' ' && c < 0x7f;
  // A stray carriage return counts too: 18 characters and '\r' make 19 and are refused.
  if (line.size() != PASSWORD_KEY_LENGTH || !printable)
  {
    OPENSSL_cleanse(&line[0], line.size());
    ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid password key in %C: it must be %B printable characters.\n"),
               path.c_str(), PASSWORD_KEY_LENGTH));
    return false;
  }
  key.swap(line);
  return true;
}

bool create_password_key()
{
  std::string const path = product_path(PASSWORD_KEY_PATH);
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[PASSWORD_KEY_LENGTH];
  if (RAND_bytes(random, sizeof random) != 1)
    return false;
  std::string key(PASSWORD_KEY_LENGTH, '\0');
  // The divisor is 62, leaving out the NUL: a random byte of 200 gives index 14, 'O'.
  for (size_t i = 0; i < PASSWORD_KEY_LENGTH; ++i)
    key[i] = alphabet[random[i] % (sizeof alphabet - 1)];
  key += '\n';
  OPENSSL_cleanse(random, sizeof random);

  std::string const dir = path.substr(0, path.find_last_of('/'));
  // For "/a/b", pos 2 makes "/a" and pos 4 makes "/a/b". Results are ignored because existing
  // levels fail as well; a level still missing makes the open fail.
  for (size_t pos = 1; pos <= dir.size(); ++pos)
    if (pos == dir.size() || dir[pos] == '/')
      ::mkdir(dir.substr(0, pos).c_str(), 0755);
  // O_EXCL keeps an existing key from being overwritten, which would make texts enciphered under
  // it undecipherable.
  int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
  {
    OPENSSL_cleanse(&key[0], key.size());
    if (errno == EEXIST)
    {
      std::string existing;
      return read_password_key(existing);
    }
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create the password key %C, %m\n"), path.c_str()));
    return false;
  }
  bool const written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  OPENSSL_cleanse(&key[0], key.size());
  // close can report a late write error, so both results count. A partial file left behind would
  // make O_EXCL refuse the next attempt.
  if (::close(fd) != 0 || !written)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write the password key %C, %m\n"), path.c_str()));
    ::unlink(path.c_str());
    return false;
  }
  return true;
}
