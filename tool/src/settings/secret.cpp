/*
 * Seals and opens short texts with libsodium's secretbox, using a key that is read from disk for
 * each call and wiped from memory afterwards. ProtectSecret and UnprotectSecret both get it from
 * LoadKey, which initialises the library and checks the file; only sealing lets it call
 * CreateKeyFile. Both sides must keep to one layout: nonce, then tag and ciphertext, all in
 * Base64.
 */
#include "settings/secret.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QtGlobal>
#include <array>
#include <cerrno>

#include "settings/loginstore.h"

namespace {

constexpr const char* kKeyFileName = "conf.key";

// Wiped when it goes out of scope.
struct Key {
  std::array<unsigned char, crypto_secretbox_KEYBYTES> bytes{};
  // A plain memset on a dying object may be optimised away; sodium_memzero is not.
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

bool SodiumReady() {
  // sodium_init returns 1 when already initialised, so only negative results are failures. The
  // static keeps the first result for the whole process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The array must not be shared: data() would detach it, and the wipe would clear a new copy
// instead of the original bytes.
void Wipe(QByteArray& bytes) {
  if (!bytes.isEmpty()) sodium_memzero(bytes.data(), size_t(bytes.size()));
}

// Loops because read may return fewer bytes than asked for; end of file before `size` bytes is a
// failure.
bool ReadFully(int fd, unsigned char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool WriteFully(int fd, const unsigned char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// The key is written to a private temporary file and linked into place, so that a reader never
// sees a half-written key and two first users cannot end up with different keys.
bool CreateKeyFile(const QByteArray& path) {
  const QString folder = QFileInfo(QFile::decodeName(path)).absolutePath();
  if (!QDir().mkpath(folder)) return false;
  QByteArray temp = path + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  Key key;
  crypto_secretbox_keygen(key.bytes.data());
  // The bytes are flushed to disk before link makes them visible under the final name.
  bool ok = WriteFully(fd, key.bytes.data(), key.bytes.size()) && fsync(fd) == 0;
  // close comes first in the expression so that it also runs after a failed write.
  ok = close(fd) == 0 && ok;
  // link never replaces an existing file. EEXIST means another process was first, which counts as
  // success because LoadKey then reads that key.
  if (ok && link(temp.constData(), path.constData()) != 0 && errno != EEXIST) ok = false;
  unlink(temp.constData());
  return ok;
}

bool LoadKey(const QString& keyPath, bool create, Key* key) {
  if (!SodiumReady()) return false;
  const QByteArray path = QFile::encodeName(keyPath);
  // The first pass may find no file and create one; the second opens whichever key is now in
  // place.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // No symbolic link is followed, and no FIFO can block the open.
    const int fd = open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT || !create || !CreateKeyFile(path)) return false;
      continue;
    }
    struct stat st {};
    const char* problem = nullptr;
    // fstat examines the open descriptor, so the file checked is the very one read below, even if
    // the path changes meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        st.st_size != off_t(key->bytes.size())) {
      problem = "is no key file of this user";
    } else if ((st.st_mode & 077) != 0) {
      problem = "is open to other users (chmod 600 it)";
    }
    if (problem) {
      qWarning("settings: %s %s; saved passwords are not used", path.constData(), problem);
    }
    const bool ok = !problem && ReadFully(fd, key->bytes.data(), key->bytes.size());
    close(fd);
    return ok;
  }
  return false;
}

}  // namespace

QString SecretKeyPathFor(const QString& iniPath) {
  return QFileInfo(iniPath).dir().filePath(QString::fromLatin1(kKeyFileName));
}

QString DefaultSecretKeyPath() { return SecretKeyPathFor(CLoginStore::DefaultPath()); }

QString ProtectSecret(const QString& plain, const QString& keyPath) {
  Key key;
  if (!LoadKey(keyPath, true, &key)) return QString();
  QByteArray message = QStringEncoder(QStringConverter::Utf16LE)(plain);
  // With a 24-byte nonce and a 16-byte tag, "abc" takes 40 + 6 = 46 bytes, or 64 Base64
  // characters. Even an empty password gives 56, so an empty result can only mean failure.
  QByteArray sealed(qsizetype(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) +
                        message.size(),
                    Qt::Uninitialized);
  auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
  // A nonce must not repeat under the same key; a random one also makes equal passwords look
  // different when stored.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(message.constData()),
                        size_t(message.size()), nonce, key.bytes.data());
  Wipe(message);
  return QString::fromLatin1(sealed.toBase64());
}

std::optional<QString> UnprotectSecret(const QString& stored, const QString& keyPath) {
  const auto decoded = QByteArray::fromBase64Encoding(stored.toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  constexpr qsizetype kOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  // Exactly kOverhead bytes is valid and stands for an empty password.
  if (!decoded || decoded.decoded.size() < kOverhead) return std::nullopt;
  const QByteArray& sealed = decoded.decoded;
  const qsizetype length = sealed.size() - kOverhead;
  // UTF-16 text has an even number of bytes, so an odd length is rejected before the key is
  // loaded.
  if (length % 2 != 0) return std::nullopt;

  Key key;
  if (!LoadKey(keyPath, false, &key)) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.constData());
  QByteArray message(length, Qt::Uninitialized);
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(message.data()),
                                 nonce + crypto_secretbox_NONCEBYTES,
                                 size_t(sealed.size()) - crypto_secretbox_NONCEBYTES, nonce,
                                 key.bytes.data()) != 0) {
    return std::nullopt;
  }
  QStringDecoder decoder(QStringConverter::Utf16LE);
  // The decoder returns a lazy object that converts on assignment to QString. With `auto` the
  // conversion would run after Wipe and read zeros.
  QString plain = decoder(message);
  Wipe(message);
  if (decoder.hasError()) return std::nullopt;
  return plain;
}
