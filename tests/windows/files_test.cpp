// Windows folders, names and files: the identity under %AppData%, the debug
// log under %LocalAppData%, the host name, and file operations on paths with
// non-ASCII letters.
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "client/identity.hpp"
#include "logfile/logfile.hpp"
#include "platform/platform.hpp"
#include "platform/windows.hpp"
#include "win_env.hpp"

namespace pellowbank {
namespace {

namespace fs = std::filesystem;
using testing::TempProfile;

// Binary mode keeps line endings and sizes as stored. A file that cannot be opened gives an empty
// string.
std::string slurp(const std::string& utf8Path) {
  std::ifstream in(fs::path(platform::win::widen(utf8Path)), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists(const std::string& utf8Path) { return fs::exists(fs::path(platform::win::widen(utf8Path))); }

// Gives 0 when the error holds no SysError, so a comparison with ENOENT also fails for an error of
// another kind.
int sysCode(const Error& e) {
  const SysError* se = e.find<SysError>();
  return se ? se->code : 0;
}

class WindowsFiles : public TempProfile {};

TEST_F(WindowsFiles, IdentityLivesUnderRoamingAppData) {
  auto path = client::IdentityPath();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, roaming + "\\pellowbank\\identity.json");

  auto key = client::newIdentityKey();
  ASSERT_TRUE(key) << key.error().text();
  client::Identity id("https://srv.test/", "dev-1", "a@b.test", key->sealedSeed, key->privateKey);
  // An Error counts as true when something went wrong, so ASSERT_FALSE here means that the save
  // succeeded; results that carry a value work the other way round.
  ASSERT_FALSE(id.Save());
  EXPECT_TRUE(exists(*path));
  EXPECT_FALSE(exists(*path + ".tmp"));
  auto loaded = client::LoadIdentity();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ((*loaded)->privateKeyForTesting(), key->privateKey);
  EXPECT_EQ((*loaded)->Email, "a@b.test");

  // Saving again replaces the file that is there.
  client::Identity other("https://srv.test/", "dev-2", "a@b.test", key->sealedSeed, key->privateKey);
  ASSERT_FALSE(other.Save());
  EXPECT_NE(slurp(*path).find("\"dev-2\""), std::string::npos);

  ASSERT_FALSE(client::DeleteIdentity());
  EXPECT_FALSE(exists(*path));
  EXPECT_FALSE(client::DeleteIdentity()) << "deleting what is not there succeeds";
  auto gone = client::LoadIdentity();
  ASSERT_FALSE(gone);
  // A missing login has its own error, distinct from the one a damaged login gives in the next
  // test.
  EXPECT_EQ(gone.error(), ErrNotLoggedIn);
}

// The identity gets the right private key beside a sealed copy with one bit flipped. Saving still
// succeeds; it is loading that must refuse.
TEST_F(WindowsFiles, DamagedKeyAsksToLogInAgain) {
  auto key = client::newIdentityKey();
  ASSERT_TRUE(key) << key.error().text();
  crypto::Bytes sealed = key->sealedSeed;
  sealed.back() ^= 0x10;  // the blob's authenticator
  client::Identity id("https://srv.test/", "dev-1", "a@b.test", sealed, key->privateKey);
  ASSERT_FALSE(id.Save());
  auto loaded = client::LoadIdentity();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), client::kCannotUseSavedLogin);
  EXPECT_EQ(loaded.error().cause(), Error()) << "the system's error is not kept";
}

TEST_F(WindowsFiles, MissingOrEmptyAppDataFailsEveryIdentityOperation) {
  // The first case removes the variable and the second sets it to nothing; both must give the same
  // message.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    testing::setEnv(L"AppData", value);
    auto path = client::IdentityPath();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), "%AppData% is not defined");
    EXPECT_EQ(client::LoadIdentity().error().text(), "%AppData% is not defined");
    EXPECT_EQ(client::DeleteIdentity().text(), "%AppData% is not defined");
  }
}

