/*
 * Runs one transcription for the command line and blocks until its completion has run, printing
 * the chosen backend, the backend that ran and the text.
 */
#include "capture/TranscribeCommand.h"

#include "capture/Transcriber.h"
#include "platform/Dispatch.h"

#include <QFileInfo>

#include <memory>
#include <optional>

int runTranscribe(const QString& path, const std::function<void(const QString&)>& print) {
    print(QStringLiteral("backend: ") + Transcriber::toString(Transcriber::available()));
    // The completion holds its own shares of the flag and the result, so both stay valid for as
    // long as Transcriber keeps the closure.
    auto done = std::make_shared<bool>(false);
    auto result = std::make_shared<std::optional<QString>>();
    Transcriber::transcribe(QFileInfo(path).absoluteFilePath(),
                            [done, result, print](std::optional<QString> text, Transcriber::Backend backend) {
                                *result = text;
                                print(QStringLiteral("via: ") + Transcriber::toString(backend));
                                *done = true;
                            });
    // The answer arrives on this thread's event loop: keep it running in short slices, with no overall limit.
    while (!*done)
        Dispatch::runLoopFor(0.1);
    // With no text, the literal "(failed)" is printed in its place.
    print(result->value_or(QStringLiteral("(failed)")));
    return result->has_value() ? 0 : 1;
}
