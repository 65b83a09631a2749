/*
 * Checks how a device identity is saved, loaded and deleted on disk, and how the atomic write
 * beneath it behaves when it fails, races another writer or meets planted links. The tests run in
 * a temporary home; many save a valid identity first, disturb the file or its surroundings, then
 * look at the error, the file's bytes and any temporary files left. Some change state of the whole
 * process, such as the rename hook, the file size limit or the environment. The hook and the limit
 * are put back before the result is asserted, because a failed ASSERT leaves the test at once.
 */
#include "client/identity.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/platform.hpp"
#include "secret/secret.hpp"
#include "support/temp_home.hpp"

namespace pellowbank::client {
namespace {

namespace fs = std::filesystem;

class IdentityStore : public testing::TempHome {
 protected:
  // The path is spelled out here and not taken from IdentityPath(), so a change of location makes
  // the tests fail.
  std::string dir() { return root + "/config/pellowbank"; }
  std::string file() { return dir() + "/identity.json"; }
  // A file that is missing or cannot be opened reads as an empty string, so a comparison with
  // expected text fails without an exception.
  std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Makes the parent folders and replaces existing content. The stream is a temporary, so the file
  // is flushed and closed by the end of the statement.
  void put(const std::string& p, const std::string& text) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Names in the folder other than identity.json (temporary files left).
  std::vector<std::string> leftovers() {
    // The folder has to exist, since iterating over a missing one throws.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir()))
      if (e.path().filename() != "identity.json") out.push_back(e.path().filename().string());
    return out;
  }
  // Saves a new identity with a real sealed seed and returns it, so a test can compare what is
  // loaded with the keys still in memory.
  IdentityPtr makeAndSave() {
    auto key = newIdentityKey();
    EXPECT_TRUE(key) << key.error().text();
    auto id = std::make_shared<Identity>("https://srv.test/", "dev-1", "a@b.test", key->sealedSeed,
                                         std::move(key->privateKey));
    EXPECT_FALSE(id->Save());
    return id;
  }
};

TEST_F(IdentityStore, MissingFileIsExactlyNotLoggedIn) {
  auto id = LoadIdentity();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), ErrNotLoggedIn);
  // The text is compared whole, so an error with a path or other prefix in front would not pass.
  EXPECT_EQ(id.error().text(), "not logged in");
}

TEST_F(IdentityStore, SaveThenLoadRoundTripsAndSigns) {
  auto saved = makeAndSave();
  auto loaded = LoadIdentity();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ((*loaded)->Server, "https://srv.test/");
  EXPECT_EQ((*loaded)->DeviceID, "dev-1");
  EXPECT_EQ((*loaded)->Email, "a@b.test");
  EXPECT_EQ((*loaded)->privateKeyForTesting(), saved->privateKeyForTesting());
  crypto::Bytes msg{1, 2, 3};
  auto sig = (*loaded)->Sign(msg);
  EXPECT_EQ(sig, saved->Sign(msg));  // deterministic
  // Skips the 32 seed bytes; the rest of the private key is the public key.
  auto pub = saved->privateKeyForTesting().view().subspan(32);
  EXPECT_TRUE(crypto::verify(pub, msg, sig));
}

TEST_F(IdentityStore, FileLayoutModesAndNoLeftovers) {
  auto id = makeAndSave();
  std::string text = slurp(file());
  // Fixes the layout to the byte: two spaces of indent, this member order and no newline at the
  // end.
  std::string want = "{\n  \"server\": \"https://srv.test/\",\n  \"device_id\": \"dev-1\",\n  \"email\": \"a@b.test\",\n"
                     "  \"key\": \"" + crypto::base64(id->Key) + "\"\n}";
  EXPECT_EQ(text, want);
  // No private key material besides the sealed seed.
  auto seed = crypto::base64(id->privateKeyForTesting().view().first(32));
  EXPECT_EQ(text.find(seed), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. The file is for its owner alone,
  // and so is the folder, which needs the execute bit to be entered.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(IdentityStore, LenientReading) {
  auto id = makeAndSave();
  // Member names match in any letter case, unknown members are skipped and a missing email is
  // empty. The key is taken from a real save because it still has to unseal.
  put(file(), "{\"Server\":\"S\",\"DEVICE_ID\":\"\",\"extra\":[1],\"key\":\"" + crypto::base64(id->Key) + "\"}");
  auto loaded = LoadIdentity();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ((*loaded)->Server, "S");
  EXPECT_EQ((*loaded)->DeviceID, "");
  EXPECT_EQ((*loaded)->Email, "");
}

// Two kinds of failure are kept apart. A file that cannot be parsed, including a key that is not
// base64, names its path; a key that is absent, empty or does not unseal asks for a new login.
// Neither may look like having no login at all.
TEST_F(IdentityStore, BadFilesGiveTheirErrors) {
  const std::string logInAgain = "saved login cannot be used on this computer; log in again";
  auto id = makeAndSave();
  auto tampered = id->Key;
  // Flipping one bit keeps the key decodable and of the same length, so only the unsealing can
  // reject it.
  tampered.back() ^= 1;
  struct Case {
    std::string content;
    std::string wantPrefix;
  } cases[] = {
      {"not json", "read " + file() + ": "},
      {R"({"key":"***"})", "read " + file() + ": "},
      {R"({"key":""})", logInAgain},
      {R"({"server":"s"})", logInAgain},
      {"{\"key\":\"" + crypto::base64(tampered) + "\"}", logInAgain},
  };
  for (const auto& c : cases) {
    put(file(), c.content);
    auto r = LoadIdentity();
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().text().rfind(c.wantPrefix, 0), 0u) << r.error().text();
    EXPECT_FALSE(r.error().is(ErrNotLoggedIn));
  }
}

