#!/bin/sh
# WebKitWebDriver starts this in place of the program (the binary named in the
# session's capabilities); it runs the program and records how it ended, so a
# test can check the exit status of a window it did not start itself.
"$PB_E2E_APP" "$@"
status=$?
echo "$status" > "$PB_E2E_STATUS"
exit "$status"
