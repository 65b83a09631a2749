/*
 * Formats measured figures as text on standard output and measures nothing itself. The same index
 * i selects a concurrency in kConcurrency and the matching point in each small and fresh vector,
 * so these must be filled in the same order. Figures that are zero or negative count as not
 * measured in the two comparison tables: printTable shows a dash for them, while printCaptureCost
 * leaves the row out. Failed requests or reconnects do not hide a figure; they add a note that it
 * does not count.
 */
#include "tunnel/report.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace pellowbank::bench::tunnel {

namespace {

// Joins the parts that were measured; a negative value means no measurement, while zero is
// printed. With client 41.6, server -1, site 12 and load -1 the text is "client 42 us, site 12
// us".
std::string cpuText(const CpuPerRequest& c) {
  std::string out;
  auto add = [&](const char* who, double us) {
    if (us < 0) return;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%s %.0f us", out.empty() ? "" : ", ", who, us);
    out += buf;
  };
  add("client", c.client);
  add("server", c.server);
  add("site", c.site);
  add("load", c.load);
  return out;
}

}  // namespace

void printDirect(const Figures& d) {
  std::printf("\ndirect to the local site (keep-alive | a new connection per request)\n");
  for (std::size_t i = 0; i < d.small.size() && i < d.fresh.size(); ++i)
    std::printf("  GET c=%-3d %7.0f req/s p50 %6.0f us, CPU/request: %s | %7.0f req/s p50 %6.0f us, CPU/request: %s\n",
                kConcurrency[i], d.small[i].rps, d.small[i].p50us, cpuText(d.small[i].cpu).c_str(), d.fresh[i].rps,
                d.fresh[i].p50us, cpuText(d.fresh[i].cpu).c_str());
}

void printFigures(const char* label, const Figures& f, const Figures& direct) {
  std::printf("\n%s\n", label);
  for (std::size_t i = 0; i < f.small.size(); ++i) {
    const Point& t = f.small[i];
    // The tunnel is compared with the direct run that opens a connection per request, not with the
    // keep-alive one. direct.fresh must have at least as many points as f.small. For example, 5000
    // req/s against 20000 gives a ratio of 0.25, and a p50 of 400 us against 150 an added 250 us.
    const Point& d = direct.fresh[i];
    std::printf("  GET c=%-3d %7.0f req/s p50 %6.0f us p99 %6.0f us | direct, new connection each %7.0f req/s"
                " | ratio %.2f, added p50 %.0f us\n",
                kConcurrency[i], t.rps, t.p50us, t.p99us, d.rps, d.rps > 0 ? t.rps / d.rps : 0, t.p50us - d.p50us);
    std::printf("            CPU/request: %s\n", cpuText(t.cpu).c_str());
  }
  // Both transfer lines are left out when no transfer was measured; a missing direct figure gives
  // a ratio of 0 instead of a division by zero.
  if (f.down > 0 || f.up > 0 || direct.down > 0) {
    std::printf("  download %6.0f MB/s | direct %6.0f MB/s | ratio %.2f\n", f.down, direct.down,
                direct.down > 0 ? f.down / direct.down : 0);
    std::printf("  upload   %6.0f MB/s | direct %6.0f MB/s | ratio %.2f\n", f.up, direct.up,
                direct.up > 0 ? f.up / direct.up : 0);
  }
  std::printf("  failed requests %ld, reconnects %d%s\n", f.failed, f.reconnects,
              f.failed || f.reconnects ? "  <- these figures do not count" : "");
  std::fflush(stdout);
}

