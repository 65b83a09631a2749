#include "shell/webview2_installer.hpp"

#include <shellapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <boost/url/parse.hpp>

#include "crypto/crypto.hpp"
#include "shell/webview2_runtime.hpp"
#include "platform/windows.hpp"
#include "transport/dialer.hpp"

namespace pellowbank::shell::webview2 {

using platform::win::narrow;
using platform::win::widen;

namespace {

constexpr DWORD kInstallerTimeLimitMs = 15 * 60 * 1000;

Error failed(const std::string& what) { return platform::win::lastError().wrap("WebView2 runtime installer: " + what); }

// A folder under %TEMP% with a random name, made for this run alone (it did
// not exist before), removed with what is in it.
class RunFolder {
 public:
  Error make() {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) return failed("temporary folder");
    std::wstring path = std::wstring(temp) + L"pellowbank-" + widen(crypto::hex(crypto::randomBytes(12)));
    if (!CreateDirectoryW(path.c_str(), nullptr)) return failed(narrow(path));
    path_ = path;
    return {};
  }
  ~RunFolder() {
    if (path_.empty()) return;
    DeleteFileW(file().c_str());
    RemoveDirectoryW(path_.c_str());
  }
  std::wstring file() const { return path_ + L"\\MicrosoftEdgeWebview2Setup.exe"; }

 private:
  std::wstring path_;
};

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Writes the file new (CREATE_NEW: nothing planted there first is reused),
// then opens it again for reading with read sharing only: from then on no
// one can write, replace or delete it, and it can still be run.
Error save(const std::wstring& path, const std::string& bytes, Handle& held) {
  {
    Handle out;
    out.h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out.h == INVALID_HANDLE_VALUE) return failed(narrow(path));
    DWORD written = 0;
    if (!WriteFile(out.h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size())
      return failed(narrow(path));
  }
  held.h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  if (held.h == INVALID_HANDLE_VALUE) return failed(narrow(path));
  return {};
}

// The organisation named in the signing certificate's subject.
std::string signerOrganisation(HANDLE state) {
  CRYPT_PROVIDER_DATA* data = WTHelperProvDataFromStateData(state);
  CRYPT_PROVIDER_SGNR* signer = data ? WTHelperGetProvSignerFromChain(data, 0, FALSE, 0) : nullptr;
  if (!signer || signer->csCertChain == 0 || !signer->pasCertChain || !signer->pasCertChain[0].pCert) return {};
  wchar_t name[512] = {};
  CertGetNameStringW(signer->pasCertChain[0].pCert, CERT_NAME_ATTR_TYPE, 0,
                     const_cast<char*>(szOID_ORGANIZATION_NAME), name, 512);
  return narrow(name);
}

// The file's Authenticode signature, checked by Windows (the image's hash,
// the chain to a trusted root), and its signer's organisation.
Error verify(const std::wstring& path, HANDLE file, const std::string& publisher) {
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof info;
  info.pcwszFilePath = path.c_str();
  info.hFile = file;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  auto noWindow = static_cast<HWND>(INVALID_HANDLE_VALUE);
  LONG status = WinVerifyTrust(noWindow, &action, &data);
  std::string organisation = status == ERROR_SUCCESS ? signerOrganisation(data.hWVTStateData) : std::string();
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(noWindow, &action, &data);
  if (status != ERROR_SUCCESS)
    return Error::New("WebView2 runtime installer: its signature is not valid: " +
                      hresultText(static_cast<HRESULT>(status)));
  if (organisation != publisher)
    return Error::New("WebView2 runtime installer: signed by \"" + organisation + "\", not by \"" + publisher + "\"");
  return {};
}

}  // namespace

Error checkInstallerUrl(const std::string& url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (u && u->scheme() == "https") return {};
  if (u && u->scheme() == "http" && transport::isLoopbackHost(u->host_address())) return {};
  return Error::New("WebView2 runtime installer: " + url + " is not an https address");
}

Result<DWORD> runSignedInstaller(const std::string& bytes, const std::string& publisher) {
  RunFolder folder;
  if (Error e = folder.make()) return e;
  std::wstring path = folder.file();
  Handle held;
  if (Error e = save(path, bytes, held)) return e;
  if (Error e = verify(path, held.h, publisher)) return e;

  // Not elevated: the bootstrapper installs for the current user then, and a
  // standard user would be asked for an administrator's password by "runas".
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpFile = path.c_str();
  info.lpParameters = L"/silent /install";
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info) || !info.hProcess)
    return platform::win::lastError().wrap("WebView2 runtime installer did not start");
  DWORD waited = WaitForSingleObject(info.hProcess, kInstallerTimeLimitMs);
  DWORD code = 0;
  bool got = GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  if (waited != WAIT_OBJECT_0) return Error::New("WebView2 runtime installer did not finish in 15 minutes");
  if (!got) return platform::win::lastError().wrap("WebView2 runtime installer");
  return code;
}

}  // namespace pellowbank::shell::webview2
