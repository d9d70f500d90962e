#pragma once
// The command-line Ask run: the whole Ask road once over the sample memos, printing what each stage made.

#include <QString>
#include <QStringList>

#include <functional>

// A list of texts as the developer commands print it: ["a", "b\n"].
QString printedList(const QStringList& entries);

// Fills the (temporary) data folder with the samples, prints the selection and the request's size, asks the
// language model with the label "ask-test" and answers the final text. print receives each stage's line.
QString runAskTest(const QString& folder, const QString& question,
                   const std::function<void(const QString&)>& print);
