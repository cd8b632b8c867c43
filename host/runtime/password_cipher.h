#ifndef HOST_RUNTIME_PASSWORD_CIPHER_H
#define HOST_RUNTIME_PASSWORD_CIPHER_H

#include <cstddef>
#include <string>

// Host passwords travel between the backup server, the management interface
// and the agents enciphered with the installation's password key, an
// 18-character setting shared by every machine of one installation. The
// cipher is AES-256-GCM under a key derived from the setting with
// HKDF-SHA-256; the text form is base64 of nonce (12 bytes), cipher text and
// tag (16 bytes). A text that was altered, or enciphered under another key,
// fails to decipher instead of giving garbage.

// The setting's file, under the install root, holding the key on one line.
extern const char *const PASSWORD_KEY_PATH;
// Characters in a password key.
const size_t PASSWORD_KEY_LENGTH = 18;

// Reads the installation's password key; false after a log line when the
// setting is missing or not 18 printable characters.
bool read_password_key(std::string &key);
// Makes a new random key in the setting's file (mode 0600) unless one is
// there already; true when the file holds a key afterwards. For installers
// and test set-ups.
bool create_password_key();

// False, leaving the output alone, on a malformed text, a wrong key or an
// altered text. key_len is the number of key characters used.
bool decrypt_string(const std::string &ciphertext, const char *key, size_t key_len, std::string &plain);
bool encrypt_string(const std::string &plain, const char *key, size_t key_len, std::string &ciphertext);

#endif
