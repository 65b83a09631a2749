/*
 * Pins the exact JSON text written for C++ structs and what reading accepts, using two sample
 * types described by Fields specialisations. marshal and unmarshal walk those lists, so one
 * description serves both directions. unmarshal returns an error value, so a false result means
 * success. The last test covers the RFC 3339 times that such structs carry.
 */
#include "protocol/json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace pellowbank::json {

struct Inner {
  std::string Id;
  Time At;
};
struct Sample {
  std::string Text;
  std::int64_t Count = 0;
  bool Flag = false;
  Bytes Data;
  // Unset is written as null, while filled but empty is []; the plain vector `Items` has no unset
  // state and gives [].
  List<std::string> Names;
  std::string Code;                // omitted when empty
  List<std::string> Suggestions;   // omitted when empty
  std::int64_t Retry = 0;          // omitted when 0
  std::vector<Inner> Items;
  std::optional<Bytes> Nonce;
};

// The specialisations must come before the first marshal or unmarshal of their type, or the
// primary template would be used there.
template <>
struct Fields<Inner> {
  static constexpr auto list = std::tuple{field("id", &Inner::Id), field("at", &Inner::At)};
};
template <>
struct Fields<Sample> {
  // Members are written in the order of this list, which the golden texts rely on.
  static constexpr auto list =
      std::tuple{field("text", &Sample::Text),          field("count", &Sample::Count),
                 field("flag", &Sample::Flag),          field("data", &Sample::Data),
                 field("names", &Sample::Names),        omitEmpty("code", &Sample::Code),
                 omitEmpty("suggestions", &Sample::Suggestions), omitEmpty("retry", &Sample::Retry),
                 field("items", &Sample::Items),        field("nonce", &Sample::Nonce)};
};

namespace {

TEST(JsonWrite, GoldenCompact) {
  Sample s;
  s.Text = "a<b>&\"c\"\\\n\t\x01";
  s.Count = -42;
  s.Flag = true;
  // These bytes give both "+" and "/", so they tell the standard base64 alphabet from the URL one.
  s.Data = {0xfb, 0xff, 0x01};
  s.Items = {Inner{"x", Time{1700000000, 500000000}}};
  EXPECT_EQ(marshal(s),
            R"({"text":"a\u003cb\u003e\u0026\"c\"\\\n\t\u0001","count":-42,"flag":true,"data":"+/8B",)"
            R"("names":null,"items":[{"id":"x","at":"2023-11-14T22:13:20.5Z"}],"nonce":null})");
}

TEST(JsonWrite, OmitEmptyAndFilledLists) {
  Sample s;
  s.Names = std::vector<std::string>{};  // filled but empty: [] not null
  s.Code = "name_taken";
  s.Suggestions = std::vector<std::string>{"a-1", "a-2"};
  s.Retry = 2;
  // Present but empty gives "", where an unset Nonce gives null.
  s.Nonce = Bytes{};
  EXPECT_EQ(marshal(s), R"({"text":"","count":0,"flag":false,"data":"","names":[],"code":"name_taken",)"
                        R"("suggestions":["a-1","a-2"],"retry":2,"items":[],"nonce":""})");
  s.Suggestions = std::vector<std::string>{};  // empty list is omitted like an unset one
  EXPECT_EQ(marshal(s).find("suggestions"), std::string::npos);
}

TEST(JsonWrite, IndentedTwoSpacesNoTrailingNewline) {
  Inner in{"d1", Time{0, 0}};
  EXPECT_EQ(marshalIndent(in), "{\n  \"id\": \"d1\",\n  \"at\": \"1970-01-01T00:00:00Z\"\n}");
  Sample s;
  // A default Time is the start of year 1, not the Unix epoch that Time{0, 0} stands for.
  s.Items = {Inner{"q", Time{}}};
  std::string out = marshalIndent(s);
  EXPECT_NE(out.find("\"items\": [\n    {\n      \"id\": \"q\",\n      \"at\": \"0001-01-01T00:00:00Z\"\n    }\n  ]"),
            std::string::npos)
      << out;
  EXPECT_NE(out.back(), '\n');
}

TEST(JsonWrite, NumbersWithFractions) {
  // Whole numbers get no ".0", large ones use an exponent, and NaN, which JSON cannot express,
  // becomes null.
  struct Case {
    double v;
    const char* text;
  } cases[] = {{12.5, "12.5"}, {0.1, "0.1"}, {3, "3"}, {-0.25, "-0.25"}, {1e21, "1e+21"},
               {std::numeric_limits<double>::quiet_NaN(), "null"}};
  for (const auto& c : cases) {
    detail::Writer w(false);
    w.number(c.v);
    EXPECT_EQ(w.take(), c.text) << c.v;
  }
  double back = 0;
  EXPECT_FALSE(unmarshal("12.5", back));
  EXPECT_EQ(back, 12.5);
  EXPECT_FALSE(unmarshal("7", back));
  EXPECT_EQ(back, 7.0);
  EXPECT_TRUE(unmarshal(R"("7")", back));
}

