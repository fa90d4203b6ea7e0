# Sourced helper: ldv_start_xvfb starts Xvfb (-noreset) with an EWMH window manager on a free
# display, exports DISPLAY and registers cleanup on exit.
ldv_start_xvfb() {
  local n=99
  while [ -e "/tmp/.X${n}-lock" ] || [ -e "/tmp/.X11-unix/X${n}" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 "${LDV_XVFB_SCREEN:-1440x900x24}" -noreset -nolisten tcp >/dev/null 2>&1 &
  LDV_XVFB_PID=$!
  export DISPLAY=":$n"
  for _ in $(seq 1 50); do
    xdpyinfo >/dev/null 2>&1 && break
    sleep 0.1
  done
  openbox >/dev/null 2>&1 &
  LDV_WM_PID=$!
  trap 'kill ${LDV_WM_PID:-} ${LDV_XVFB_PID:-} 2>/dev/null || true' EXIT
}
