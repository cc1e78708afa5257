#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/CCryptRandom.h"
#include "common/Rc4.h"
#include "platform/win32/Errors.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Key stream at a given offset (RFC 6229) and the classic plaintext vectors.
TEST(Rc4, PublishedTestVectors) {
  struct Stream {
    std::string key;
    std::size_t offset;
    std::string keystream;
  };
  const Stream streams[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 1024, "30abbcc7c20b01609f23ee2d5f6bb7df"},
      {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {"0102030405060708090a0b0c0d0e0f10", 1024, "bdf0324e6083dcc6d3cedd3ca8c53c16"},
      {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
  };
  for (const Stream& s : streams) {
    std::vector<std::uint8_t> key = FromHex(s.key);
    Rc4 rc4(key.data(), key.size());
    std::vector<std::uint8_t> data(s.offset + 16, 0);
    rc4.Apply(data.data(), data.size());
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin() + static_cast<long>(s.offset), data.end()), FromHex(s.keystream))
        << s.key << " @" << s.offset;
  }
  struct Text {
    std::string key, plain, cipher;
  };
  const Text texts[] = {{"Key", "Plaintext", "bbf316e8d940af0ad3"},
                        {"Wiki", "pedia", "1021bf0420"},
                        {"Secret", "Attack at dawn", "45a01f645fc35b383552544b9bf5"}};
  for (const Text& t : texts) {
    Rc4 rc4(reinterpret_cast<const std::uint8_t*>(t.key.data()), t.key.size());
    std::vector<std::uint8_t> data(t.plain.begin(), t.plain.end());
    rc4.Apply(data.data(), data.size());
    EXPECT_EQ(data, FromHex(t.cipher)) << t.key;
  }
}

const char kKey[] = "f7e2c9a4b1d8e3f6";

std::vector<std::uint8_t> Keystream(std::size_t n) {
  Rc4 rc4(reinterpret_cast<const std::uint8_t*>(kKey), 16);
  std::vector<std::uint8_t> out(n, 0);
  rc4.Apply(out.data(), n);
  return out;
}

TEST(CCryptRandom, BuffersUseTheKeyTextAsA128BitRc4Key) {
  CCryptRandom crypt;
  std::string plain = "The quick brown fox";
  std::string buffer(plain.size(), '\0');
  DWORD length = static_cast<DWORD>(plain.size());
  EXPECT_EQ(crypt.Encrypt(plain.data(), buffer.data(), length, true), static_cast<DWORD>(NTE_NO_KEY));
  EXPECT_EQ(crypt.DecryptHResult(buffer.data(), plain.data(), length), NTE_NO_KEY);

  ASSERT_EQ(crypt.Init(kKey), ERROR_SUCCESS);
  EXPECT_EQ(crypt.Init("another key text"), ERROR_SUCCESS);  // ready: nothing imported
  ASSERT_EQ(crypt.Encrypt(plain.data(), buffer.data(), length, false), ERROR_SUCCESS);
  std::vector<std::uint8_t> ks = Keystream(2 * plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i)
    EXPECT_EQ(static_cast<std::uint8_t>(buffer[i]), static_cast<std::uint8_t>(plain[i]) ^ ks[i]);
  // Not final: the stream continues.
  std::string second(plain.size(), '\0');
  ASSERT_EQ(crypt.Encrypt(plain.data(), second.data(), length, true), ERROR_SUCCESS);
  EXPECT_EQ(static_cast<std::uint8_t>(second[0]), static_cast<std::uint8_t>(plain[0]) ^ ks[plain.size()]);
  // After a final piece the stream starts again.
  std::string back(plain.size(), '\0');
  ASSERT_EQ(crypt.Decrypt(back.data(), buffer.data(), length), ERROR_SUCCESS);
  EXPECT_EQ(back, plain);
  EXPECT_EQ(length, plain.size());
}

