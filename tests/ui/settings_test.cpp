// The settings file: INI semantics shared with the Windows tool, protected passwords and the
// saved-logins rotation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTemporaryDir>

#include "settings/loginstore.h"
#include "settings/profile.h"
#include "settings/secret.h"

namespace {

// A Qt message handler is a plain function pointer without room for state, so the captured texts
// live in a global that SetUp empties.
QStringList g_warnings;

// The message type is ignored, so debug output is kept along with warnings and falls under the
// check for logged secrets in TearDown.
void KeepWarning(QtMsgType, const QMessageLogContext&, const QString& text) {
  g_warnings.append(text);
}

// Every test gets its own config home, so nothing touches the real one. Warnings are kept for
// the test instead of printed.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_warnings.clear();
    previousHandler_ = qInstallMessageHandler(KeepWarning);
    ASSERT_TRUE(dir_.isValid());
    savedXdg_ = qgetenv("XDG_CONFIG_HOME");
    // qgetenv returns an empty array both for an unset variable and for an empty one. This flag
    // lets TearDown unset the variable again instead of leaving it empty.
    hadXdg_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir_.path()));
  }
  // The leak check sees what is still in g_warnings, so a test that clears the list midway takes
  // the earlier messages out of it. It looks for the literal secret-pw; tests that want this cover
  // use that password.
  void TearDown() override {
    qInstallMessageHandler(previousHandler_);
    for (const QString& text : g_warnings) {
      EXPECT_FALSE(text.contains("secret-pw")) << "a secret was logged";
    }
    if (hadXdg_) qputenv("XDG_CONFIG_HOME", savedXdg_);
    else qunsetenv("XDG_CONFIG_HOME");
  }

  QString Path(const QString& name) const { return dir_.filePath(name); }

  // Truncating lets table loops reuse one file name. A failed ASSERT leaves only this helper, not
  // the test that called it.
  static void WriteBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }
  // A file that cannot be opened reads as empty, the same as an empty file.
  static QByteArray ReadBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  // The text of a file this program wrote: it must be UTF-16LE with a BOM.
  static QString ReadWritten(const QString& path) {
    const QByteArray bytes = ReadBytes(path);
    EXPECT_TRUE(bytes.startsWith("\xFF\xFE")) << path.toStdString();
    // The two BOM bytes are skipped, so the text compares without a leading U+FEFF.
    return QStringDecoder(QStringConverter::Utf16LE)(bytes.mid(2));
  }
  // The BOM FF FE comes first, then two bytes per UTF-16 unit: "[S]" becomes 8 bytes.
  static QByteArray Utf16LeWithBom(const QString& text) {
    return QStringEncoder(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom)(text);
  }

  QTemporaryDir dir_;
  QByteArray savedXdg_;
  bool hadXdg_ = false;
  QtMessageHandler previousHandler_ = nullptr;
};

// The empty subclasses give each group its own suite name, which GoogleTest can filter on, while
// sharing one fixture.
class ProfileFileTest : public SettingsTest {};
class SecretTest : public SettingsTest {};
class LoginStoreTest : public SettingsTest {};

// In GBK these two characters are the bytes D3 C3 BB A7 that appear in the literals below, so a
// wrong choice of encoding shows up as a different name.
const QString kUserChinese = QString::fromUtf8("用户");

TEST_F(ProfileFileTest, ReadsTheEncodingsOfBothTools) {
  const QString text = QStringLiteral("[LoginInfo0]\r\nUserName=") + kUserChinese +
                       QStringLiteral("\r\nCount=12\r\n");
  struct Case {
    const char* name;
    QByteArray bytes;
  };
  // The two entries without a BOM are expected to be read as GBK. The last one also ends without a
  // line break, so its final line must still count.
  const Case cases[] = {
      // What the Windows profile calls write: the 8-bit code page, GBK bytes of the name.
      {"gbk", QByteArray("[LoginInfo0]\r\nUserName=\xD3\xC3\xBB\xA7\r\nCount=12\r\n")},
      {"utf16le", Utf16LeWithBom(text)},
      {"utf16be", QStringEncoder(QStringConverter::Utf16BE,
                                 QStringConverter::Flag::WriteBom)(text)},
      {"utf8", QByteArray("\xEF\xBB\xBF") + text.toUtf8()},
      {"lf only", QByteArray("[LoginInfo0]\nUserName=\xD3\xC3\xBB\xA7\nCount=12")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Path("in.ini"), c.bytes);
    const CProfileFile ini(Path("in.ini"));
    EXPECT_EQ(ini.GetString("logininfo0", "username"), kUserChinese);
    EXPECT_EQ(ini.GetInt("LoginInfo0", "Count", -1), 12);
  }
}