void printTable(const Figures& direct, const std::vector<Column>& cols, int ours, int reference, int inFlight) {
  // Both indices are needed for the ratio column. They count from 0, while the printed column
  // numbers count from 1.
  const bool ratio = ours >= 0 && reference >= 0;
  std::printf("\nside by side (direct: a new connection per request for the GETs)\n");
  for (std::size_t i = 0; i < cols.size(); ++i) std::printf("  (%zu) %s\n", i + 1, cols[i].label.c_str());
  if (ratio)
    std::printf("  ours/reference: (%d) against (%d), the same server; above 1 is faster, for memory below 1 is"
                " smaller\n", ours + 1, reference + 1);
  std::printf("  %-32s %9s", "", "direct");
  for (std::size_t i = 0; i < cols.size(); ++i) std::printf(" %9s", ("(" + std::to_string(i + 1) + ")").c_str());
  std::printf("%s\n", ratio ? "  ours/reference" : "");
  // One row: the direct figure (negative: none), each column's, the ratio.
  auto row = [&](const std::string& name, double d, auto value, int decimals) {
    // A figure that is not above zero becomes "-", so an unmeasured point keeps its place and the
    // columns stay aligned. The direct cell differs: a negative d leaves it blank, for rows that
    // have no direct figure at all.
    auto cell = [&](double v) {
      char buf[32] = "-";
      if (v > 0) std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
      std::printf(" %9s", buf);
    };
    std::printf("  %-32s", name.c_str());
    if (d >= 0) cell(d);
    else std::printf(" %9s", "");
    for (const Column& c : cols) cell(value(c));
    // Without both figures the ratio is left off, which also avoids dividing by zero.
    if (ratio && value(cols[ours]) > 0 && value(cols[reference]) > 0)
      std::printf("  %.2f", value(cols[ours]) / value(cols[reference]));
    std::printf("\n");
  };
  // The rows follow the direct points. A column with fewer points gives 0.0, which is printed as
  // "-".
  for (std::size_t i = 0; i < direct.fresh.size(); ++i)
    row("GET c=" + std::to_string(kConcurrency[i]) + ", req/s", direct.fresh[i].rps,
        [&](const Column& c) { return i < c.figures.small.size() ? c.figures.small[i].rps : 0.0; }, 0);
  if (ratio) {
    // What bounds ours/reference: with the same server, site and load
    // generator sharing the machine, a client that cost no CPU at all would
    // be faster than the reference one only by the share of the CPU per
    // request that the reference client spends.
    std::printf("  %-32s", "ceiling of ours/reference");
    for (std::size_t i = 0; i < direct.fresh.size() && i < cols[reference].figures.small.size(); ++i) {
      const CpuPerRequest& cpu = cols[reference].figures.small[i].cpu;
      // An unmeasured part is negative and must not lower the sum, so it counts as 0. With server
      // 40, site 20, load 10 and client 30 us, others is 70 and the ceiling 100 / 70 = 1.43.
      double others = std::max(cpu.server, 0.0) + std::max(cpu.site, 0.0) + std::max(cpu.load, 0.0);
      if (cpu.client > 0 && others > 0)
        std::printf("  c=%d %.2f", kConcurrency[i], (others + cpu.client) / others);
    }
    std::printf("  (a client of no CPU, by (%d)'s CPU per request)\n", reference + 1);
  }
  if (direct.down > 0) {
    row("download, MB/s", direct.down, [](const Column& c) { return c.figures.down; }, 0);
    row("upload, MB/s", direct.up, [](const Column& c) { return c.figures.up; }, 0);
  }
  bool memory = false;
  for (const Column& c : cols) memory = memory || c.memory.heldKiB > 0;
  // The row appears when at least one column has a memory figure. heldKiB is -1 where it was not
  // measured, which stays negative after the division and so prints "-"; 51200 KiB prints as 50.0.
  if (memory)
    row("client MB, " + std::to_string(inFlight) + " in progress", -1,
        [](const Column& c) { return c.memory.heldKiB / 1024.0; }, 1);
  bool failed = false;
  for (const Column& c : cols) failed = failed || c.figures.failed || c.figures.reconnects;
  if (failed) std::printf("  (a column had failed requests or reconnects: see its section; its figures do not count)\n");
  std::fflush(stdout);
}

void printCaptureCost(const Column& off, const Column& on, int inFlight) {
  std::printf("\ncapture's cost: off is %s, on is %s\n", off.label.c_str(), on.label.c_str());
  std::printf("  %-34s %9s %9s  %s\n", "", "off", "on", "on/off");
  // The ratio is on/off, so its good direction depends on the row: 20000 req/s falling to 18000
  // gives 0.90, and a p50 rising from 100 to 115 us gives 1.15, both a cost.
  auto row = [](const std::string& name, double a, double b, int decimals) {
    if (a <= 0 || b <= 0) return;
    std::printf("  %-34s %9.*f %9.*f  %.2f\n", name.c_str(), decimals, a, decimals, b, b / a);
  };
  for (std::size_t i = 0; i < off.figures.small.size() && i < on.figures.small.size(); ++i) {
    const Point &a = off.figures.small[i], &b = on.figures.small[i];
    const std::string at = "GET c=" + std::to_string(kConcurrency[i]);
    row(at + ", req/s", a.rps, b.rps, 0);
    row(at + ", p50 us", a.p50us, b.p50us, 0);
    row(at + ", client CPU/request us", a.cpu.client, b.cpu.client, 0);
  }
  row("download, MB/s", off.figures.down, on.figures.down, 0);
  row("upload, MB/s", off.figures.up, on.figures.up, 0);
  row("client MB, " + std::to_string(inFlight) + " in progress", off.memory.heldKiB / 1024.0, on.memory.heldKiB / 1024.0,
      1);
  if (off.figures.failed || off.figures.reconnects || on.figures.failed || on.figures.reconnects)
    std::printf("  (failed requests or reconnects in one of them: see its section; these figures do not count)\n");
  std::fflush(stdout);
}

}  // namespace pellowbank::bench::tunnel
