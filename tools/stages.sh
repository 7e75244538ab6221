# Sourced by the test command: runs its stages, keeps the time and the outcome of each, and
# prints them at the end.
#
#   stage_run NAME COMMAND...                run a stage in the foreground; returns its status
#   stage_background NAME LOG COMMAND...     start a stage beside the others, its output in LOG
#   stage_wait LOG                           wait for the background stage, then print LOG
#   stage_exit                               wait for what still runs, print the times, exit
#                                            (non-zero when any stage failed)

STAGE_NAMES=()
STAGE_SECONDS=()
STAGE_RESULTS=()
STAGE_FAILED=0
STAGE_START=$SECONDS
STAGE_BACKGROUND_PID=""
STAGE_BACKGROUND_NAME=""
STAGE_BACKGROUND_LOG=""
STAGE_BACKGROUND_START=0

stage_record() {  # NAME SECONDS STATUS
  STAGE_NAMES+=("$1")
  STAGE_SECONDS+=("$2")
  if (($3 == 0)); then
    STAGE_RESULTS+=("passed")
  else
    STAGE_RESULTS+=("FAILED ($3)")
    STAGE_FAILED=1
  fi
}

stage_run() {
  local name=$1 start=$SECONDS status
  shift
  echo "== $name"
  "$@"
  status=$?
  stage_record "$name" $((SECONDS - start)) "$status"
  return "$status"
}

stage_background() {
  local name=$1 log=$2
  shift 2
  echo "== $name: started in the background, output in $log"
  STAGE_BACKGROUND_NAME=$name
  STAGE_BACKGROUND_LOG=$log
  STAGE_BACKGROUND_START=$SECONDS
  # The stage's own time is kept when it ends, not when the foreground gets to waiting.
  (
    "$@"
    status=$?
    echo "$SECONDS" >"$log.end"
    exit "$status"
  ) >"$log" 2>&1 &
  STAGE_BACKGROUND_PID=$!
}

stage_wait() {
  [[ -n $STAGE_BACKGROUND_PID ]] || return 0
  local status
  echo "== $STAGE_BACKGROUND_NAME (waiting for the background stage)"
  wait "$STAGE_BACKGROUND_PID"
  status=$?
  cat "$STAGE_BACKGROUND_LOG"
  local end=$SECONDS
  [[ -s $STAGE_BACKGROUND_LOG.end ]] && end=$(<"$STAGE_BACKGROUND_LOG.end")
  rm -f "$STAGE_BACKGROUND_LOG.end"
  stage_record "$STAGE_BACKGROUND_NAME (in the background)" $((end - STAGE_BACKGROUND_START)) "$status"
  STAGE_BACKGROUND_PID=""
}

stage_exit() {
  stage_wait
  local i
  echo
  echo "== stage times"
  for i in "${!STAGE_NAMES[@]}"; do
    printf '%6ds  %-50s %s\n' "${STAGE_SECONDS[$i]}" "${STAGE_NAMES[$i]}" "${STAGE_RESULTS[$i]}"
  done
  printf '%6ds  %s\n' $((SECONDS - STAGE_START)) "in all"
  exit "$STAGE_FAILED"
}
