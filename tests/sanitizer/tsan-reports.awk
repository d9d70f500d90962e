# Sorts the reports ThreadSanitizer wrote for one test. Qt, GLib and the other libraries the project links are
# not built for ThreadSanitizer: it does not see their own locks and atomics, only what their calls into the C
# library do, so it reports races between two of their own accesses that their own locks order. A data race
# whose every access is made inside such a library (the first frame past the sanitizer's own is a library's)
# is theirs, and is counted. Any other report has an access made by the project's code, also where the
# project calls into a library that copies its buffer, and is printed in full; then the test fails.
# Reports of other kinds than data races are the project's too: the libraries' own are named in tsan.supp.
function flush() {
    if (text == "") return
    if (kind == "data race" && accesses > 0 && ours == 0) theirs++
    else { printf "%s", text; mine++ }
    text = ""; kind = ""; accesses = 0; ours = 0; inAccess = 0; seenTop = 0
}
/^WARNING: ThreadSanitizer: / {
    flush()
    kind = $0; sub(/^WARNING: ThreadSanitizer: /, "", kind); sub(/ \(pid=.*$/, "", kind)
    text = $0 "\n"; next
}
text == "" { next }
{ text = text $0 "\n" }
/^SUMMARY: ThreadSanitizer/ { flush(); next }
/^  (Previous )?([Ww]rite|[Rr]ead|[Aa]tomic) / { accesses++; inAccess = 1; seenTop = 0; next }
/^  [^ ]/ { inAccess = 0; next }
inAccess && !seenTop && /^    \[failed to restore the stack\]/ { ours++; seenTop = 1; next }
inAccess && !seenTop && /^    #[0-9]+ / {
    module = $NF; sub(/^\(/, "", module); sub(/\+0x[0-9a-f]+\)$/, "", module)
    if (module ~ /^libtsan\.so/) next
    seenTop = 1
    if (module !~ /^(lib[^ ]*\.so[.0-9]*|ld-linux[^ ]*)$/) ours++
}
END {
    flush()
    if (theirs > 0) printf "ThreadSanitizer: %d race reports made inside the libraries alone, left to them\n", theirs
    exit mine > 0 ? 66 : 0
}
