# Sourced by test.sh and build_wheels.sh, which set $logs first:
#
#   step NAME COMMAND...
#       Runs COMMAND with its output in $logs/NAME.log and prints one line:
#       how long it took, or on failure the end of its log; a failed step
#       ends the script with the command's status.
step() {
    local name=$1
    shift
    local log="$logs/$name.log" start=$SECONDS status=0
    printf '%s: ' "$name"
    "$@" >"$log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        echo "FAILED (status $status) after $((SECONDS - start)) s; the end of $log:"
        tail -n 40 "$log" | sed 's/^/    /'
        echo "$(basename "$0"): $name failed (full log: $log)"
        exit "$status"
    fi
    echo "ok in $((SECONDS - start)) s"
}
