// Races on purpose, for the ThreadSanitizer run: each is one of the project's own, made the way a library
// copy, a background job or a queued call can make it, and must still be reported once the libraries' own
// reports are sorted out (expect-races.sh names the functions the reports must show).
//
// Each side waits for the other through a relaxed atomic, which ThreadSanitizer does not take for an order:
// the two accesses meet on any machine, and nothing but the race itself is between them.
#include "platform/Dispatch.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <atomic>
#include <thread>

namespace {

char buffer[4096];
int shared = 0;
int readInDirectCall = 0;
int crossQueues = 0;
QByteArray jobBytes(4096, 'a');
QByteArray threadBytes(4096, 'a');
QList<int> listed(512, 0);

void waitFor(const std::atomic<bool>& flag) {
    while (!flag.load(std::memory_order_relaxed))
        std::this_thread::yield();
}

[[gnu::noinline]] void projectWritesBuffer(std::atomic<bool>* done) {
    for (char& c : buffer)
        c = 'x';
    done->store(true, std::memory_order_relaxed);
}

[[gnu::noinline]] void jobWritesShared(std::atomic<bool>* done) {
    shared = 1;
    done->store(true, std::memory_order_relaxed);
}

// Both accesses of these are made inside Qt (its fill and its copy), each reached from the project. A report
// names the places the functions built for ThreadSanitizer were called from, so Qt is called through one.
[[gnu::noinline]] void fillBytes(QByteArray& bytes) {
    bytes.fill('x');
}

[[gnu::noinline]] QByteArray copyBytes(const char* data, qsizetype size) {
    return QByteArray(data, size);
}

[[gnu::noinline]] void jobFillsBytes(std::atomic<bool>* done) {
    fillBytes(jobBytes);
    done->store(true, std::memory_order_relaxed);
}

[[gnu::noinline]] void threadFillsBytes(std::atomic<bool>* done) {
    fillBytes(threadBytes);
    done->store(true, std::memory_order_relaxed);
}

[[gnu::noinline]] QByteArray mainCopiesBytes(const char* data, qsizetype size) {
    return copyBytes(data, size);
}

// Both accesses are made in Qt's header code, compiled into the project's, and each on a thread of the
// project's: the race is still the project's.
[[gnu::noinline]] void jobFillsList(std::atomic<bool>* done) {
    listed.fill(1);
    done->store(true, std::memory_order_relaxed);
}

[[gnu::noinline]] int mainReadsList() {
    return listed.at(listed.size() - 1);
}

[[gnu::noinline]] void jobWritesForDirectCall(std::atomic<bool>* done) {
    readInDirectCall = 1;
    done->store(true, std::memory_order_relaxed);
}

[[gnu::noinline]] int mainReadsInDirectCall(QObject* context) {
    int seen = 0;
    QMetaObject::invokeMethod(
        context, [&seen] { seen = readInDirectCall; }, Qt::DirectConnection);
    return seen;
}

// A job posts to one thread, the main thread to another: the two posts order nothing between them.
[[gnu::noinline]] void jobWritesThenPosts(QObject* onFirst, std::atomic<bool>* done) {
    crossQueues = 1;
    Dispatch::onThreadOf(onFirst, [] {});
    done->store(true, std::memory_order_relaxed);
}

[[gnu::noinline]] int mainPostsThenReads(QObject* onSecond) {
    Dispatch::onThreadOf(onSecond, [] {});
    return crossQueues;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qsizetype sizes = 0;

    // A buffer the project writes on one thread while Qt copies it on another.
    std::atomic<bool> written{false};
    std::thread writer(projectWritesBuffer, &written);
    waitFor(written);
    sizes += QByteArray(buffer, sizeof buffer).size();
    writer.join();

    // A background job's write, read on the calling thread without waiting for the job.
    std::atomic<bool> jobWrote{false};
    Dispatch::inBackground([&jobWrote] { jobWritesShared(&jobWrote); });
    waitFor(jobWrote);
    sizes += shared;

    // A byte array a job fills while the main thread copies it, and the same from a thread of the project's.
    const char* jobData = jobBytes.constData();
    const qsizetype jobSize = jobBytes.size();
    std::atomic<bool> jobFilled{false};
    Dispatch::inBackground([&jobFilled] { jobFillsBytes(&jobFilled); });
    waitFor(jobFilled);
    sizes += mainCopiesBytes(jobData, jobSize).size();
    const char* threadData = threadBytes.constData();
    const qsizetype threadSize = threadBytes.size();
    std::atomic<bool> threadFilled{false};
    std::thread filler(threadFillsBytes, &threadFilled);
    waitFor(threadFilled);
    sizes += mainCopiesBytes(threadData, threadSize).size();
    filler.join();

    // A list a job fills while the main thread reads it.
    std::atomic<bool> listFilled{false};
    Dispatch::inBackground([&listFilled] { jobFillsList(&listFilled); });
    waitFor(listFilled);
    sizes += mainReadsList();

    // A job's write read inside a direct call of Qt's.
    QObject context;
    std::atomic<bool> directWritten{false};
    Dispatch::inBackground([&directWritten] { jobWritesForDirectCall(&directWritten); });
    waitFor(directWritten);
    sizes += mainReadsInDirectCall(&context);

    // Two threads with event loops, each sent a call.
    QThread first;
    QThread second;
    QObject onFirst;
    QObject onSecond;
    onFirst.moveToThread(&first);
    onSecond.moveToThread(&second);
    first.start();
    second.start();
    std::atomic<bool> posted{false};
    Dispatch::inBackground([&onFirst, &posted] { jobWritesThenPosts(&onFirst, &posted); });
    waitFor(posted);
    sizes += mainPostsThenReads(&onSecond);

    Dispatch::waitForBackground(60);
    first.quit();
    second.quit();
    first.wait();
    second.wait();
    return sizes > 0 ? 0 : 1;
}
