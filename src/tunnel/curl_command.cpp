/*
 * Builds a shell command that repeats a kept request with curl. curlCommand appends options to one
 * line in order: version, method, target, headers, body. Text passes through the quoting function
 * of the chosen shell on its way there. What PowerShell would damage goes into a prelude of
 * statements that write temporary files, which the line then names, so the prelude has to come
 * first in the result. For a POSIX shell the prelude stays empty, and a body that cannot be an
 * argument is piped in through printf.
 */
#include "tunnel/curl_command.hpp"

#include <string_view>

#include "base/ascii.hpp"
#include "crypto/crypto.hpp"
#include "tunnel/detail/body_view.hpp"

namespace pellowbank::tunnel {

namespace {

// Tabs and line breaks count as unprintable too, so a PowerShell body of several lines takes the
// base64 route.
bool isAsciiPrintable(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  return true;
}

bool bare(std::string_view s, std::string_view extra) {
  // An empty argument must be quoted, or it would vanish from the command line.
  if (s.empty()) return false;
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("_-./:=").find(c) == std::string_view::npos && extra.find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

std::string posixQuote(std::string_view s) {
  // These four are plain characters to a POSIX shell, but PowerShell can read some of them as
  // syntax, so powershellQuote passes no extras.
  if (bare(s, "@%+,")) return std::string(s);
  std::string out = "'";
  // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
  // added and the string reopened: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// PowerShell's single quotes: a quote is doubled (the typographic ones count too).
std::string powershellQuote(std::string_view s) {
  if (bare(s, "")) return std::string(s);
  std::string out = "'";
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'') out += '\'';
    // U+2018 to U+201B, which PowerShell takes for quotes as well.
    if (s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size() && static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(s[i + 2]) <= 0x9B)
      out.append(s.substr(i, 3));
    // For a typographic quote the append above wrote its three bytes once; this line and the next
    // two rounds write them again, which doubles it.
    out += s[i];
  }
  return out + "'";
}

// A POSIX printf format that writes exactly `bytes`.
std::string printfFormat(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else if (c >= 0x20 && c < 0x7F) out += ch;
    else {
      // Three octal digits every time, so a digit that follows in the data is not read as part of
      // the escape. A line feed, 10, becomes \012.
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
  }
  return out;
}

// A target for a PowerShell argument: what it would mangle, percent-encoded.
std::string percentEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // A percent sign passes unchanged, so a target that is already encoded is not encoded twice. A
    // space becomes %20.
    if (c <= 0x20 || c >= 0x7F || c == '"') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string base64Of(std::string_view s) { return crypto::base64(crypto::asBytes(s)); }

}  // namespace

std::string curlCommand(const CurlRequest& r, const LocalSite& site, CurlShell shell) {
  const bool ps = shell == CurlShell::PowerShell;
  auto quote = [&](std::string_view s) { return ps ? powershellQuote(s) : posixQuote(s); };
  std::string prelude, line = ps ? "curl.exe" : "curl";
  auto arg = [&](std::string_view s) { line += ' ' + quote(s); };

  if (r.version == "HTTP/1.0") arg("--http1.0");
  const bool hasBody = !r.body.empty();
  if (ascii::equalFold(r.method, "HEAD")) arg("--head");
  else if (!(r.method == "GET" && !hasBody) && !(r.method == "POST" && hasBody)) {
    // curl picks GET without a body and POST with one by itself. Other cases, such as a POST
    // without a body, must name the method.
    arg("-X");
    arg(r.method);
  }

  const std::string base = "http://" + site.address();
  std::string target = ps ? percentEncoded(r.target) : r.target;
  if (target.starts_with("/")) {
    arg(base + target);
  } else {
    // Targets such as * or a full URL cannot follow the host in a URL, so curl connects to the
    // root and sends the target as given.
    arg(base + "/");
    arg("--request-target");
    arg(target);
  }

  std::string headerFile;  // PowerShell: the headers it would mangle, one a line
  bool contentType = false;
  for (const auto& [name, value] : r.headers) {
    if (ascii::equalFold(name, "content-length") || ascii::equalFold(name, "transfer-encoding")) continue;
    contentType = contentType || ascii::equalFold(name, "content-type");
    // curl takes "name;" as a header with an empty value; "name:" would remove the header instead.
    std::string h = value.empty() ? name + ";" : name + ": " + value;
    if (ps && (!isAsciiPrintable(h) || h.find('"') != std::string::npos || h.ends_with("\\"))) {
      headerFile += h + "\r\n";
      continue;
    }
    arg("-H");
    arg(h);
  }
  // curl would add a form type of its own to a body that had none.
  if (hasBody && !contentType) {
    arg("-H");
    arg("Content-Type:");
  }
  if (!headerFile.empty()) {
    prelude += "$headers = Join-Path $env:TEMP 'pellowbank-headers'\n[IO.File]::WriteAllBytes($headers, "
               "[Convert]::FromBase64String('" + base64Of(headerFile) + "'))\n";
    // Appended without quote(), because PowerShell expands $headers only inside double quotes. The
    // @ makes curl read the file.
    line += " -H \"@$headers\"";
  }

  if (hasBody && ps) {
    prelude += "$body = Join-Path $env:TEMP 'pellowbank-body'\n";
    if (isAsciiPrintable(r.body)) prelude += "[IO.File]::WriteAllText($body, " + powershellQuote(r.body) + ")\n";
    else prelude += "[IO.File]::WriteAllBytes($body, [Convert]::FromBase64String('" + base64Of(r.body) + "'))\n";
    line += " --data-binary \"@$body\"";
  } else if (hasBody && r.body.find('\0') == std::string::npos && detail::validUTF8(r.body)) {
    // Unlike --data, --data-raw does not take a leading @ for a file name.
    arg("--data-raw");
    arg(r.body);
  } else if (hasBody) {
    // Wraps the line built so far, so the other options must already be on it. --data-binary keeps
    // line breaks that --data would strip.
    line = "printf " + posixQuote(printfFormat(r.body)) + " | " + line + " --data-binary @-";
  }
  // Both shells take # as the start of a comment, so this has to stay last.
  if (!r.bodyWhole) line += "  # only the start of the body was kept";
  return prelude + line;
}

}  // namespace pellowbank::tunnel