// One file holds all the irregular lines, so the rules are tested next to each other. A quoted
// value loses its pair of quotes but keeps the blanks inside; a lone opening quote stays part of
// the value. NoValue has no equals sign and still counts as a present key with an empty value, so
// the default is not used.
TEST_F(ProfileFileTest, LookupFollowsTheWindowsRules) {
  WriteBytes(Path("in.ini"),
             "Stray=before any section\r\n"
             "; LoginIP=commented out\r\n"
             "[LoginInfo0]\r\n"
             "  LoginIP = 10.0.0.1  \r\n"
             "loginip=10.0.0.2\r\n"
             "Quoted=\" padded \"\r\n"
             "Single='x'\r\n"
             "Half=\"x\r\n"
             "NoValue\r\n"
             "[ logininfo0 ]\r\n"
             "LoginIP=10.0.0.3\r\n"
             "OnlyInSecond=1\r\n");
  const CProfileFile ini(Path("in.ini"));
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"LoginInfo0", "LoginIP", "10.0.0.1"},      // blanks trimmed, the first key wins
      {"LOGININFO0", "LOGINIP", "10.0.0.1"},      // names are case-insensitive
      {"LoginInfo0", "OnlyInSecond", "default"},  // only the first section is searched
      {"LoginInfo0", "Quoted", " padded "},
      {"LoginInfo0", "Single", "x"},
      {"LoginInfo0", "Half", "\"x"},
      {"LoginInfo0", "NoValue", ""},
      {"LoginInfo0", "Missing", "default"},
      {"LoginInfo1", "LoginIP", "default"},
      {"", "Stray", "default"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ini.GetString(c.section, c.key, "default"), QString::fromUtf8(c.value))
        << c.section << "/" << c.key;
  }
  // A missing file behaves like an empty one: the lookup gives the default.
  EXPECT_EQ(CProfileFile(Path("missing.ini")).GetString("a", "b", "d"), "d");
}

TEST_F(ProfileFileTest, IntegersReadLikeTheWindowsCall) {
  struct Case {
    const char* value;  // nullptr: key missing
    int expected;
  };
  // The default -99 differs from every parsed result, which separates the two kinds of failure:
  // "abc" is present but has no digits and gives 0, while an empty or missing value gives the
  // default. 4294967297 is 2^32 + 1, so 1 remains after the wrap.
  const Case cases[] = {
      {"42", 42},   {"-7", -7},         {"+5", 5},  {"12abc", 12}, {"abc", 0},
      {"\"3\"", 3}, {"", -99},          {nullptr, -99},
      {"4294967297", 1},  // wraps at 32 bits
  };
  for (const Case& c : cases) {
    // For the null case the file holds just the section header, so the key is truly absent and not
    // merely empty.
    QByteArray text = "[S]\r\n";
    if (c.value) text += QByteArray("K=") + c.value + "\r\n";
    WriteBytes(Path("in.ini"), text);
    EXPECT_EQ(CProfileFile(Path("in.ini")).GetInt("S", "K", -99), c.expected)
        << (c.value ? c.value : "(missing)");
  }
}

