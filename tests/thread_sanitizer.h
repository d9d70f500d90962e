#pragma once
// ThreadSanitizer cannot follow a child process that Qt 6.4's QProcess starts with vfork (the child runs in
// the parent's memory, under the parent's sanitizer state, and the parent dies at its next new thread), nor a
// forked child that runs threads: a test function that starts one is left out of that run, saying why. The
// rest of its program still runs.

#include <QTest>

#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_THREAD_SANITIZER(why) QSKIP("left out under ThreadSanitizer: " why)
#else
#define SKIP_UNDER_THREAD_SANITIZER(why) static_cast<void>(0)
#endif
