#include "tunnel/report.hpp"

#include <cstdio>
#include <string>

namespace pellowbank::bench::tunnel {

namespace {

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
    const Point& d = direct.fresh[i];
    std::printf("  GET c=%-3d %7.0f req/s p50 %6.0f us p99 %6.0f us | direct, new connection each %7.0f req/s"
                " | ratio %.2f, added p50 %.0f us\n",
                kConcurrency[i], t.rps, t.p50us, t.p99us, d.rps, d.rps > 0 ? t.rps / d.rps : 0, t.p50us - d.p50us);
    std::printf("            CPU/request: %s\n", cpuText(t.cpu).c_str());
  }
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

}  // namespace pellowbank::bench::tunnel