TEST_F(ProfileFileTest, WritesInPlaceAndKeepsTheRestOfTheFile) {
  WriteBytes(Path("conf.ini"),
             "; saved logins\r\n"
             "[LOGININFOCOUNT]\r\n"
             "count=1\r\n"
             "\r\n"
             "; first login\r\n"
             "[LoginInfo0]\r\n"
             "LoginIP=10.0.0.1\r\n"
             "UserName=\xD3\xC3\xBB\xA7\r\n");
  CProfileFile ini(Path("conf.ini"));
  // The existing line is changed in place and keeps the file's own spelling, count, although the
  // call says COUNT.
  EXPECT_TRUE(ini.WriteString("LoginInfoCount", "COUNT", "2"));
  // A new key goes after the last key of its section, ahead of the blank line and the comment that
  // introduce the next section.
  EXPECT_TRUE(ini.WriteString("LOGININFOCOUNT", "LastCount", "1"));
  // The section does not exist yet, so it is added at the end of the file. The value gets quotes
  // because a reader trims bare blanks and would return "admin".
  EXPECT_TRUE(ini.WriteString("LoginInfo1", "UserName", " admin "));
  // An empty value is written as "PassWord=" and does not remove the key. It lands inside
  // LoginInfo0, ahead of the LoginInfo1 section added just before.
  EXPECT_TRUE(ini.WriteString("LoginInfo0", "PassWord", ""));

  // The input was GBK, yet the whole file comes back as UTF-16LE: a write converts the untouched
  // lines too, and the Chinese name must survive that.
  EXPECT_EQ(ReadWritten(Path("conf.ini")),
            QStringLiteral("; saved logins\r\n"
                           "[LOGININFOCOUNT]\r\n"
                           "count=2\r\n"
                           "LastCount=1\r\n"
                           "\r\n"
                           "; first login\r\n"
                           "[LoginInfo0]\r\n"
                           "LoginIP=10.0.0.1\r\n"
                           "UserName=") +
                kUserChinese +
                QStringLiteral("\r\n"
                               "PassWord=\r\n"
                               "[LoginInfo1]\r\n"
                               "UserName=\" admin \"\r\n"));
  // A fresh reader sees what was written, blanks included.
  const CProfileFile again(Path("conf.ini"));
  EXPECT_EQ(again.GetString("LoginInfo1", "UserName"), " admin ");
  EXPECT_EQ(again.GetString("LoginInfo0", "UserName"), kUserChinese);
  EXPECT_EQ(again.GetInt("LoginInfoCount", "Count", 0), 2);
}

TEST_F(ProfileFileTest, RefusedWritesChangeNothing) {
  WriteBytes(Path("conf.ini"), Utf16LeWithBom("[S]\r\nK=1\r\n"));
  const QByteArray before = ReadBytes(Path("conf.ini"));
  CProfileFile ini(Path("conf.ini"));
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  // Each entry would break the line structure of the file: a line break in the value, a bracket
  // closing the section name early, an equals sign ending the key early, or no key at all.
  const Case cases[] = {
      {"S", "K", "x\r\nLoginIP=1.2.3.4"},  // would forge a key
      {"S", "K", "x\n[Other]"},
      {"S]", "K", "x"},
      {"S", "K=2", "x"},
      {"S", "", "x"},
  };
  for (const Case& c : cases) EXPECT_FALSE(ini.WriteString(c.section, c.key, c.value)) << c.value;
  EXPECT_EQ(ReadBytes(Path("conf.ini")), before);
  // The refused values must not linger in the object either; the same instance still answers 1.
  EXPECT_EQ(ini.GetString("S", "K"), "1");

  // A file too large to be ours is neither read nor overwritten.
  const QByteArray large = "[S]\r\nK=1\r\n" + QByteArray(2 << 20, ';');
  WriteBytes(Path("large.ini"), large);
  CProfileFile tooLarge(Path("large.ini"));
  EXPECT_EQ(tooLarge.GetString("S", "K", "d"), "d");
  // Writing without having read the file would replace its contents with this one key, hence the
  // refusal.
  EXPECT_FALSE(tooLarge.WriteString("S", "K", "2"));
  EXPECT_EQ(ReadBytes(Path("large.ini")), large);

  // A file that cannot be written: the object keeps what is on disk.
  CProfileFile lost(Path("no/such/folder/conf.ini"));
  EXPECT_FALSE(lost.WriteString("S", "K", "x"));
  // The value set before the failed save has to be dropped again, otherwise this lookup would
  // return "x".
  EXPECT_EQ(lost.GetString("S", "K", "d"), "d");
}