TEST_F(WindowsFiles, DebugLogUnderLocalAppDataRotatesOverAnOldCopy) {
  auto cache = platform::userCacheDir();
  ASSERT_TRUE(cache) << cache.error().text();
  EXPECT_EQ(*cache, local);
  std::string path = platform::joinPath(platform::joinPath(*cache, "pellowbank"), "debug.log");
  {
    // The block ends the life of log before the file is read and then grown through another
    // stream.
    auto log = logfile::Open(path);
    ASSERT_TRUE(log) << log.error().text();
    logfile::LineLogger(*log).print("first line");
  }
  EXPECT_NE(slurp(path).find("first line\n"), std::string::npos);
  // Twice over the limit: the second rotation must replace the first copy.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      std::ofstream big(fs::path(platform::win::widen(path)), std::ios::binary | std::ios::app);
      // This is one byte over the limit by itself, whatever the log already holds, so the next
      // Open has to rotate. In the second round the .1 file from the first is in the way.
      big << std::string(logfile::kRotateSize + 1, 'x');
    }
    auto log = logfile::Open(path);
    ASSERT_TRUE(log) << log.error().text();
    logfile::LineLogger(*log).print("after rotation");
    (*log)->close();
    EXPECT_EQ(platform::fileSize(path).value(), slurp(path).size());
    // The new log holds little more than one line, so the old content must have left it; the check
    // below finds that content in the .1 file.
    EXPECT_LT(slurp(path).size(), 100u);
    EXPECT_GT(platform::fileSize(path + ".1").value(), logfile::kRotateSize);
  }
}

TEST_F(WindowsFiles, NoLocalAppDataMeansNoCacheFolder) {
  testing::setEnv(L"LocalAppData", std::nullopt);
  auto cache = platform::userCacheDir();
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().text(), "%LocalAppData% is not defined");
}

TEST_F(WindowsFiles, FileOperationsReportMissingFilesAsENOENT) {
  // The parent folder is missing too. Windows reports that with a different code (path not found)
  // from a missing file, and both must come out as ENOENT.
  std::string missing = root + "\\no-such\\file";
  EXPECT_EQ(sysCode(platform::readFile(missing).error()), ENOENT);
  EXPECT_EQ(sysCode(platform::removeFile(missing)), ENOENT);
  EXPECT_EQ(sysCode(platform::fileSize(missing).error()), ENOENT);
  // The text is the system's, after the operation and the path.
  EXPECT_EQ(platform::readFile(missing).error().text().rfind("open " + missing + ": ", 0), 0u);

  // The bytes c3 a7 are one letter in UTF-8, so the path has to be widened correctly to name the
  // right folder.
  std::string nested = platform::joinPath(platform::joinPath(root, "a\xc3\xa7"), "b");
  ASSERT_FALSE(platform::mkdirAll(nested, 0700));
  ASSERT_FALSE(platform::mkdirAll(nested, 0700)) << "an existing folder is fine";
  std::string file = platform::joinPath(nested, "f.txt");
  ASSERT_FALSE(platform::atomicWriteFile(file, "one", 0600));
  // The second write must replace an existing file, and its carriage return must come back
  // unchanged.
  ASSERT_FALSE(platform::atomicWriteFile(file, "two\r\n", 0600));
  EXPECT_EQ(platform::readFile(file).value(), "two\r\n");
  EXPECT_FALSE(exists(file + ".tmp"));
  EXPECT_EQ(sysCode(platform::mkdirAll(file, 0700)), ENOTDIR) << "a file where a folder should be";
  EXPECT_EQ(platform::dirName(file), nested);
  // A drive's root keeps its backslash, because "C:" alone means the current folder on that drive.
  EXPECT_EQ(platform::dirName("C:\\x"), "C:\\");
}

TEST(WindowsNames, HostNameIsThePhysicalDnsHostName) {
  wchar_t buf[256];
  DWORD n = 256;
  // On success n becomes the length without the ending zero, so the view built from it below
  // covers exactly the name.
  ASSERT_TRUE(GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n));
  auto name = platform::hostName();
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(*name, platform::win::narrow(std::wstring_view(buf, n)));
}

TEST(WindowsBrowser, OnlyWebAddressesAreOpened) {
  for (const char* url : {"file:///C:/Windows/System32/calc.exe", "calc.exe", "C:\\Windows\\notepad.exe",
                          "javascript:alert(1)", "httpx://example.test/", ""}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(platform::openBrowser(url).text(), "open browser: not a web address");
  }
}

}  // namespace
}  // namespace pellowbank
