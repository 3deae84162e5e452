#!/usr/bin/env bash
# An X display for the window tests: Xvfb (24-bit, 1280x1024) on a free
# display number with openbox as its window manager.
#   display.sh start DIR   starts both, waits until they answer, writes DIR/env
#                          (DISPLAY=:N) and DIR/pids
#   display.sh stop DIR    ends what start started
set -euo pipefail
action=${1:?usage: display.sh start|stop DIR}
dir=${2:?usage: display.sh start|stop DIR}

stop() {
  [ -f "$dir/pids" ] || return 0
  # openbox first, then the server it runs on.
  tac "$dir/pids" | while read -r pid; do
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -f "$dir/pids" "$dir/env"
}

start() {
  stop
  mkdir -p "$dir"
  : >"$dir/pids"
  # Xvfb picks a free display number itself and writes it to the pipe once
  # it accepts connections.
  fifo="$dir/displayfd"
  rm -f "$fifo"
  mkfifo "$fifo"
  setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -dpi 96 -nolisten tcp -noreset \
    3>"$fifo" </dev/null >"$dir/xvfb.log" 2>&1 &
  echo $! >>"$dir/pids"
  number=""
  if ! read -r -t 20 number <"$fifo" || [ -z "$number" ]; then
    echo "display.sh: Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; rm -f "$fifo"; stop; exit 1
  fi
  rm -f "$fifo"
  export DISPLAY=":$number"

  setsid openbox --sm-disable </dev/null >"$dir/openbox.log" 2>&1 &
  echo $! >>"$dir/pids"
  # The window manager is ready once it has announced itself on the root.
  for _ in $(seq 100); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
      echo "DISPLAY=$DISPLAY" >"$dir/env"
      return 0
    fi
    sleep 0.1
  done
  echo "display.sh: openbox did not start" >&2; cat "$dir/openbox.log" >&2; stop; exit 1
}

case $action in
  start) start ;;
  stop) stop ;;
  *) echo "usage: display.sh start|stop DIR" >&2; exit 2 ;;
esac
