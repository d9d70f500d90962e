#pragma once
// The one-file transcription of the command line: prints the backend, transcribes while the GUI thread's
// event loop keeps running, then prints the backend that ran and the text.

#include <QString>

#include <functional>

// Answers the exit status: 0 with a text, 1 without. Each printed line goes to print.
int runTranscribe(const QString& path, const std::function<void(const QString& line)>& print);
