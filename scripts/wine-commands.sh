# Sourced by the scripts that run Windows programs: sets wine_command (an array) and
# wineserver_command.
# Debian's wine package puts `wine` and `wineserver` on the PATH; with only wine64 installed
# they are found in Wine's own folder instead.
wine_command=(wine)
if ! command -v wine >/dev/null 2>&1 && [[ -x /usr/lib/wine/wine64 ]]; then
    wine_command=(/usr/lib/wine/wine64)
fi
# Wine's loader is a program at the fixed address 0x7d000000, and the kernel starts its heap
# anywhere in the gigabyte above it. Debian's Wine has no preloader to claim the addresses
# Windows expects before that heap is placed, so now and then (about one start in a few
# thousand) the heap covers 0x7ffe0000, where Wine must map the page every Windows process
# shares with the system: the process then exits with status 1 before any Windows code runs,
# and says nothing while WINEDEBUG hides errors. Without address randomisation the heap
# follows the loader directly and never reaches that page. Where the setting is refused (some
# container profiles), Wine runs as it is.
if setarch -R true >/dev/null 2>&1; then
    wine_command=(setarch -R "${wine_command[@]}")
fi
wineserver_command=wineserver
if ! command -v wineserver >/dev/null 2>&1 && [[ -x /usr/lib/wine/wineserver ]]; then
    wineserver_command=/usr/lib/wine/wineserver
fi
