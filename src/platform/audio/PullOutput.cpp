#include "PullOutput.h"

#include "AudioOutput.h"

#include <algorithm>
#include <chrono>

namespace {

// A decoder that has not caught up within this time never will: the mix
// goes on with what is there (an underrun, as on a sound card).
constexpr auto kDecodeWait = std::chrono::seconds(5);

} // namespace

PullOutput::PullOutput(AudioOutput& out, int rate, int period, bool cue)
    : m_out(out), m_rate(std::max(rate, 1)), m_period(std::max(period, 1)), m_cue(cue)
{
}

void PullOutput::process(float* out, int frames, float* cue)
{
    if (!m_cue)
        cue = nullptr;
    for (int done = 0; done < frames;) {
        const int n = std::min(frames - done, m_period);
        float* at = out + std::size_t(done) * AudioOutput::kChannels;
        float* cueAt = cue ? cue + std::size_t(done) * AudioOutput::kChannels : nullptr;
        if (live()) {
            m_out.waitDecoded(unsigned(n), kDecodeWait);
            m_out.render(at, unsigned(n), 0, 0, cueAt);
        } else {
            std::fill(at, at + std::size_t(n) * AudioOutput::kChannels, 0.0f);
            if (cueAt)
                std::fill(cueAt, cueAt + std::size_t(n) * AudioOutput::kChannels, 0.0f);
        }
        done += n;
    }
}