TEST(CCryptRandom, KeyTextOfAnotherLengthIsRefusedWithAnEvent) {
  quodeck::test::LogCapture capture;
  capture.CaptureEvents();
  for (const char* key : {"", "short", "f7e2c9a4b1d8e3f6X"}) {
    CCryptRandom crypt;
    EXPECT_EQ(crypt.ImportFileKey(key), ERROR_INVALID_DATA) << key;
    EXPECT_FALSE(crypt.IsReady());
  }
  const std::vector<quodeck::test::CapturedEvent> events = capture.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[2].text.find("f7e2c9a4b1d8e3f6"), std::string::npos);  // the key never shows
  EXPECT_EQ(CCryptRandom::ToHResult(0), S_OK);
  EXPECT_EQ(CCryptRandom::ToHResult(32), static_cast<HRESULT>(0x80070020));
  EXPECT_EQ(CCryptRandom::ToHResult(0x8009000D), static_cast<HRESULT>(0x8009000D));
}

class EncryptFileTest : public ::testing::Test {
 protected:
  std::string Make(const std::string& name, std::size_t size) {
    std::string content(size, '\0');
    std::mt19937 rng(static_cast<unsigned>(size));
    for (char& c : content) c = static_cast<char>(rng());
    std::string path = (folder_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return content;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(folder_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  quodeck::test::TempDir dir_{"crypt"};
  const fs::path folder_ = dir_.path();
};

TEST_F(EncryptFileTest, WholeFileEncipheredThenDecipheredInChunksGivesTheOriginal) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2047}, std::size_t{2048}, std::size_t{5000},
                           std::size_t{3 * 2048}}) {
    std::string name = "f" + std::to_string(size);
    std::string plain = Make(name, size);
    CCryptRandom crypt;
    ASSERT_EQ(crypt.ImportFileKey(kKey), ERROR_SUCCESS);
    ASSERT_EQ(crypt.EncryptFile((folder_ / name).string()), S_OK) << size;
    std::string stored = Read(name);
    ASSERT_EQ(stored.size(), size);
    // No header: byte n is the content XOR key stream byte n, for every file from the start.
    std::vector<std::uint8_t> ks = Keystream(size);
    for (std::size_t i = 0; i < size; ++i)
      ASSERT_EQ(static_cast<std::uint8_t>(stored[i]), static_cast<std::uint8_t>(plain[i]) ^ ks[i]) << size << "@" << i;

    // Deciphered in 2048-byte pieces with Encrypt (final only on the last) ...
    CCryptRandom reader;
    ASSERT_EQ(reader.ImportFileKey(kKey), ERROR_SUCCESS);
    std::string chunked;
    for (std::size_t at = 0; at < size; at += 2048) {
      std::string piece = stored.substr(at, 2048);
      DWORD n = static_cast<DWORD>(piece.size());
      ASSERT_EQ(reader.Encrypt(piece.data(), piece.data(), n, at + 2048 >= size), ERROR_SUCCESS);
      chunked += piece;
    }
    EXPECT_EQ(chunked, plain) << size;
    // ... and in one buffer with Decrypt.
    std::string whole = stored;
    DWORD n = static_cast<DWORD>(whole.size());
    ASSERT_EQ(reader.DecryptHResult(whole.data(), whole.data(), n), S_OK);
    EXPECT_EQ(whole, plain) << size;

    // Enciphering twice gives the plain content back (the same object, stream restarted).
    ASSERT_EQ(crypt.EncryptFile((folder_ / name).string()), S_OK);
    EXPECT_EQ(Read(name), plain) << size;
  }
}

TEST_F(EncryptFileTest, FailuresLeaveTheFileAsItWas) {
  CCryptRandom crypt;
  std::string plain = Make("p", 3000);
  EXPECT_EQ(crypt.EncryptFile((folder_ / "p").string()), NTE_NO_KEY);
  ASSERT_EQ(crypt.ImportFileKey(kKey), ERROR_SUCCESS);
  EXPECT_EQ(crypt.EncryptFile((folder_ / "missing").string()), static_cast<HRESULT>(0x80070002));
  fs::create_symlink(folder_ / "p", folder_ / "link");
  EXPECT_EQ(crypt.EncryptFile((folder_ / "link").string()), E_ACCESSDENIED);
  EXPECT_EQ(crypt.EncryptFile(folder_.string()), E_ACCESSDENIED);
  EXPECT_EQ(Read("p"), plain);
  // The mode bits survive the replacement, and no temporary file stays behind.
  fs::permissions(folder_ / "p", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(crypt.EncryptFile((folder_ / "p").string()), S_OK);
  EXPECT_EQ(fs::status(folder_ / "p").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(folder_)) entries += e.path().filename() != "link";
  EXPECT_EQ(entries, 1u);
}

}  // namespace
