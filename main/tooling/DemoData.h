#pragma once
// The demo edition's sample world: seeding an empty data folder, the fake Stickies folder and fake home
// inside it, the reset to the first-launch state, the scripted Ask answers and the sample screenshots.
// Everything runs on the main thread and ignores file errors.

#include "foundation/Item.h"

#include <QDateTime>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace DemoData {

// The two questions of the seeded Ask history, in order.
const QStringList& sampleQuestions();
// The entries of the data folder a reset removes, in order.
const QStringList& resetList();

using Clips = std::optional<QList<std::optional<QString>>>;

// Seeds when the store holds no memo at all (removed ones, notes and stickies count), then makes sure the
// fake Stickies folder exists.
void seedIfEmpty(const QDateTime& now = QDateTime::currentDateTimeUtc());
// Seeds unconditionally; clips go on the voice memos with a transcript, by position (absent: the two
// application resources).
void seed(const QDateTime& now = QDateTime::currentDateTimeUtc(), const Clips& clips = std::nullopt);
// Empties the demo data and seeds again. Only a data folder that carries the demo marker is emptied.
void reset(const QDateTime& now = QDateTime::currentDateTimeUtc(), const Clips& clips = std::nullopt);
void ensureStickiesFolder(const QDateTime& now = QDateTime::currentDateTimeUtc());
void ensureFakeHome(const QDateTime& now = QDateTime::currentDateTimeUtc());

// The scripted reply for the question over the memos Ask picked: {"answer":…,"used":[…]}.
QString scriptedAnswer(const QString& question, const QList<Item>& picked);
// Delivers scriptedAnswer 0.6 seconds later on the main thread.
void responder(const QString& question, const QList<Item>& picked,
               const std::function<void(std::optional<QString>)>& completion);

// Writes a new sample screenshot into the data folder's "demo-shots"; answers its path.
QString sampleShot();
QImage sampleImage();
// The application resource "demo-voice-<n>.m4a", when it is there.
std::optional<QString> voiceClip(int n);
// The application resource "sample-shot.png", when it is there.
std::optional<QString> sampleShotURL();

} // namespace DemoData
