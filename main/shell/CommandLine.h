#pragma once
// The command-line switch table: rows tested from top to bottom, the first that matches runs and ends the
// process with its exit status.

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace CommandLine {

enum class Form {
    presence,  // the switch is anywhere in the arguments
    withValue, // the first occurrence is followed by one more argument, which is the value
};

// What the row's command needs of the desktop: nothing (a core application object only), or windows.
// "prohibited" and "accessory" both allow windows to be built; no command of either kind shows a Dock icon
// on this desktop, so the difference is only recorded.
enum class Policy { untouched, accessory, prohibited };

struct Row {
    QStringList switches; // any one of them matches
    Form form = Form::presence;
    QString guard; // when set: ORVALIN_DATA_DIR must be set and not empty, else this is printed, exit 2
    Policy policy = Policy::untouched;
    std::function<int(const QString& value)> run; // answers the exit status
    bool windows = false; // builds windows even when it leaves the policy untouched
};

struct Match {
    const Row* row = nullptr;
    QString value;
};

// The first row that matches the arguments (the program path first, never matched).
std::optional<Match> firstMatch(const QStringList& args, const std::vector<Row>& table);
// Whether the guard lets the command run: the data folder variable is set and not empty.
bool guardPasses(const QString& dataDirVariable);

} // namespace CommandLine
