// The GUI thread's queue: order, one wake-up per batch, and the flood rule
// (request events kept to a budget, the oldest summed up, nothing else lost).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "shell/gui_queue.hpp"
#include "shell/page.hpp"

namespace pellowbank::shell {
namespace {

std::string request(int n, bool failed, int ms) {
  return R"({"time":1,"method":"GET","path":"/)" + std::to_string(n) + R"(","status":"200 OK","failed":)" +
         (failed ? "true" : "false") + R"(,"ms":)" + std::to_string(ms) + "}";
}

TEST(GuiQueue, KeepsOrderJoinsEventsAndWakesOncePerBatch) {
  GuiQueue q;
  int wakes = 0;
  std::string ran;
  q.open([&] { return ++wakes, true; });
  q.task([&] { ran += "a"; });
  q.event("tunnel:status", R"({"state":"online"})");
  q.event("tunnel:request", request(1, false, 3));
  q.task([&] { ran += "b"; });
  q.event("tunnel:status", R"({"state":"idle"})");
  EXPECT_EQ(wakes, 1);
  auto steps = q.take();
  ASSERT_EQ(steps.size(), 4u);
  steps[0].task();
  EXPECT_EQ(steps[1].script, eventScript("tunnel:status", R"({"state":"online"})") + "\n" +
                                 eventScript("tunnel:request", request(1, false, 3)));
  steps[2].task();
  EXPECT_EQ(steps[3].script, eventScript("tunnel:status", R"({"state":"idle"})"));
  EXPECT_EQ(ran, "ab");
  q.task([] {});
  EXPECT_EQ(wakes, 2);
}

TEST(GuiQueue, AWakeUpThatCouldNotBePostedIsAskedForAgain) {
  GuiQueue q;
  int asked = 0;
  q.open([&] { return ++asked >= 3; });  // the platform's queue is full twice
  for (int i = 0; i < 5; ++i) q.task([] {});
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(q.take().size(), 5u);  // nothing was lost meanwhile
}

TEST(GuiQueue, AFloodShedsTheOldestRequestsIntoOneExactSummary) {
  const std::size_t budget = 20 * eventScript("tunnel:request", request(0, false, 0)).size();
  GuiQueue q(budget);
  q.open([] { return true; });
  bool replied = false;
  q.event("tunnel:status", R"({"state":"online"})");
  for (int i = 0; i < 1000; ++i) {
    q.event("tunnel:request", request(i, i % 3 == 0, i));
    if (i == 500) q.task([&] { replied = true; });
  }
  auto steps = q.take();
  ASSERT_GE(steps.size(), 3u);
  // The summary is the batch's first event, joined with those after it.
  std::string first = steps[0].script.substr(0, steps[0].script.find('\n'));
  ASSERT_NE(first.find("\"tunnel:shed\""), std::string::npos) << first;
  auto summary = boost::json::parse(first.substr(first.find(',') + 1, first.rfind(");") - first.find(',') - 1));
  std::uint64_t shed = summary.at("count").as_int64();
  EXPECT_EQ(q.shed(), shed);
  std::size_t kept = 0, statuses = 0;
  for (const auto& s : steps) {
    if (s.task) s.task();
    for (std::size_t at = 0; (at = s.script.find("\"tunnel:request\"", at)) != std::string::npos; ++at) ++kept;
    for (std::size_t at = 0; (at = s.script.find("\"tunnel:status\"", at)) != std::string::npos; ++at) ++statuses;
  }
  EXPECT_TRUE(replied);
  EXPECT_EQ(statuses, 1u);
  EXPECT_EQ(kept + shed, 1000u);
  EXPECT_LE(kept, 20u);
  // The newest are the ones kept, and the summary holds exactly the rest.
  EXPECT_NE(steps.back().script.find("\"path\":\"/999\""), std::string::npos);
  std::uint64_t failed = 0, okMs = 0;
  for (std::uint64_t i = 0; i < shed; ++i) {
    if (i % 3 == 0)
      ++failed;
    else
      okMs += i;
  }
  EXPECT_EQ(summary.at("failed").as_int64(), static_cast<std::int64_t>(failed));
  EXPECT_EQ(summary.at("ms").as_int64(), static_cast<std::int64_t>(okMs));
}

TEST(GuiQueue, AReplayIsNeverShedNorCountedInTheSummary) {
  const std::size_t budget = 5 * eventScript("tunnel:request", request(0, false, 0)).size();
  GuiQueue q(budget);
  q.open([] { return true; });
  std::string replay = request(7, true, 40);
  replay.insert(replay.size() - 1, R"(,"replay":true)");
  q.event("tunnel:request", replay);
  // A path that spells the key inside its text is an ordinary request.
  q.event("tunnel:request", R"({"method":"GET","path":"/"replay":true","status":"200 OK","ms":1})");
  for (int i = 0; i < 100; ++i) q.event("tunnel:request", request(i, false, 1));
  auto steps = q.take();
  ASSERT_FALSE(steps.empty());
  std::string all;
  for (const auto& s : steps) all += s.script + "\n";
  EXPECT_NE(all.find(eventScript("tunnel:request", replay)), std::string::npos) << "the replay was shed";
  std::string first = steps[0].script.substr(0, steps[0].script.find('\n'));
  auto summary = boost::json::parse(first.substr(first.find(',') + 1, first.rfind(");") - first.find(',') - 1));
  EXPECT_EQ(summary.at("failed").as_int64(), 0) << "the replay's failure counted among the shed";
  EXPECT_EQ(q.shed(), static_cast<std::uint64_t>(summary.at("count").as_int64()));
  EXPECT_EQ(all.find("\"path\":\"/\\\"replay"), std::string::npos) << "the path's request was kept over newer ones";
}

TEST(GuiQueue, NothingIsKeptOnceClosed) {
  GuiQueue q;
  q.task([] {});  // before open
  q.open([] { return true; });
  q.task([] {});
  q.close();
  q.event("tunnel:status", "{}");
  EXPECT_TRUE(q.take().empty());

  // Not even the summary of what was shed: a wake-up still pending after
  // close must find nothing that would reach for the shell.
  GuiQueue flooded(1);
  flooded.open([] { return true; });
  flooded.event("tunnel:request", request(1, false, 3));
  flooded.event("tunnel:request", request(2, false, 3));
  ASSERT_EQ(flooded.shed(), 1u);
  flooded.close();
  EXPECT_TRUE(flooded.take().empty());
}

}  // namespace
}  // namespace pellowbank::shell
