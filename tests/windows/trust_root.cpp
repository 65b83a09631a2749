// Adds a PEM certificate to the current user's ROOT store, so that programs in
// a test's wine prefix trust a test authority. Exit 0 on success.
//   pb_trust_root CERT.pem
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pb_trust_root CERT.pem\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string pem = text.str();
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr)) {
    std::fprintf(stderr, "pb_trust_root: %s is not a PEM certificate\n", argv[1]);
    return 1;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                       nullptr, nullptr);
  if (!CertAddEncodedCertificateToSystemStoreW(L"ROOT", der.data(), size)) {
    std::fprintf(stderr, "pb_trust_root: cannot add to the ROOT store (error %lu)\n", GetLastError());
    return 1;
  }
  return 0;
}
