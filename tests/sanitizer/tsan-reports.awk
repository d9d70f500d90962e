# Sorts the reports ThreadSanitizer wrote for one test. Qt, GLib and the other libraries the project links are
# not built for ThreadSanitizer: it does not see their own locks and atomics, only what their calls into the C
# library do, so it reports races between two of their own accesses that their own locks order.
#
# A stack in a report is the access's place (the first frame past the sanitizer's own), then the places the
# functions built for ThreadSanitizer were called from, innermost first: only the project's code is built for
# it, so an access with any frame under its place was reached from the project's code. A data race is the
# project's when one of its accesses is made by the project's code, and also when every access is made inside
# a library but each was reached from the project's code: a Qt object two of the project's threads share
# without a lock (a job fills a byte array the main thread copies) is met only inside Qt. It is left to the
# libraries when one of its accesses was made on a thread of a library's own, never reached from the project
# (Qt's D-Bus thread freeing a message, Qt's pool painting a picture), and the other inside a library: in its
# binary, or in the code of its headers that the project's compiles in (a string's size read where the project
# compares it). It is also theirs when every access is made inside a library's binary and comes through a
# hand-over that Dispatch tells ThreadSanitizer about (a job of the pool,
# a call queued on an event loop: the frame runHandedOver; for the event Qt makes of a queued call, the frame
# Dispatch::onThreadOf where it is posted and Qt's own delivery of posted events where it is freed): the work
# on either side is the project's, but what meets inside a library there is the library's own state, ordered
# by its locks.
#
# A data race one of whose stacks the sanitizer could no longer restore (a busy machine outruns its bounded
# history) is the libraries' only when every other access is wholly inside a library, never reached from the
# project (Qt's own threads, painting or on the bus): one whose known stack reaches a frame of the project's,
# or both stacks lost, is the project's.
#
# A lock-order report is the libraries' when every acquisition in it is made inside a library (libdbus takes
# its own locks in both orders); a cycle through a lock of the project's, also one taken in a library's
# callback, is the project's. Reports of other kinds, and the sanitizer's own end of a process, are the
# project's: the libraries' own are in tsan.supp.
function flush() {
    if (text == "") return
    theirsNow = 0
    if (kind == "data race" && lost > 0)
        theirsNow = lost < accesses && reached == 0 && ours == 0
    else if (kind == "data race")
        theirsNow = accesses > 0 && ((reached < accesses && ownCode == 0) || (ours == 0 && handed == accesses))
    else if (kind ~ /^lock-order-inversion/)
        theirsNow = accesses > 0 && ours == 0
    if (theirsNow) theirs++
    else { printf "%s", text; mine++ }
    text = ""; kind = ""; accesses = 0; ours = 0; ownCode = 0; reached = 0; handed = 0; lost = 0; inAccess = 0
}
function endAccess() {
    if (!inAccess) return
    if (projectFrame) reached++
    if (handOverFrame) handed++
    inAccess = 0
}
/^WARNING: ThreadSanitizer: / {
    flush()
    kind = $0; sub(/^WARNING: ThreadSanitizer: /, "", kind); sub(/ \(pid=.*$/, "", kind)
    text = $0 "\n"; next
}
# The sanitizer's own end of the process (a crash, a fork it cannot follow): with exitcode=0 the process would
# end as if it had passed.
/^==[0-9]+==(ERROR: )?ThreadSanitizer: / {
    flush()
    kind = "fatal"; text = $0 "\n"; next
}
text == "" { next }
{ text = text $0 "\n" }
/^SUMMARY: ThreadSanitizer/ { endAccess(); flush(); next }
# An access of a data race, or an acquisition of a lock-order report ("Mutex M1 acquired here while holding
# mutex M0", "Mutex M0 previously acquired by the same thread here").
/^  (Previous )?([Ww]rite|[Rr]ead|[Aa]tomic) |^  Mutex M[0-9]+ (previously )?acquired / {
    endAccess()
    accesses++; inAccess = 1; seenTop = 0; projectFrame = 0; handOverFrame = 0; next
}
/^  [^ ]/ { endAccess(); next }
# A stack the sanitizer no longer had (its history is bounded): nothing is known of where that access was.
inAccess && !seenTop && /^    \[failed to restore the stack\]/ { lost++; seenTop = 1; next }
inAccess && /^    #[0-9]+ / {
    module = $NF; sub(/^\(/, "", module); sub(/\+0x[0-9a-f]+\)$/, "", module)
    if (!seenTop && module ~ /^libtsan\.so/) next
    if (!seenTop) {
        if (module !~ /^(lib[^ ]*\.so[.0-9]*|ld-linux[^ ]*)$/) {
            ours++
            # The project's binary holds the libraries' header code too (the file is the field before the module).
            if ($(NF - 1) !~ /^\/usr\/include\//) ownCode++
        }
        # Qt's event queue handing out and freeing its own events: the receiving side of a queued call.
        else if ($0 ~ / QCoreApplicationPrivate::sendPostedEvents\(/) handOverFrame = 1
        seenTop = 1
        next
    }
    projectFrame = 1
    # The work handed over, and the sending side of a call queued on an event loop, where Qt makes its event.
    if ($0 ~ /[ :]runHandedOver[ (]/ || $0 ~ / Dispatch::onThreadOf\(/) handOverFrame = 1
}
END {
    endAccess()
    flush()
    if (theirs > 0) printf "ThreadSanitizer: %d reports of the libraries alone, left to them\n", theirs
    exit mine > 0 ? 66 : 0
}
