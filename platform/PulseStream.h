#pragma once
// What the recorder and the player share of the sound server's streams.

#include <pulse/pulseaudio.h>

namespace PulseStream {

// The state callback of a stream given up while the server was still making it (it cannot be disconnected
// then): disconnected the moment it comes up, our reference let go at its end. Answers true when libpulse
// gave up waiting for the server, which may still make the stream: only the end of the connection ends it
// then, so the caller makes a connection anew.
inline bool settleAbandoned(pa_stream* s) {
    bool renew = false;
    switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
        pa_stream_disconnect(s);
        break;
    case PA_STREAM_FAILED:
        renew = pa_context_errno(pa_stream_get_context(s)) == PA_ERR_TIMEOUT;
        [[fallthrough]];
    case PA_STREAM_TERMINATED:
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_unref(s);
        break;
    default:
        break;
    }
    return renew;
}

} // namespace PulseStream
