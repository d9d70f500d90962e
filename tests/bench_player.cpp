// How the voice player's start and memory depend on the recording's length. For a one-minute and a one-hour
// recording (mono AAC at 44.1 kHz, as the recorder writes them), each in a process of its own, on a sound
// server of the benchmark's own: how long showing the memo held the window, the time from Space to the first
// sound the server plays, the time from a seek to a minute before the end to its sound, and how much the
// resident memory grew (peak, while shown, and after the window closed). Usage: bench_player [hours ...]
// (default 1/60 and 1).

#include "sound_server.h"
#include "store_fixture.h"
#include "test_support.h"
#include "tone_recording.h"

#include "browser/DetailWindow.h"
#include "platform/Dispatch.h"
#include "platform/Memory.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

namespace {

double ms(const QElapsedTimer& timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

void resetPeak() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// One recording of that many hours: shown, played, sought, closed.
int measure(double hours) {
    QTemporaryDir folder;
    SoundServer server(folder.path());
    if (const auto why = server.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(*why));
        return 1;
    }
    if (!server.addOutput(QStringLiteral("speakers")) ||
        !SoundServer::pactl({QStringLiteral("set-default-sink"), QStringLiteral("speakers")})) {
        std::fprintf(stderr, "no output\n");
        return 1;
    }
    ScratchStore store;
    setLogURL(folder.path() + "/bench.log");
    Item voice =
        Store::newItem(QDateTime::currentDateTimeUtc(), ItemKind::voice, SourceContext{}, LinkStrength::none);
    voice.voiceFile = ItemFile::voice;
    voice.transcript = QStringLiteral("길게");
    voice.transcriptStatus = QStringLiteral("done");
    voice = Store::writeMeta(voice);
    const double seconds = hours * 3600;
    QElapsedTimer timer;
    timer.start();
    if (!writeTones(voice.dir + "/" + ItemFile::voice, seconds, {{0, 1, 440}, {seconds - 60, 1, 440}})) {
        std::fprintf(stderr, "recording not written\n");
        return 1;
    }
    const double written = ms(timer);
    Memory::giveBack();

    const qint64 before = statusKB("VmRSS:");
    resetPeak();
    DetailWindow window;
    window.makePlayer = [](const QString& path) { return AudioPlayers::open(path); };
    timer.restart();
    window.show(voice, {voice});
    const double shown = ms(timer);
    timer.restart();
    QTest::keyClick(window.window, Qt::Key_Space);
    // The position moves once the server plays.
    const bool sounded = Dispatch::runLoopUntil(
        [&] { return window.audioPlayer() && window.audioPlayer()->currentTime() > 0; }, 60);
    const double firstSound = ms(timer);
    Dispatch::runLoopFor(1);
    timer.restart();
    window.sliderView()->setValue(int((seconds - 60) * 1000));
    const bool sought = Dispatch::runLoopUntil(
        [&] { return window.isPlaying() && window.audioPlayer()->currentTime() > seconds - 59.9; }, 60);
    const double seekSound = ms(timer);
    Dispatch::runLoopFor(1);
    const qint64 playing = statusKB("VmRSS:");
    window.performClose();
    Dispatch::runLoopFor(0.5);
    Memory::giveBack();
    const qint64 closed = statusKB("VmRSS:");
    const qint64 peak = statusKB("VmHWM:");
    std::printf("%8.0f s recording (written in %.1f s): show held the window %.1f ms; Space to first sound "
                "%s%.0f ms; seek to a minute before the end to its sound %s%.0f ms; memory +%lld MB peak, "
                "+%lld MB while shown, +%lld MB after closing\n",
                seconds, written / 1000, shown, sounded ? "" : "(none) ", firstSound, sought ? "" : "(none) ",
                seekSound, (peak - before) / 1024, (playing - before) / 1024, (closed - before) / 1024);
    std::fflush(stdout);
    return sounded && sought ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    Memory::keepHoldSmall();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStringList hours;
    for (int i = 1; i < argc; ++i)
        hours << QString::fromLocal8Bit(argv[i]);
    if (qEnvironmentVariableIsSet("BENCH_PLAYER_ONE"))
        return measure(hours.value(0).toDouble());
    if (hours.isEmpty())
        hours = {QString::number(1.0 / 60), QStringLiteral("1")};
    int failed = 0;
    // Each length in a process of its own, so one's memory does not count in the other's.
    for (const QString& h : hours) {
        QProcess run;
        run.setProcessChannelMode(QProcess::ForwardedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("BENCH_PLAYER_ONE"), QStringLiteral("1"));
        run.setProcessEnvironment(environment);
        run.start(QCoreApplication::applicationFilePath(), {h});
        if (!run.waitForFinished(-1) || run.exitCode() != 0)
            ++failed;
    }
    return failed;
}
