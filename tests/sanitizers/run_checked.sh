#!/bin/sh
# run_checked.sh REPORT_DIR COMMAND [ARGUMENT...]
#
# Runs a test under a sanitizer build. Every process of the test (the test
# executable, the agent, servants, the backup server) writes its sanitizer
# reports to files under REPORT_DIR (log_path in the sanitizer options), so a
# report fails the test even when it comes from a child whose error output
# nobody reads, or whose exit code nobody checks. The reports are printed.
# A file holding only warnings of failed allocations is no report: those
# allocations fail on purpose.
dir=$1
shift
rm -rf "$dir"
mkdir -p "$dir" || exit 1
"$@"
code=$?
found=0
for report in "$dir"/*; do
  [ -f "$report" ] || continue
  # With allocator_may_return_null a failed allocation gives null and a
  # warning line: the tests that ask for impossible sizes want just that.
  grep -qv 'WARNING: [A-Za-z]*Sanitizer failed to allocate 0x[0-9a-f]* bytes' "$report" || continue
  found=1
  echo "=== sanitizer report $report"
  cat "$report"
done
if [ "$found" = 1 ]; then
  echo "=== a process of this test wrote a sanitizer report: the test fails"
  [ "$code" = 0 ] && code=1
fi
exit "$code"