TEST_F(SecretTest, SealsAndOpensWithThePrivateKeyFile) {
  const QString key = Path("conf.key");
  // Letters outside ASCII make sure the text survives the conversion to bytes and back.
  const QString password = QString::fromUtf8("pa55wörd用户");
  const QString sealed = ProtectSecret(password, key);
  ASSERT_FALSE(sealed.isEmpty());
  EXPECT_FALSE(sealed.contains("pa55"));
  EXPECT_NE(ProtectSecret(password, key), sealed);  // fresh nonce each time
  EXPECT_EQ(UnprotectSecret(sealed, key), password);
  // An empty password is a valid secret: the result holds an empty string, which differs from the
  // empty optional that stands for failure.
  EXPECT_EQ(UnprotectSecret(ProtectSecret("", key), key), QString());

  struct stat st {};
  // The first ProtectSecret call above created this file. The mask 0777 removes the file type
  // bits, so just the permissions are compared.
  ASSERT_EQ(stat(QFile::encodeName(key).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // The default key file lives beside the default conf.ini.
  EXPECT_EQ(DefaultSecretKeyPath(), Path("qhc100/conf.key"));
}

TEST_F(SecretTest, AlteredOrForeignValuesDoNotOpen) {
  const QString key = Path("conf.key");
  const QString sealed = ProtectSecret("secret-pw", key);
  ASSERT_FALSE(sealed.isEmpty());
  QByteArray raw = QByteArray::fromBase64(sealed.toLatin1());
  // One bit of the decoded bytes changes, and the result is encoded again. The text is still valid
  // base64, so the refusal must come from checking the content, not from decoding.
  raw[raw.size() - 1] = char(raw[raw.size() - 1] ^ 1);
  const QString flipped = QString::fromLatin1(raw.toBase64());
  // The same password sealed under another key file; ProtectSecret has to create the folder other
  // on the way.
  const QString foreign = ProtectSecret("secret-pw", Path("other/conf.key"));
  ASSERT_FALSE(foreign.isEmpty());

  // Cutting 8 characters removes two whole base64 groups, so the shortened value still decodes and
  // is refused for what it lacks.
  const QString cases[] = {flipped, foreign, sealed.left(sealed.size() - 8), "hunter2", "",
                           "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
  for (const QString& stored : cases) {
    // has_value is tested because an empty password would be a successful result.
    EXPECT_FALSE(UnprotectSecret(stored, key).has_value()) << stored.toStdString();
  }
}

TEST_F(SecretTest, UnsafeKeyFilesAreRefusedAndKept) {
  const QString key = Path("conf.key");
  // Opening never makes a key.
  EXPECT_FALSE(UnprotectSecret("AAAA", key).has_value());
  // A key made while opening could not match any value sealed earlier.
  EXPECT_FALSE(QFileInfo::exists(key));

  // A usable key and a value sealed with it: the cases below put the same key bytes at another
  // path, so a refusal there is due to the state of the file and not to a wrong key.
  const QString good = Path("good.key");
  const QString sealed = ProtectSecret("secret-pw", good);
  ASSERT_FALSE(sealed.isEmpty());
  const QByteArray keyBytes = ReadBytes(good);
  const QByteArray keyPath = QFile::encodeName(key);
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // chmod sets the exact mode whatever the umask made of the new file. The ASSERT leaves only the
  // lambda.
  const auto copy = [&](mode_t mode) {
    WriteBytes(key, keyBytes);
    ASSERT_EQ(chmod(keyPath.constData(), mode), 0);
  };
  const Case cases[] = {
      {"group readable", [&] { copy(0640); }},
      {"world readable", [&] { copy(0604); }},
      {"group writable", [&] { copy(0620); }},
      {"short", [&] {
         // The mode is the accepted one, which leaves the length, 31 bytes instead of 32, as the
         // only defect.
         copy(0600);
         ASSERT_EQ(truncate(keyPath.constData(), 31), 0);
       }},
      {"symbolic link", [&] { ASSERT_TRUE(QFile::link(good, key)); }},
      {"folder", [&] { ASSERT_TRUE(QDir().mkdir(key)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // Messages of earlier cases must go, or the check for the file name below could pass on an old
    // one.
    g_warnings.clear();
    const QFileInfo before(key);
    EXPECT_TRUE(ProtectSecret("secret-pw", key).isEmpty());
    EXPECT_FALSE(UnprotectSecret(sealed, key).has_value());
    const QFileInfo after(key);
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(after.permissions(), before.permissions());
    EXPECT_EQ(after.isSymLink(), before.isSymLink());
    // The user is told which file to fix (a link is simply not followed).
    if (!after.isSymLink()) {
      ASSERT_FALSE(g_warnings.isEmpty());
      EXPECT_TRUE(g_warnings.back().contains(key));
    }
    // A folder needs rmdir. For the link, remove deletes the link itself and leaves good.key
    // alone. The path has to be free for the next case.
    if (after.isDir()) ASSERT_TRUE(QDir().rmdir(key));
    else ASSERT_TRUE(QFile::remove(key));
  }
  // The counterpart to the refusals: the same bytes at the same path open the value once the mode
  // is 0600.
  copy(0600);
  EXPECT_EQ(UnprotectSecret(sealed, key), "secret-pw");
}

TEST_F(LoginStoreTest, DefaultPathFollowsXdg) {
  EXPECT_EQ(CLoginStore::DefaultPath(), Path("qhc100/conf.ini"));
  // Asking for the path also creates its folder, so a first save has somewhere to go.
  EXPECT_TRUE(QFileInfo(Path("qhc100")).isDir());

  const QByteArray home = qgetenv("HOME");
  qputenv("HOME", QFile::encodeName(Path("home")));
  // Both values fall back to .config under HOME; the XDG rules accept absolute paths only.
  for (const char* xdg : {"", "relative/config"}) {
    qputenv("XDG_CONFIG_HOME", xdg);  // unset in effect, or invalid
    EXPECT_EQ(CLoginStore::DefaultPath(), Path("home/.config/qhc100/conf.ini")) << xdg;
  }
  EXPECT_TRUE(QFileInfo(Path("home/.config/qhc100")).isDir());
  // TearDown restores XDG_CONFIG_HOME but not HOME, so the test puts it back itself. The checks
  // above are non-fatal, so this line is reached even when they fail.
  qputenv("HOME", home);
}

TEST_F(LoginStoreTest, NewAddressesRotateOverTwentySections) {
  CLoginStore store;
  struct Step {
    int address;  // 10.0.0.<address>
    int section;
    int count;
    int lastCount;
  };
  std::vector<Step> steps;
  // While filling up, address i + 1 goes to section i, Count becomes i + 1 and LastCount is i.
  // After 20 entries LastCount is 19, and the next new address takes (19 + 1) % 20 = 0 while Count
  // stays at 20.
  for (int i = 0; i < 20; ++i) steps.push_back({i + 1, i, i + 1, i});
  steps.push_back({21, 0, 20, 0});   // the twenty-first overwrites the first section
  steps.push_back({22, 1, 20, 1});
  steps.push_back({21, 0, 20, 1});   // known again: in place, nothing rotates
  steps.push_back({5, 4, 20, 1});
  steps.push_back({23, 2, 20, 2});
  for (const Step& s : steps) {
    const QString ip = QStringLiteral("10.0.0.%1").arg(s.address);
    SCOPED_TRACE(ip.toStdString());
    EXPECT_TRUE(store.Save({ip, QStringLiteral("user%1").arg(s.address), "", false, false}));
    // A new reader for each step checks what reached the disk, not what the store holds in memory.
    const CProfileFile ini(store.Path());
    EXPECT_EQ(ini.GetString(QStringLiteral("LoginInfo%1").arg(s.section), "LoginIP"), ip);
    EXPECT_EQ(ini.GetInt("LOGININFOCOUNT", "Count", -1), s.count);
    EXPECT_EQ(ini.GetInt("LOGININFOCOUNT", "LastCount", -1), s.lastCount);
  }
  EXPECT_TRUE(store.FindAll("10.0.0.1").empty());  // overwritten
  // Address 22 took over section 1, where this one was.
  EXPECT_TRUE(store.FindAll("10.0.0.2").empty());
  const auto found = store.FindAll("10.0.0.21");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].user, "user21");
}

TEST_F(LoginStoreTest, KnownAddressIsUpdatedInPlace) {
  CLoginStore store;
  ASSERT_TRUE(store.Save({"10.0.0.1", "admin", "first-pw", true, true}));
  ASSERT_TRUE(store.Save({"10.0.0.2", "guest", "", false, false}));
  // The address is known, so section 0 is rewritten and Count and LastCount stay at 2 and 1.
  // Remember is off this time, so the password passed in is dropped and the stored one from the
  // first save is blanked.
  ASSERT_TRUE(store.Save({"10.0.0.1", kUserChinese, "second-pw", false, false}));

  const CProfileFile ini(store.Path());
  EXPECT_EQ(ini.GetInt("LOGININFOCOUNT", "Count", -1), 2);
  EXPECT_EQ(ini.GetInt("LOGININFOCOUNT", "LastCount", -1), 1);
  // The default "missing" tells a key that is present and empty from one that was removed.
  EXPECT_EQ(ini.GetString("LoginInfo0", "PassWord", "missing"), "");  // not remembered
  EXPECT_EQ(ini.GetString("LoginInfo0", "RemberPW"), "0");
  EXPECT_EQ(ini.GetString("LoginInfo0", "AutoLogin"), "0");
  const auto found = store.FindAll("10.0.0.1");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].user, kUserChinese);
  EXPECT_EQ(found[0].password, "");
  EXPECT_FALSE(found[0].remember);
  EXPECT_FALSE(found[0].autoLogin);
}

TEST_F(LoginStoreTest, RememberedPasswordIsNeverStoredPlain) {
  CLoginStore store(Path("custom/conf.ini"));
  // The folder is made here, after the store was constructed: the constructor does not need it,
  // the save does.
  ASSERT_TRUE(QDir().mkpath(Path("custom")));
  const QString password = "Plain-Pw-123";
  ASSERT_TRUE(store.Save({"10.0.0.9", "admin", password, true, true}));

  const QString text = ReadWritten(store.Path());
  EXPECT_FALSE(text.contains(password));
  // The decoded text would not reveal a password written as 8-bit bytes, so the raw file is
  // searched as well.
  EXPECT_FALSE(ReadBytes(store.Path()).contains(password.toLatin1()));
  // The keys in the order of the Windows tool.
  const QStringList keys = {"LoginIP=", "UserName=", "PassWord=", "RemberPW=1", "AutoLogin=1"};
  qsizetype at = 0;
  for (const QString& key : keys) {
    const qsizetype next = text.indexOf(key, at);
    // indexOf gives -1 for a missing key, which fails even in the first round, where at - 1 is
    // also -1. Searching from the last hit enforces the order: a key that stands earlier is not
    // found.
    EXPECT_GT(next, at - 1) << key.toStdString();
    at = next;
  }
  struct stat st {};
  // The key file sits beside the ini file the store was given, not at the default location.
  ASSERT_EQ(stat(QFile::encodeName(Path("custom/conf.key")).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto found = store.FindAll("10.0.0.9");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].password, password);
  EXPECT_TRUE(found[0].remember);
  EXPECT_TRUE(found[0].autoLogin);
}

TEST_F(LoginStoreTest, PlainPasswordsOfEarlierVersionsStillRead) {
  const QString path = Path("qhc100/conf.ini");
  ASSERT_TRUE(QDir().mkpath(Path("qhc100")));
  WriteBytes(path,
             "[LOGININFOCOUNT]\r\nCount=2\r\nLastCount=1\r\n"
             "[LoginInfo0]\r\nLoginIP=10.0.0.1\r\nUserName=\xD3\xC3\xBB\xA7\r\n"
             "PassWord=plain-old\r\nRemberPW=1\r\nAutoLogin=0\r\n"
             "[LoginInfo1]\r\nLoginIP=10.0.0.2\r\nPassWord=x\r\n");
  CLoginStore store;
  auto found = store.FindAll("10.0.0.1");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].user, kUserChinese);
  EXPECT_EQ(found[0].password, "plain-old");
  EXPECT_TRUE(found[0].remember);

  // Saving a record read as plain text replaces it with a sealed value, so old files are converted
  // login by login as they are saved.
  ASSERT_TRUE(store.Save(found[0]));
  const QString stored = CProfileFile(path).GetString("LoginInfo0", "PassWord");
  EXPECT_NE(stored, "plain-old");
  // Without a key argument the default key file is used; it matches because this store also works
  // at the default path.
  EXPECT_EQ(UnprotectSecret(stored), "plain-old");
  EXPECT_EQ(store.FindAll("10.0.0.1")[0].password, "plain-old");
  EXPECT_EQ(CProfileFile(path).GetString("LoginInfo1", "PassWord"), "x");  // others untouched
}

