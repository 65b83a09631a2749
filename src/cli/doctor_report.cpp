/*
 * Turns findings into terminal text or JSON, and judges the local clock against an HTTP date. The
 * finding's status drives both forms: statusName supplies the word, and allPassed supplies the
 * overall verdict in the JSON. The clock check parses the header strictly, reports a missing or
 * malformed one as skipped, and fails only beyond the skew limit.
 */
#include "cli/doctor_report.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "protocol/json.hpp"

namespace pellowbank::cli {

namespace {

// The limit is inclusive: a skew of exactly 300 whole seconds still passes, 301 fails.
constexpr auto kSkewLimit = std::chrono::minutes(5);

const char* statusName(Finding::Status s) {
  switch (s) {
    case Finding::Status::ok: return "ok";
    case Finding::Status::failed: return "failed";
    case Finding::Status::skipped: return "skipped";
  }
  return "?";
}

// The JSON form of a Finding, with the status already turned into its word. The initializer in
// findingsJSON relies on the order of these members.
struct FindingRecord {
  std::string Check, Status, Detail, Suggestion;
};
struct ReportRecord {
  bool OK = false;
  std::vector<FindingRecord> Checks;
};

// Digits of text[at, at+n) as a number, or -1.
int digits(std::string_view text, std::size_t at, std::size_t n) {
  // The -1 lets parseHttpDate reject bad digits with its range checks. Signs and spaces are
  // refused too, so " 6" is not taken for a day.
  if (at + n > text.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// The sign is dropped, as clockFinding words the direction itself. Division rounds down: 119 stays
// "119 s", 150 becomes "2 min", and 7200 becomes "2 h".
std::string seconds(std::chrono::seconds s) {
  auto n = std::abs(s.count());
  if (n < 120) return std::to_string(n) + " s";
  if (n < 7200) return std::to_string(n / 60) + " min";
  return std::to_string(n / 3600) + " h";
}

}  // namespace

}  // namespace pellowbank::cli

// A specialization must stand in a namespace that encloses the template, so pellowbank::cli is
// closed around these two and reopened below. They must also come before findingsJSON, which makes
// use of them through marshal.
template <>
struct pellowbank::json::Fields<pellowbank::cli::FindingRecord> {
  using T = pellowbank::cli::FindingRecord;
  static constexpr auto list = std::tuple{field("check", &T::Check), field("status", &T::Status),
                                          omitEmpty("detail", &T::Detail), omitEmpty("suggestion", &T::Suggestion)};
};
template <>
struct pellowbank::json::Fields<pellowbank::cli::ReportRecord> {
  using T = pellowbank::cli::ReportRecord;
  static constexpr auto list = std::tuple{field("ok", &T::OK), field("checks", &T::Checks)};
};

namespace pellowbank::cli {

std::string findingText(const Finding& f) {
  std::string status = statusName(f.status);
  // Padding to 8 columns lines up the check names: "ok" gets six spaces and "skipped" one. The
  // suggestion below is indented by the same 8.
  status.resize(8, ' ');
  std::string out = status + f.check + ": " + f.detail + "\n";
  if (!f.suggestion.empty()) out += "        " + f.suggestion + "\n";
  return out;
}

// A skipped check does not count against the result, and an empty list passes.
bool allPassed(const std::vector<Finding>& all) {
  return std::none_of(all.begin(), all.end(), [](const Finding& f) { return f.status == Finding::Status::failed; });
}

std::string findingsJSON(const std::vector<Finding>& all) {
  ReportRecord r{.OK = allPassed(all)};
  for (const auto& f : all) r.Checks.push_back({f.check, statusName(f.status), f.detail, f.suggestion});
  return json::marshal(r);
}

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view t) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT", 29 characters.
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is tested first, which keeps the fixed offsets after it within the text. The
  // weekday's three letters are not checked.
  if (t.size() != 29 || t.substr(3, 2) != ", " || t.substr(25) != " GMT" || t[7] != ' ' || t[11] != ' ' ||
      t[16] != ' ' || t[19] != ':' || t[22] != ':')
    return std::nullopt;
  auto month = std::find(kMonths.begin(), kMonths.end(), t.substr(8, 3));
  int day = digits(t, 5, 2), year = digits(t, 12, 4), h = digits(t, 17, 2), m = digits(t, 20, 2), s = digits(t, 23, 2);
  // A failed digits() gives -1, which the lower bounds catch. Second 60 is let through for leap
  // seconds, and the sum below carries it into the next minute.
  if (month == kMonths.end() || day < 1 || year < 1970 || h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 60)
    return std::nullopt;
  using namespace std::chrono;
  // The table counts from 0 and chrono from 1: "Nov" is found at index 10 and becomes month 11.
  // Days that the month lacks, such as 31 Feb, fail ok() below.
  year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month - kMonths.begin() + 1)),
                      std::chrono::day(unsigned(day))};
  if (!date.ok()) return std::nullopt;
  return sys_days(date) + hours(h) + minutes(m) + std::chrono::seconds(s);
}

Finding clockFinding(std::string_view dateHeader, std::chrono::system_clock::time_point now) {
  Finding f{.check = "clock"};
  if (dateHeader.empty()) {
    f.status = Finding::Status::skipped;
    f.detail = "the server sent no Date header to compare with";
    return f;
  }
  auto server = parseHttpDate(dateHeader);
  if (!server) {
    f.status = Finding::Status::skipped;
    f.detail = "the server's Date header is not an HTTP date: " + json::quote(dateHeader);
    return f;
  }
  // The cast cuts toward zero, so 1.9 s counts as 1 and passes as noise. A positive skew means the
  // local clock is ahead.
  auto skew = std::chrono::duration_cast<std::chrono::seconds>(now - *server);
  if (std::chrono::abs(skew) <= std::chrono::seconds(1)) {
    f.detail = "within a second of the server's";
    return f;
  }
  std::string how = seconds(skew) + (skew.count() > 0 ? " ahead of" : " behind") + " the server's";
  if (std::chrono::abs(skew) <= kSkewLimit) {
    f.detail = how;
    return f;
  }
  f.status = Finding::Status::failed;
  f.detail = how + ": the server refuses signed requests from a clock over 5 min apart";
  f.suggestion = "set the clock, or turn on network time (timedatectl set-ntp true; on Windows, Settings > Time)";
  return f;
}

}  // namespace pellowbank::cli
