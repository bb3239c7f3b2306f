# The splash window on screen: position, frames at several percentages, the status line, the
# background, and closing. Screenshots stay in build/artifacts/splash for a person to look at.

SPLASH_ART=$ROOT/build/artifacts/splash
rm -rf "$SPLASH_ART"
mkdir -p "$SPLASH_ART"
SPLASHDEMO=$B/tests/splashdemo.exe
pixels() { /usr/bin/python3 "$ROOT/tests/e2e/splash_pixels.py" "$@"; }

await_file() {  # up to 30 s
    local i
    for i in $(seq 1 300); do [ -e "$1" ] && return 0; sleep 0.1; done
    return 1
}

# splash_shot NAME [demo args...]: shows the splash, screenshots it to $SPLASH_ART/NAME.png,
# closes it and checks that it went away. Sets SX, SY to the window's position on screen.
splash_shot() {
    local name=$1; shift
    local d=$WORK/splash-$name
    mkdir -p "$d"
    "$WINE64" "$SPLASHDEMO" "$(winpath "$d")" "$@" >"$d/out.txt" 2>&1 &
    local pid=$!
    SX=; SY=
    if ! await_file "$d/ready.txt"; then
        fail "$name: the splash came up"
        kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
        return
    fi
    # Wine hands the painted surface to the X server some time after the paint, later on a
    # busy machine: shoot until the window is mapped and two shots in a row are the same (the
    # splash does not animate), for up to 15 s.
    local wid shot=$d/shot.xwd last="" sum i
    for i in $(seq 1 50); do
        sleep 0.3
        wid=$(xdotool search --onlyvisible --name '^Kestrova Client$' 2>/dev/null | head -1)
        [ -n "$wid" ] || continue
        xwd -root -silent >"$shot"
        sum=$(md5sum <"$shot")
        [ "$sum" = "$last" ] && break
        last=$sum
    done
    if [ -n "$wid" ]; then
        eval "$(xdotool getwindowgeometry --shell "$wid" | grep -E '^[XY]=')"
        SX=$X; SY=$Y
    fi
    convert xwd:"$shot" "$SPLASH_ART/$name.png"
    touch "$d/close.txt"
    await_file "$d/closed.txt"
    # Hiding a window takes Wine up to 2 s on a display without a window manager.
    local i gone=no
    for i in $(seq 1 50); do
        [ -z "$(xdotool search --onlyvisible --name '^Kestrova Client$' 2>/dev/null)" ] && { gone=yes; break; }
        sleep 0.1
    done
    check_eq "$name: the window is gone after Close" "$gone" yes
    touch "$d/exit.txt"
    wait "$pid" 2>/dev/null
}

long="✦ Распаковка ядра Kestrova: очень длинная строка состояния, которая никак не помещается в панель ✦"

# The first paint with nothing reported: default status, 0 %, empty track.
splash_shot p0
check_eq "window at (640, 360) on 1920x1080" "$SX,$SY" "640,360"
check "0 %: no fill, panel and track colours" pixels bar "$SPLASH_ART/p0.png" 640 360 0
check "the built-in starfield is the background" pixels starfield "$SPLASH_ART/p0.png" 640 360

for case in 1:46 50:320 99:594 100:600; do
    pct=${case%%:*} right=${case##*:}
    splash_shot "p$pct" --pct="$pct" "--status=✦ Загрузка: $pct% ✦" --after-ready
    check "$pct %: fill ends at $right" pixels bar "$SPLASH_ART/p$pct.png" 640 360 "$right"
done

splash_shot default-explicit --pct=0 "--status=✦ Пробуждение Великого Кристалла Kestrova... ✦" --after-ready
splash_shot default-empty --pct=0 --status= --after-ready
check "an empty status shows the default status text" \
    pixels same-status "$SPLASH_ART/default-empty.png" 640 360 "$SPLASH_ART/default-explicit.png"

splash_shot long --pct=63 "--status=$long" --after-ready
check "a long status is cut with an ellipsis on one line" pixels ellipsis "$SPLASH_ART/long.png" 640 360

printf 'not a picture at all' >"$WORK/broken.jpg"
: >"$WORK/empty.jpg"
splash_shot broken-image --pct=30 "--status=✦ без фона ✦" "--image=$(winpath "$WORK/broken.jpg")"
check "a broken image leaves the plain fill" pixels plain "$SPLASH_ART/broken-image.png" 640 360
splash_shot empty-image "--image=$(winpath "$WORK/empty.jpg")"
check "an empty image leaves the plain fill" pixels plain "$SPLASH_ART/empty-image.png" 640 360

/usr/bin/python3 -c '
import sys
from PIL import Image
img = Image.new("RGB", (1280, 720), (210, 0, 0))
img.paste((0, 0, 210), (640, 0, 1280, 720))
img.save(sys.argv[1], quality=95)' "$WORK/large.jpg"
splash_shot large-image "--image=$(winpath "$WORK/large.jpg")"
check "a 1280x720 image is scaled down to the window" pixels scaled "$SPLASH_ART/large-image.png" 640 360

splash_shot close-first --close-first --pct=10 "--status=✦ закрыт заранее ✦"
check "Close before the loop: the window was created" grep -q '^hwnd=[1-9]' "$WORK/splash-close-first/ready.txt"

# A smaller screen: a second X server and a fresh Wine session bound to it.
small=
for n in $(seq 150 199); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] && continue
    Xvfb :$n -screen 0 1366x768x24 -nolisten tcp >/dev/null 2>&1 &
    small=$!
    for i in $(seq 1 50); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.1; done
    break
done
if [ -n "$small" ]; then
    saved_display=$DISPLAY
    wineserver -k 2>/dev/null; wineserver -w 2>/dev/null
    DISPLAY=:$n
    splash_shot small-screen --pct=50 "--status=✦ 1366 × 768 ✦"
    check_eq "window at (363, 204) on 1366x768" "$SX,$SY" "363,204"
    check "1366x768: the frame is drawn there" pixels bar "$SPLASH_ART/small-screen.png" 363 204 320
    wineserver -k 2>/dev/null; wineserver -w 2>/dev/null
    DISPLAY=$saved_display
    kill "$small" 2>/dev/null; wait "$small" 2>/dev/null
else
    fail "a second X server for 1366x768"
fi
echo "  screenshots: $SPLASH_ART"