TEST_F(IdentityStore, SealedElsewhereDoesNotLoad) {
  makeAndSave();
  // Another user (or computer) has another sealing key.
  fs::remove(root + "/data/pellowbank/seal.key");
  // With the old sealing key removed, this call makes another, so the untouched identity file now
  // meets a key it was not sealed with.
  ASSERT_TRUE(secret::Protect(crypto::Bytes{1}));  // makes a new key
  auto r = LoadIdentity();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "saved login cannot be used on this computer; log in again");
}

TEST_F(IdentityStore, DeleteIsIdempotent) {
  makeAndSave();
  EXPECT_FALSE(DeleteIdentity());
  EXPECT_FALSE(fs::exists(file()));
  // Deleting when there is no file is a success, so a logout can be repeated.
  EXPECT_FALSE(DeleteIdentity());
  EXPECT_TRUE(LoadIdentity().error().is(ErrNotLoggedIn));
}

TEST_F(IdentityStore, FolderThatCannotBeMade) {
  put(root + "/config/pellowbank", "a file where the folder should be");
  auto key = newIdentityKey();
  ASSERT_TRUE(key);
  Identity id("s", "d", "e", key->sealedSeed, std::move(key->privateKey));
  Error e = id.Save();
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("not a directory"), std::string::npos) << e.text();
}

// Fails the way rename() does, with -1 and errno set, since the caller reads the reason from
// errno.
int failingRename(const char*, const char*) {
  errno = EBUSY;
  return -1;
}

TEST_F(IdentityStore, FailedRenameLeavesOldFileWhole) {
  makeAndSave();
  std::string before = slurp(file());
  auto key = newIdentityKey();
  ASSERT_TRUE(key);
  Identity next("other", "d2", "x@y", key->sealedSeed, std::move(key->privateKey));
  // Installed only after the first save, which needs a working rename. The new content is written
  // in full by then, so this tests the last step of the write.
  auto old = platform::setRenameForTesting(&failingRename);
  Error e = next.Save();
  platform::setRenameForTesting(old);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("rename"), std::string::npos);
  EXPECT_EQ(slurp(file()), before);
  // The message is built only when the check fails, that is when the list has a first element.
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  EXPECT_TRUE(LoadIdentity());
}

TEST_F(IdentityStore, FailedWriteLeavesOldFileWhole) {
  makeAndSave();
  std::string before = slurp(file());
  auto key = newIdentityKey();
  ASSERT_TRUE(key);
  Identity next("other", "d2", "x@y", key->sealedSeed, std::move(key->privateKey));
  // Writes past 16 bytes fail, the way a full disk fails them.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with EFBIG instead.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered; it can be raised again up to the untouched hard limit without
  // privileges.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error e = next.Save();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(e);
  ASSERT_NE(e.find<SysError>(), nullptr);
  EXPECT_EQ(e.find<SysError>()->code, EFBIG);
  EXPECT_EQ(slurp(file()), before);
  EXPECT_TRUE(leftovers().empty());
}

// The app and the CLI may sign in at once: each write replaces the file
// whole, and none fails.
TEST_F(IdentityStore, RacingWritersEachReplaceTheFileWhole) {
  fs::create_directories(dir());
  // The two texts differ in both letter and length, so a mixed, shortened or empty file equals
  // neither and counts as torn.
  const std::string a(3000, 'a'), b(5000, 'b');
  std::atomic<int> failures{0}, torn{0};
  auto writer = [&](const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      if (platform::atomicWriteFile(file(), text, 0600)) ++failures;
      // Either text is acceptable here, because the other thread may have replaced the file since
      // this one's write.
      std::string now = slurp(file());
      if (now != a && now != b) ++torn;
    }
  };
  std::thread one(writer, a), two(writer, b);
  one.join();
  two.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(leftovers().empty());
}

// A link planted where a temporary file may go is never written through.
TEST_F(IdentityStore, PlantedLinksAreNotFollowed) {
  fs::create_directories(dir());
  std::string victim = root + "/victim";
  put(victim, "untouched");
  // The names this process's next writes would take (the old fixed name too).
  for (int n = 0; n < 50; ++n)
    fs::create_symlink(victim, file() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(n));
  fs::create_symlink(victim, file() + ".tmp");
  Error e = platform::atomicWriteFile(file(), "new", 0600);
  EXPECT_FALSE(e) << e.text();
  // The write has to get past the names already taken and still succeed; had it opened one of the
  // links, the victim would hold "new".
  EXPECT_EQ(slurp(file()), "new");
  EXPECT_EQ(slurp(victim), "untouched");
  // symlink_status looks at the entry itself, so a link to a regular file would not pass.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
}

TEST_F(IdentityStore, PathFollowsConfigHome) {
  auto p = IdentityPath();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, file());
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*IdentityPath(), root + "/.config/pellowbank/identity.json");
  // A relative configuration folder is refused outright, with no fallback to the home folder even
  // though HOME is still set here.
  setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_FALSE(IdentityPath());
  unsetenv("XDG_CONFIG_HOME");
  // With both variables gone there is no place to look, and loading fails as well instead of
  // guessing one.
  unsetenv("HOME");
  EXPECT_FALSE(IdentityPath());
  EXPECT_FALSE(LoadIdentity());
}

}  // namespace
}  // namespace pellowbank::client
