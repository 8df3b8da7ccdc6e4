// test/p2p/identity_test.cpp: the identity file: created private, read back as the same
// identity, and refused when others may read it or it holds no key.
#include "p2p/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "p2p/node.hpp"

namespace vrek::p2p {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory of its own, so that a key file left by one test is never
// found by another.
class IdentityFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's, so the pattern has to be a mutable string and
    // dir_ is taken from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "vrek-identity-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    libp2p::crypto::ensure_sodium();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const char* name) const { return (dir_ / name).string(); }
  // The temporary stream closes at the end of its statement, so the bytes are in the file before
  // the mode changes. chmod sets the exact mode, whereas the mode at creation depends on the
  // umask.
  static void write(const std::string& path, const std::string& bytes, mode_t mode) {
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  fs::path dir_;
};

TEST_F(IdentityFile, IsCreatedPrivateAndGivesTheSameNodeIdentityAfterARestart) {
  const std::string path = file("key");
  // Starts a node on the key file, takes its ID and closes it again. The first call finds no file
  // and creates one; the second has to read that file. A failed start gives an empty string.
  auto node_id = [&] {
    auto node = NewNode(core::Context::Background(), {[&](Config& c) {
                          c.ListenAddresses = {"/ip4/127.0.0.1/tcp/0"};
                          c.IdentityFile = path;
                        }});
    EXPECT_TRUE(node.has_value()) << (node ? "" : node.error().text());
    if (!node) return std::string();
    std::string id = (*node)->ID().to_base58();
    (void)(*node)->Close();
    return id;
  };
  const std::string first = node_id();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 68);  // the Ed25519 PrivateKey protobuf
  // Two failed starts would both give an empty string and compare equal, so the first ID must hold
  // something.
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(node_id(), first);
  // Without the setting every start is a new identity.
  auto fresh = NewNode(core::Context::Background(), {[](Config& c) { c.ListenAddresses.clear(); }});
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE((*fresh)->ID().to_base58(), first);
  (void)(*fresh)->Close();
}

TEST_F(IdentityFile, RefusesFilesOthersMayReadOrThatHoldNoKey) {
  // The file does not exist yet, so this call creates it; its key is the reference for the copy at
  // the end.
  auto valid = load_or_create_identity(file("good"));
  ASSERT_TRUE(valid.has_value()) << valid.error().text();
  std::string key_bytes;
  {
    std::ifstream in(file("good"), std::ios::binary);
    key_bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Each case has one thing wrong: the first two pair a valid key with a mode that is too open,
  // the others a private mode with bad bytes. 4096 bytes are still read and refused as no key,
  // while 4097 are refused for their size.
  struct Case {
    const char* name;
    std::string bytes;
    mode_t mode;
    const char* error_part;
  } cases[] = {
      {"group-readable", key_bytes, 0640, "readable or writable by others"},
      {"world-writable", key_bytes, 0602, "readable or writable by others"},
      {"garbage", "not a key", 0600, "not a libp2p Ed25519 private key"},
      {"empty", "", 0600, "not a libp2p Ed25519 private key"},
      {"at-the-bound", std::string(kMaxIdentityFileBytes, 'x'), 0600, "not a libp2p Ed25519 private key"},
      {"past-the-bound", std::string(kMaxIdentityFileBytes + 1, 'x'), 0600, "larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file(c.name);
    write(path, c.bytes, c.mode);
    auto key = load_or_create_identity(path);
    ASSERT_FALSE(key.has_value());
    EXPECT_NE(key.error().text().find("identity file " + path + ": " + c.error_part), std::string::npos)
        << key.error().text();
  }
  // A directory in the way is no key file, and a symbolic link is not followed.
  fs::create_directory(file("dir"));
  EXPECT_FALSE(load_or_create_identity(file("dir")).has_value());
  // The target is a valid private key file, so only the link itself can be the reason for the
  // refusal.
  fs::create_symlink(file("good"), file("link"));
  EXPECT_FALSE(load_or_create_identity(file("link")).has_value());
  // A private copy of the key loads as the same identity.
  write(file("copy"), key_bytes, 0400);
  // Mode 0400 shows that the owner need not have write permission for the key to load.
  auto copy = load_or_create_identity(file("copy"));
  ASSERT_TRUE(copy.has_value()) << copy.error().text();
  EXPECT_EQ(libp2p::crypto::PeerId::from_public_key(copy->public_key()).to_base58(),
            libp2p::crypto::PeerId::from_public_key(valid->public_key()).to_base58());
}

}  // namespace
}  // namespace vrek::p2p
