// An output driven by its user instead of a sound card or a clock: each call
// of process() runs the mix of the audio callback (the voices, their rings,
// positions, fades and end flags) into the caller's buffer, for as many
// frames as asked. For tests and measurements without any device:
//
//     auto pull = std::make_unique<PullOutput>(AudioOutput::instance(), 48000, 256);
//     PullOutput* out = pull.get();
//     AudioOutput::instance().useBackend(std::move(pull));
//     MediaPlayer p; p.SetFileName(...); p.Open(); p.Play();
//     out->process(buffer, frames); // interleaved stereo
//
// Before it mixes, process() waits (bounded) until every sound that plays
// has the frames asked for decoded, as an offline render does, so that what
// it returns does not depend on how fast the machine decodes.
#pragma once

#include "OutputBackend.h"

class AudioOutput;

class PullOutput final : public OutputBackend {
public:
    // rate: the output's rate, to which files are converted; period: the
    // largest number of frames mixed at once (process splits larger calls);
    // cue: it has a pre-listen bus, pulled with the main output
    PullOutput(AudioOutput& out, int rate, int period, bool cue = false);

    QString name() const override { return QStringLiteral("pull"); }
    bool replaceable() const override { return false; }
    bool clocked() const override { return false; }
    int rate() const override { return m_rate; }
    int period() const override { return m_period; }
    bool hasCue() const override { return m_cue; }
    bool closeBounded(std::chrono::milliseconds, bool) override { return true; }

    // Mixes the next frames into out (frames * 2 floats, interleaved
    // stereo), and the pre-listen bus's into cue when given (the same
    // shape; only for an output made with a cue bus). Silence while this
    // output is not the one in use. One caller at a time; never on the
    // thread of another output's callback.
    void process(float* out, int frames, float* cue = nullptr);

private:
    AudioOutput& m_out;
    int m_rate;
    int m_period;
    bool m_cue;
};
