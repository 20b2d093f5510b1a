// Protection of passwords kept in the per-user settings: authenticated encryption
// (XSalsa20-Poly1305, libsodium secretbox) under a per-user key file, so no password is
// ever stored as plain text.
#pragma once

#include <QString>
#include <optional>

// The key file beside the default conf.ini.
QString DefaultSecretKeyPath();
// The key file beside the settings file `iniPath`.
QString SecretKeyPathFor(const QString& iniPath);

// Base64 of nonce || ciphertext of the UTF-16LE password. The key file (32 random bytes, mode
// 0600) is made on first use. Empty when no usable key exists: a key file that is not a
// regular file (no symbolic link) of this user of exactly 32 bytes, or that other users may
// access, is refused with a warning naming the file (never the secret) and left as it is for
// the user to fix, as ssh does with its keys: replacing it would lose every saved password.
QString ProtectSecret(const QString& plain, const QString& keyPath = DefaultSecretKeyPath());

// The password sealed by ProtectSecret; nullopt when `stored` is no such value, was made with
// another key or altered, or there is no usable key file (which is never created here).
std::optional<QString> UnprotectSecret(const QString& stored,
                                       const QString& keyPath = DefaultSecretKeyPath());
