// The disc id: CCd against libdiscid on the same tables of contents, the same work on both
// sides, measured side by side in one run and printed as ratios. Each figure is the best
// of several rounds, the rounds of the contenders interleaved, so that a busy machine
// slows all alike. The goal is said met or not met; missed, the program ends with 1.
#include "disc/ccd.h"
#include "disc/cdio/cdio_device.h"
#include "disc/fake/scripted_device.h"
#include "support/disc_image.h"

#include <discid/discid.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class NoMessageBox : public tracklore::MessageBox {
public:
    void Show(std::string_view, std::uint32_t, std::string_view) override {}
};

// Keeps results alive so that the work is not optimised away.
std::size_t g_sink = 0;

double NanosPerCall(const std::function<void()>& work, int calls) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) work();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

std::vector<double> BestOf(const std::vector<std::function<void()>>& contenders, int calls, int rounds) {
    std::vector<double> best(contenders.size(), 1e300);
    for (int r = 0; r < rounds; ++r)
        for (std::size_t c = 0; c < contenders.size(); ++c)
            best[c] = std::min(best[c], NanosPerCall(contenders[c], calls));
    return best;
}

} // namespace

int main() {
    // The goal compares the same work on both sides: the CDDB disc id from a table of
    // contents. The query command and the reading of an image are shown beside it, ours
    // alone.
    constexpr double kGoal = 2.00;
    std::printf("%-16s %12s %12s %10s %12s %12s\n", "disc", "libdiscid", "CCd", "CCd/lib", "CCd+query",
                "CCd+image");
    bool met = true;
    for (const char* name : {"one.cue", "two.cue", "twelve.cue", "ninety-nine.cue", "enhanced.cue"}) {
        const tracklore::testing::DiscImage image(name);
        const auto& toc = image.toc();
        const std::string path = image.path().string();

        std::vector<int> offsets{static_cast<int>(toc.leadOut)};
        for (std::uint32_t o : toc.offsets) offsets.push_back(static_cast<int>(o));
        const int last = static_cast<int>(toc.offsets.size());

        tracklore::fake::ScriptedDevice memory = tracklore::fake::ScriptedDevice::FromFrames(toc.offsets, toc.leadOut);
        memory.record = false;
        NoMessageBox box;

        const auto libdiscid = [&] {
            DiscId* d = discid_new();
            discid_put(d, 1, last, offsets.data());
            g_sink += std::string(discid_get_freedb_id(d)).size();
            discid_free(d);
        };
        const auto ccd = [&] {
            tracklore::CCd cd(memory, box);
            cd.Init("D:");
            g_sink += cd.DiscID().size();
        };
        const auto withQuery = [&] {
            tracklore::CCd cd(memory, box);
            cd.Init("D:");
            g_sink += cd.QueryString().size() + cd.DiscID().size();
        };
        const auto fromImage = [&] {
            tracklore::CdioDevice device;
            tracklore::CCd cd(device, box);
            cd.Init(path);
            g_sink += cd.QueryString().size() + cd.DiscID().size();
        };

        const auto fast = BestOf({libdiscid, ccd, withQuery}, 20000, 7);
        const auto slow = BestOf({fromImage}, 500, 5);
        const double ratio = fast[1] / fast[0];
        met = met && ratio <= kGoal;
        std::printf("%-16s %10.0fns %10.0fns %9.2fx %10.0fns %10.0fns%s\n", name, fast[0], fast[1], ratio, fast[2],
                    slow[0], ratio <= kGoal ? "" : "  over the goal");
    }
    std::printf("\nlibdiscid: discid_put and discid_get_freedb_id on the table; CCd: the same id, read\n"
                "through the device operations from a table in memory; CCd+query: that and the query\n"
                "command; CCd+image: both, reading the cue sheet and its data files' lengths first.\n"
                "Best of 7 rounds of 20,000 calls (the image: 5 of 500), the contenders interleaved.\n\n");
    std::printf("goal: CCd/lib <= %.2fx on every disc: %s\n", kGoal, met ? "met" : "not met");
    return met && g_sink != 0 ? 0 : 1;  // the sink is never 0; reading it keeps the work
}