TEST(JsonWrite, InvalidUtf8AndLineSeparators) {
  // 0xff never occurs in UTF-8 and is replaced by U+FFFD.
  EXPECT_EQ(quote("\xff" "ok"), R"("\ufffdok")");
  EXPECT_EQ(quote("\xe2\x80\xa8\xe2\x80\xa9"), R"("\u2028\u2029")");
  // A combining mark and a four-byte character pass through unchanged, neither escaped nor
  // normalised.
  EXPECT_EQ(quote("o\xcc\x88 \xf0\x9f\x98\x80"), "\"o\xcc\x88 \xf0\x9f\x98\x80\"");
}

TEST(JsonRead, CaseInsensitiveUnknownIgnoredMissingKept) {
  Sample s;
  s.Code = "kept";
  ASSERT_FALSE(unmarshal(R"({"TEXT":"hi","Count":7,"other":{"deep":[1,2]},"data":"AQI=",)"
                         R"("ITEMS":[{"ID":"x","at":"2024-02-29T10:00:00.123+05:00"}]})",
                         s));
  EXPECT_EQ(s.Text, "hi");
  EXPECT_EQ(s.Count, 7);
  EXPECT_EQ(s.Data, (Bytes{1, 2}));
  EXPECT_EQ(s.Code, "kept");
  ASSERT_EQ(s.Items.size(), 1u);
  EXPECT_EQ(s.Items[0].Id, "x");
  // 10:00 at +05:00 is 05:00 UTC, and .123 becomes 123000000 nanoseconds.
  EXPECT_EQ(s.Items[0].At, (Time{1709182800, 123000000}));
  EXPECT_FALSE(s.Names.has_value());
}

TEST(JsonRead, LaterMemberWinsWhetherExactOrFolded) {
  Inner in;
  ASSERT_FALSE(unmarshal(R"({"id":"exact","ID":"folded"})", in));
  EXPECT_EQ(in.Id, "folded");  // the later member still wins, as members are read in order
  ASSERT_FALSE(unmarshal(R"({"ID":"folded","id":"exact"})", in));
  EXPECT_EQ(in.Id, "exact");
}

TEST(JsonRead, NullLeavesPlainMembersAndUnsetsOptionalOnes) {
  Sample s;
  s.Text = "t";
  s.Nonce = Bytes{1};
  s.Names = std::vector<std::string>{"a"};
  // null cannot be stored in a plain string, so "t" stays, but it clears the two optional members.
  ASSERT_FALSE(unmarshal(R"({"text":null,"nonce":null,"names":null})", s));
  EXPECT_EQ(s.Text, "t");
  EXPECT_FALSE(s.Nonce);
  EXPECT_FALSE(s.Names);
  ASSERT_FALSE(unmarshal(R"({"nonce":""})", s));
  ASSERT_TRUE(s.Nonce);
  EXPECT_TRUE(s.Nonce->empty());
}

TEST(JsonRead, ErrorsNeverCrash) {
  // Among these are an integer with a fraction, 2^64 - 1, which does not fit std::int64_t, base64
  // without its padding, and text after the closing brace.
  const char* bad[] = {
      "",  "{", "nul", "{\"text\":1}", "{\"count\":\"1\"}", "{\"count\":1.5}", "{\"count\":18446744073709551615}",
      "{\"data\":\"***\"}", "{\"data\":\"AQI\"}", "{\"names\":\"x\"}", "{\"items\":[{\"at\":\"yesterday\"}]}",
      "[]", "{} trailing", "{\"text\":\"a\"\"b\"}", "\xff",
  };
  for (const char* text : bad) {
    Sample s;
    EXPECT_TRUE(unmarshal(text, s)) << text;
  }
  // Nesting this deep must come back as an error rather than exhaust the stack.
  std::string deep(100000, '[');
  Sample s;
  EXPECT_TRUE(unmarshal(deep, s));
}

TEST(JsonTime, RoundTripAndRejects) {
  struct Case {
    const char* text;
    std::int64_t sec;
    std::int32_t nanos;
    const char* canonical;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, "1970-01-01T00:00:00Z"},
      {"2026-12-15T05:49:55.000000001Z", 1797313795, 1, "2026-12-15T05:49:55.000000001Z"},
      {"2026-12-15T10:49:55.25+05:00", 1797313795, 250000000, "2026-12-15T05:49:55.25Z"},
      {"1969-12-31T23:59:59.9z", -1, 900000000, "1969-12-31T23:59:59.9Z"},
      {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, "0001-01-01T00:00:00Z"},
  };
  // nanos counts forward from unixSeconds even before 1970: 23:59:59.9 on the last day of 1969 is
  // -1 s plus 900000000 ns.
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->unixSeconds, c.sec) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(formatRFC3339(*t), c.canonical);
  }
  // In turn: no such day, a space for the T, no zone, hour 25, a point without digits, an offset
  // without its colon.
  for (const char* bad : {"2026-02-30T00:00:00Z", "2026-12-15 05:49:55Z", "2026-12-15T05:49:55", "2026-12-15T25:00:00Z",
                          "2026-12-15T05:49:55.Z", "2026-12-15T05:49:55+0500"})
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  EXPECT_EQ((Time{1, 999999}).unixMillis(), 1000);
  // -1000 ms plus 999 ms is -1; the part below a millisecond is dropped from nanos.
  EXPECT_EQ((Time{-1, 999999999}).unixMillis(), -1);
}

}  // namespace
}  // namespace pellowbank::json
