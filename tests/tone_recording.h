#pragma once
// Recordings for the player's tests: ".m4a" files, silent but for short tones, written a second at a time so
// that an hour costs no more memory than a minute.

#include "platform/AudioFile.h"

#include <QString>

#include <cmath>
#include <vector>

// A tone in a recording: from `at` for `seconds`, at `hz`.
struct Tone {
    double at;
    double seconds;
    double hz;
};

// An ".m4a" recording of that length, silent but for the tones, made at 8 kHz and written as mono AAC at the
// rate and bit rate given (the recorder's by default).
inline bool writeTones(const QString& path, double seconds, const std::vector<Tone>& tones,
                       AacSettings settings = {}) {
    constexpr int rate = 8000;
    AacWriter writer;
    if (!writer.open(path, rate, 1, PcmFormat::int16, settings).ok)
        return false;
    const qint64 total = qint64(seconds * rate);
    std::vector<qint16> samples;
    for (qint64 from = 0; from < total; from += rate) {
        const qint64 to = std::min<qint64>(from + rate, total);
        samples.assign(size_t(to - from), 0);
        for (const Tone& tone : tones)
            for (qint64 i = std::max(from, qint64(tone.at * rate));
                 i < std::min(to, qint64((tone.at + tone.seconds) * rate)); ++i)
                samples[size_t(i - from)] = qint16(8000 * std::sin(2 * M_PI * tone.hz * double(i) / rate));
        if (!writer.write(reinterpret_cast<const char*>(samples.data()), qint64(samples.size()) * 2).ok)
            return false;
    }
    return writer.finish().ok;
}
