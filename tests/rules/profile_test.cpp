// The INI reader and writer without Qt: what the file's bytes decode to, what is written back,
// the size bound and the atomic replacement. The lookup rules are shown through the tool's
// wrapper in the settings tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "qhcrules/profile.h"

namespace {

using namespace qhc::rules;
namespace fs = std::filesystem;

const std::string kUser = "\xE7\x94\xA8\xE6\x88\xB7";  // 用户 in UTF-8
// The same two characters as kUser, in four bytes where UTF-8 needs six.
const std::string kUserGbk = "\xD3\xC3\xBB\xA7";

// Puts a zero after each character, so "U=" becomes 55 00 3D 00. This holds for ASCII only; other
// characters have to be spelled out as bytes by the test.
std::string Utf16Le(std::string_view ascii) {
  std::string out;
  for (const char c : ascii) out += {c, '\0'};
  return out;
}

// Binary mode keeps line ends and byte order marks as they are on disk. A file that cannot be
// opened reads as an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, before the
// test reads the file. An existing file is truncated.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Gives each test a folder of its own, named after the process and the test, so parallel runs do
// not meet and a test can count what its folder holds.
class ProfileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("profile_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier run with the same process number would otherwise add its files
    // to this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(PrivateProfile, BytesThatDoNotDecodeBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // A broken sequence yields one U+FFFD (EF BF BD) and decoding goes on after it: E7 94 followed
  // by "!" gives one mark and keeps the "!". The big-endian text is given its length, 8, because
  // it contains zero bytes, and its literal is split before the "1" so that the escape does not
  // read as \01.
  const Case cases[] = {
      {"gbk", "U=" + kUserGbk + "\r\n", "U=" + kUser + "\r\n"},
      {"gbk cut in a character", "U=\xD3", "U=\xEF\xBF\xBD"},
      {"utf16le", "\xFF\xFE" + Utf16Le("U=1\r\n"), "U=1\r\n"},
      {"utf16le lone surrogate", "\xFF\xFE" + Utf16Le("U=") + std::string("\x00\xD8", 2),
       "U=\xEF\xBF\xBD"},
      {"utf16le odd length", "\xFF\xFE" + Utf16Le("U=") + "x", "U=\xEF\xBF\xBD"},
      {"utf16be", std::string("\xFE\xFF\0U\0=\0" "1", 8), "U=1"},
      {"utf8", "\xEF\xBB\xBFU=" + kUser, "U=" + kUser},
      {"utf8 without a mark", "U=" + kUser + "\n", "U=" + kUser + "\n"},
      {"utf8 stray byte", "\xEF\xBB\xBFU=\xFF!", "U=\xEF\xBF\xBD!"},
      {"utf8 cut character", "\xEF\xBB\xBFU=\xE7\x94!", "U=\xEF\xBF\xBD!"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CPrivateProfile::Decode(c.bytes), c.text) << c.name;
  }
}

TEST(PrivateProfile, WritesUtf16WithBomAndCrlfWhateverItRead) {
  // The input is GBK with bare LF line ends and no line end after the comment, so none of the
  // output format can come from the input.
  CPrivateProfile ini = CPrivateProfile::FromBytes("[S]\nA=" + kUserGbk + "\n;note");
  ASSERT_TRUE(ini.SetString("s", "Data", "01 0A ", false));  // bare, as the Windows tool writes
  ASSERT_TRUE(ini.SetString("s", "Kept", " x "));
  // The bytes 28 75 37 62 are U+7528 and U+6237, low byte first. The section is found as "s"
  // although the file has "S", and new keys go after the last key but before the trailing comment.
  EXPECT_EQ(ini.Encode(), "\xFF\xFE" + Utf16Le("[S]\r\nA=") + "\x28\x75\x37\x62" +
                              Utf16Le("\r\nData=01 0A \r\nKept=\" x \"\r\n;note\r\n"));
  const CPrivateProfile again = CPrivateProfile::FromBytes(ini.Encode());
  EXPECT_EQ(again.GetString("S", "A"), kUser);
  // The bare value loses its trailing space when read back, while the quoted one below keeps its
  // spaces on both sides.
  EXPECT_EQ(again.GetString("S", "Data"), "01 0A");
  EXPECT_EQ(again.GetString("S", "Kept"), " x ");
  EXPECT_EQ(again.Find("S", "note"), std::nullopt);
}

TEST_F(ProfileFiles, LoadTellsMissingUnreadableAndTooLargeApart) {
  const std::string small = (dir_ / "small.ini").string();
  WriteFile(small, "[S]\r\nK=1\r\n");
  const std::string large = (dir_ / "large.ini").string();
  WriteFile(large, "[S]\r\nK=1\r\n" + std::string(CPrivateProfile::kMaxFileBytes, ';'));
  const std::string exact = (dir_ / "exact.ini").string();
  // The text before the padding is 10 bytes long, so this file has exactly the permitted size and
  // must load; the large one is 10 bytes over it.
  WriteFile(exact, "[S]\r\nK=1\r\n" + std::string(CPrivateProfile::kMaxFileBytes - 10, ';'));

  struct Case {
    std::string path;
    CPrivateProfile::LoadResult result;
    const char* value;
    std::uint64_t size;  // what Load tells of the size; 7 (untouched) unless too large
  };
  const Case cases[] = {
      {small, CPrivateProfile::LoadResult::kLoaded, "1", 7},
      {exact, CPrivateProfile::LoadResult::kLoaded, "1", 7},
      {large, CPrivateProfile::LoadResult::kTooLarge, "none", CPrivateProfile::kMaxFileBytes + 10},
      {dir_.string(), CPrivateProfile::LoadResult::kUnreadable, "none", 7},  // a folder
      {(dir_ / "missing.ini").string(), CPrivateProfile::LoadResult::kMissing, "none", 7},
  };
  for (const Case& c : cases) {
    // Starts with a value in place, so a failed load must also clear what was held before: the
    // lookup then gives the default and not "stale".
    CPrivateProfile ini = CPrivateProfile::FromBytes("[S]\nK=stale");
    std::uint64_t size = 7;
    EXPECT_EQ(ini.Load(c.path, &size), c.result) << c.path;
    EXPECT_EQ(ini.GetString("S", "K", "none"), c.value) << c.path;
    EXPECT_EQ(size, c.size) << c.path;
  }
  // The size bound also holds for bytes handed over directly, where no load result could tell of
  // it.
  EXPECT_EQ(CPrivateProfile::FromBytes(ReadFile(large)).Find("S", "K"), std::nullopt);
}

TEST(ProfileSize, MegabytesRoundUpToATenth) {
  // 2.2 MB is 2306867.2 bytes, so 2306867 still shows as 2.2 and one byte more as 2.3. The last
  // case needs more than 32 bits.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {CPrivateProfile::kMaxFileBytes, "1.0 MB"},
      {CPrivateProfile::kMaxFileBytes + 1, "1.1 MB"},  // never shown as the limit itself
      {2306867, "2.2 MB"},
      {2306868, "2.3 MB"},
      {std::uint64_t(1) << 40, "1048576.0 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(MegabytesText(bytes), text) << bytes;
}

TEST_F(ProfileFiles, SaveReplacesTheFileWholeAndKeepsItsPermissions) {
  const fs::path path = dir_ / "conf.ini";
  WriteFile(path, "[S]\r\nK=1\r\n");
  // A mode that a newly created file would not usually get, so a replacement that did not take
  // over the old permissions would show.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  CPrivateProfile ini;
  ASSERT_EQ(ini.Load(path.string()), CPrivateProfile::LoadResult::kLoaded);
  ASSERT_TRUE(ini.SetString("S", "K", "2"));
  ASSERT_TRUE(ini.Save(path.string()));

  EXPECT_EQ(ReadFile(path), ini.Encode());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits together with the set-ID and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // Saving does not create missing folders; it reports failure.
  EXPECT_FALSE(ini.Save((dir_ / "no" / "such" / "conf.ini").string()));
}

}  // namespace