TEST_F(LoginStoreTest, SealedValueThatDoesNotOpenGivesNoPasswordAndNoAutoLogin) {
  CLoginStore store;
  ASSERT_TRUE(store.Save({"10.0.0.1", "admin", "secret-pw", true, true}));
  CProfileFile ini(store.Path());
  QString stored = ini.GetString("LoginInfo0", "PassWord");
  // A plain secret-pw would have 9 characters, so this shows that a sealed value was stored, and
  // it makes index 10 valid.
  ASSERT_GT(stored.size(), 30);
  // Exchanging one base64 letter for another keeps the text well formed, so it still looks sealed.
  // Such a value must not be handed out as an old plain password, unlike the short one in the test
  // before.
  stored[10] = stored[10] == u'A' ? u'B' : u'A';
  ASSERT_TRUE(ini.WriteString("LoginInfo0", "PassWord", stored));

  const auto found = store.FindAll("10.0.0.1");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].user, "admin");
  EXPECT_EQ(found[0].password, "");
  EXPECT_FALSE(found[0].remember);
  EXPECT_FALSE(found[0].autoLogin);
}

TEST_F(LoginStoreTest, FindsEveryMatchingSectionWithinCount) {
  const QString path = Path("qhc100/conf.ini");
  ASSERT_TRUE(QDir().mkpath(Path("qhc100")));
  const QString longName(40, u'n');
  WriteBytes(path, Utf16LeWithBom("[LOGININFOCOUNT]\r\nCount=3\r\n"
                                  "[LoginInfo0]\r\nLoginIP=10.0.0.1\r\nUserName=" +
                                  longName +
                                  "\r\nRemberPW=1\r\n"
                                  "[LoginInfo1]\r\nLoginIP=10.0.0.10\r\n"
                                  "[LoginInfo2]\r\nLoginIP=10.0.0.1\r\nAutoLogin=7\r\n"
                                  "[LoginInfo3]\r\nLoginIP=10.0.0.1\r\n"));  // beyond Count
  CLoginStore store;
  const auto found = store.FindAll("10.0.0.1");
  ASSERT_EQ(found.size(), 2u);
  // The 40 characters in the file are cut to 30 on reading.
  EXPECT_EQ(found[0].user, longName.left(30));
  EXPECT_TRUE(found[0].remember);
  EXPECT_EQ(found[0].password, "");  // remembered but missing: empty
  EXPECT_FALSE(found[0].autoLogin);
  EXPECT_EQ(found[1].user, "");
  // Any nonzero number counts as on, here 7. RemberPW is absent from this section and reads as
  // off.
  EXPECT_TRUE(found[1].autoLogin);
  EXPECT_FALSE(found[1].remember);

  EXPECT_TRUE(CLoginStore(Path("absent/conf.ini")).FindAll("10.0.0.1").empty());
}

TEST_F(LoginStoreTest, DamagedCountsStayInRange) {
  const QString path = Path("qhc100/conf.ini");
  ASSERT_TRUE(QDir().mkpath(Path("qhc100")));
  struct Case {
    const char* counts;
    int section;
    int count;
    int lastCount;
  };
  // A negative Count is taken as 0, so the save starts at section 0 and Count becomes 1. With 99
  // or 25 the list counts as full: Count stays as it is and the section follows LastCount, where 3
  // leads to 4 and the negative -4 leads to 0.
  const Case cases[] = {
      {"Count=-5\r\n", 0, 1, 0},
      {"Count=99\r\nLastCount=-4\r\n", 0, 99, 0},
      {"Count=25\r\nLastCount=3\r\n", 4, 25, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counts);
    WriteBytes(path, QByteArray("[LOGININFOCOUNT]\r\n") + c.counts);
    ASSERT_TRUE(CLoginStore().Save({"10.0.0.1", "admin", "", false, false}));
    const CProfileFile ini(path);
    EXPECT_EQ(ini.GetString(QStringLiteral("LoginInfo%1").arg(c.section), "LoginIP"),
              "10.0.0.1");
    EXPECT_EQ(ini.GetInt("LOGININFOCOUNT", "Count", -1), c.count);
    EXPECT_EQ(ini.GetInt("LOGININFOCOUNT", "LastCount", -1), c.lastCount);
  }
}

TEST_F(LoginStoreTest, UnusableKeyFileStoresNoPasswordAndNoAutoLogin) {
  CLoginStore store;
  // The first save creates the key file, so there is one whose mode can be spoiled below.
  ASSERT_TRUE(store.Save({"10.0.0.1", "admin", "secret-pw", true, true}));
  ASSERT_EQ(chmod(QFile::encodeName(Path("qhc100/conf.key")).constData(), 0644), 0);
  // False reports that the password could not be kept, yet the record is still written: the lookup
  // below finds the address with an empty password and both flags off, not the values of the first
  // save.
  EXPECT_FALSE(store.Save({"10.0.0.1", "admin", "secret-pw", true, true}));
  const auto found = store.FindAll("10.0.0.1");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].password, "");
  EXPECT_FALSE(found[0].remember);
  EXPECT_FALSE(found[0].autoLogin);
  EXPECT_FALSE(ReadWritten(store.Path()).contains("secret-pw"));
}

}  // namespace
